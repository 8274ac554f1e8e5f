// Fuzz harness of the SD card's device scan and hot-plug handling: a
// /proc/partitions text and a uevent datagram, as "storage_task" sees them.
// Runs inside the device sandbox: a file is bound over /proc/partitions and
// the mount calls go to a recorder (no card, no mount).
//
// Input: byte 0 bit 0 says whether the recorded mount succeeds; the rest is
// the partitions text, a zero byte, then the datagram (the first zero byte
// splits; without one the datagram is empty).
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/custom_misc_func.h"
#include "misc/storage/storage.h"

namespace {

constexpr const char* kPartitionsCopy = "/tmp/partitions";
bool mount_succeeds = false;

int record_mount(const char*, const char*, const char*, unsigned long, const void*) {
    if (mount_succeeds) return 0;
    errno = ENODEV;
    return -1;
}
int record_umount2(const char*, int) { return 0; }

void write_file(const char* path, const uint8_t* data, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

bool set_up() {
    write_file(kPartitionsCopy, nullptr, 0);
    if (mount(kPartitionsCopy, "/proc/partitions", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "run inside the device sandbox (tools/devroot): %s\n", std::strerror(errno));
        std::abort();
    }
    static const storage_mount_ops ops{record_mount, record_umount2};
    storage_set_mount_ops(&ops);
    // The address exchange after a mount has a harness of its own.
    get_custom_misc_func_info()->factory_reset = 1;
    return true;
}

// What the scan left: "/dev/" and a name of at most 15 characters, one line
// of the text, starting at "mmcblk0" or "mmcblk1".
void check_device(int found) {
    const char* path = get_storage_dev_path();
    if (std::strncmp(path, "/dev/", 5) != 0) std::abort();
    const char* name = path + 5;
    const size_t n = std::strlen(name);
    if (n > 15) std::abort();
    if (std::strpbrk(name, "\r\n") != nullptr) std::abort();
    if (found == 0) {
        if (std::strncmp(name, "mmcblk0", 7) != 0 && std::strncmp(name, "mmcblk1", 7) != 0) std::abort();
    } else if (n != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    if (size == 0) return 0;
    mount_succeeds = data[0] & 1;
    const uint8_t* text = data + 1;
    const size_t rest = size - 1;
    const void* zero = std::memchr(text, 0, rest);
    const size_t text_len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - text) : rest;
    const size_t event_at = zero ? text_len + 1 : rest;

    write_file(kPartitionsCopy, text, text_len);
    check_device(storage_find_mmcblk());

    // Once as the first event on an empty slot, once more with whatever it
    // mounted (a second "add" is ignored, a "remove" naming the card unmounts).
    const std::string event(reinterpret_cast<const char*>(text) + event_at, rest - event_at);
    storage_handle_uevent(event.data(), event.size());
    const int mounted = StorageIsMounted();
    if (mounted && !mount_succeeds) std::abort();
    storage_handle_uevent(event.data(), event.size());

    StorageUnMount();
    return 0;
}
