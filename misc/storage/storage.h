// SD card: hot-plug detection on the kernel's uevent socket, mount on "/mnt"
// with the DCIM folders, the SD-card address exchange, and the hand-off of an
// upgrade image to the upgrade program through System V queue 0x5555.
#pragma once

#include <cstddef>

// The thread "storage_task" (start-up and shut-down steps).
int StorageStartDetectThread(void);
int StorageStopDetectThread(void);

// Mounts the card named by the last device scan. 0, or -1 / the failing
// call's result.
int StorageMount(void);
// Detaches whatever is mounted on "/mnt" (lazily). Result of the unmount.
int StorageUnMount(void);
// 1 from a complete mount until the next unmount, while "/mnt" still holds
// a mount (one that someone else took away counts as a removed card).
int StorageIsMounted(void);
// Announces "/run/QARO_Oculon.bin" to the upgrade program. 0, -1 when no
// queue could be had or the message could not be queued.
int SendUpgradeMsg(void);

// What "storage_task" does with one received uevent datagram (only its
// first 1,024 bytes are looked at): an "add" naming the card's device mounts
// it while nothing is mounted, a "remove" naming it unmounts.
void storage_handle_uevent(const char* datagram, size_t length);

// Scans /proc/partitions for the card's device (the first partition of
// mmcblk0 or mmcblk1, else the disk itself). 0 when one was found, else -1;
// the result is in get_storage_dev_path().
int storage_find_mmcblk(void);
// "/dev/" and the device name of the last scan ("/dev/" alone: none).
const char* get_storage_dev_path(void);
// The file system on a block device or image: "vfat", "exfat", "ext4" or
// "unknown".
const char* detect_filesystem(const char* device);

// Accessors that nothing calls yet.
int* Get_storage_info(void);  // kind of the last mount: 0 FAT, 1 exFAT, 2 none yet
int GetStorageFormatFlag(void);
const char* get_capture_path(void);
const char* get_record_path(void);

// The one seam between this module and the kernel's mount calls; tests put a
// recorder here (the kernel of a test host may lack FAT and exFAT). Null
// members mean the system calls mount(2) and umount2(2).
struct storage_mount_ops {
    int (*mount)(const char* source, const char* target, const char* fstype, unsigned long flags,
                 const void* data);
    int (*umount2)(const char* target, int flags);
};
void storage_set_mount_ops(const storage_mount_ops* ops);
