/*
 * Each call builds a sysfs path under "/sys/class/gpio" and opens it through fd_guard, so every
 * return path closes the descriptor. It then writes or reads one value. Export and unexport share
 * export_to, and every numeric write goes through write_number.
 */
#include "misc/gpio/hal_gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace {

constexpr const char* kGpioDir = "/sys/class/gpio";

// Closes the descriptor when it goes out of scope.
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

int open_wr(const char* path) { return open(path, O_WRONLY | O_TRUNC | O_CLOEXEC); }

// The number as decimal text, padded with NUL bytes to 4 bytes (longer
// numbers are written whole).
void write_number(int fd, int number) {
    char buf[16] = {};
    int len = std::snprintf(buf, sizeof(buf), "%d", number);
    size_t n = len < 4 ? 4 : static_cast<size_t>(len);
    ssize_t ignored = write(fd, buf, n);
    (void)ignored;
}

void line_path(char* out, size_t size, int line, const char* file) {
    std::snprintf(out, size, "%s/gpio%d/%s", kGpioDir, line, file);
}

int export_to(const char* file, int line, const char* fail_msg, const char* ok_msg) {
    char path[64];
    std::snprintf(path, sizeof(path), "%s/%s", kGpioDir, file);
    fd_guard fd(open_wr(path));
    if (fd.fd < 0) {
        SYS_LOGE(fail_msg, line / 8, line % 8);
        return -1;
    }
    SYS_LOGD(ok_msg, line / 8, line % 8);
    write_number(fd.fd, line);
    return 0;
}

}  // namespace

int HAL_GPIO_Export(int line) {
    return export_to("export", line, "fail to export gpio grp[%d] bitNum[%d]", "export gpio grp[%d] bitNum[%d]");
}

int HAL_GPIO_UNExport(int line) {
    return export_to("unexport", line, "no export gpio grp[%d] bitNum[%d]", "unexport gpio grp[%d] bitNum[%d]");
}

int HAL_GPIO_SetDir(int line, const char* dir) {
    char path[64];
    line_path(path, sizeof(path), line, "direction");
    fd_guard fd(open_wr(path));
    if (fd.fd < 0) {
        SYS_LOGE("fail direction[%s] gpio grp[%d] bitNum[%d]", dir, line / 8, line % 8);
        return -1;
    }
    SYS_LOGD("set direction[%s] gpio grp[%d] bitNum[%d]", dir, line / 8, line % 8);
    // Only strlen(dir) bytes are written, so the terminating NUL of "out" or "in" is not sent.
    ssize_t ignored = write(fd.fd, dir, std::strlen(dir));
    (void)ignored;
    return 0;
}

int HAL_GPIO_GetBitVal(int line, int* value) {
    char path[64];
    line_path(path, sizeof(path), line, "value");
    fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        SYS_LOGE("fail to open gpio grp[%d] bitNum[%d]", line / 8, line % 8);
        return -1;
    }
    char buf[16] = {};
    // At most 15 bytes are read, so buf stays NUL-terminated for strtol. A value file holding
    // "1\n" parses to 1, with the newline ending the number.
    ssize_t n = read(fd.fd, buf, sizeof(buf) - 1);
    // An empty or unreadable file must not read as level 0 (the reset
    // button's "pressed").
    char* end = nullptr;
    // end is compared with buf so that text with no leading digits, such as "\n", counts as a
    // failure instead of level 0.
    long v = n > 0 ? std::strtol(buf, &end, 10) : 0;
    if (n <= 0 || end == buf) {
        SYS_LOGE("fail to read gpio grp[%d] bitNum[%d]", line / 8, line % 8);
        return -1;
    }
    *value = static_cast<int>(v);
    return 0;
}

int HAL_GPIO_SetBitVal(int line, int value) {
    char path[64];
    line_path(path, sizeof(path), line, "value");
    fd_guard fd(open_wr(path));
    if (fd.fd < 0) {
        SYS_LOGE("fail to open gpio grp[%d] bitNum[%d]", line / 8, line % 8);
        return -1;
    }
    // The value goes out as the same NUL-padded text as an exported line number: 1 writes "1"
    // followed by three NULs.
    write_number(fd.fd, value);
    return 0;
}
