// Fuzz harness of the file-system detection on a card's first sectors: the
// input is the start of the device. Any device gives one of the four names;
// fewer bytes than the ext magic's offset give "unknown".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/storage/storage.h"

namespace {

class MemDevice {
public:
    MemDevice() : fd_(memfd_create("card", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const char* fill(const uint8_t* data, size_t size) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        return path_.c_str();
    }

private:
    int fd_;
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemDevice device;
    const char* fs = detect_filesystem(device.fill(data, size));
    bool known = false;
    for (const char* name : {"vfat", "exfat", "ext4", "unknown"}) known = known || std::strcmp(fs, name) == 0;
    if (!known) std::abort();
    if (size < 1082 && std::strcmp(fs, "unknown") != 0) std::abort();
    return 0;
}
