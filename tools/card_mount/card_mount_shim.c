/* A card driver stand-in for the whole process, loaded with LD_PRELOAD.

   The sandbox's kernel has no FAT or exFAT driver, so the process's mount of
   the card's partition on /mnt would fail. This library defines mount(): a
   "vfat" or "exfat" mount on "/mnt" bind-mounts a folder that holds the
   card's files instead (OCULON_CARD_DIR, default /tmp/card); every other
   call goes to the mount system call unchanged. umount2() stays the C
   library's, so a pulled card is detached for real.

   The folder is looked up at each call: a test may mount another file
   system on it (a full card, say) between two insertions. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char kDefaultCardDir[] = "/tmp/card";

static int card_filesystem(const char* fstype) {
    return fstype != NULL && (strcmp(fstype, "vfat") == 0 || strcmp(fstype, "exfat") == 0);
}

int mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data) {
    if (card_filesystem(fstype) && target != NULL && strcmp(target, "/mnt") == 0) {
        const char* dir = getenv("OCULON_CARD_DIR");
        if (dir == NULL || dir[0] == '\0') dir = kDefaultCardDir;
        /* A bind takes neither the card's options nor its flags. */
        return (int)syscall(SYS_mount, dir, target, NULL, (unsigned long)MS_BIND, NULL);
    }
    return (int)syscall(SYS_mount, source, target, fstype, flags, data);
}
