#include "log/elog/elog_port.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "log/elog/file/elog_file.h"

namespace {

// The one process-wide output mutex. It lives as long as the process and is
// never destroyed: threads that are never stopped may log until the process
// ends, also after the logger has been de-initialised.
std::mutex output_mutex;

char time_buf[24];
char p_info_buf[10];
char t_info_buf[10];

void local_time_now(struct tm* out) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, out);
}

}  // namespace

void (*elog_port_time_source)(struct tm* out) = local_time_now;

int elog_port_init(void) {
    elog_file_init();
    return 0;
}

void elog_port_deinit(void) {
    // Direct writes happen under the output mutex after a check of the output
    // switch, so closing the file under it never meets a write in progress.
    std::lock_guard<std::mutex> lock(output_mutex);
    elog_file_deinit();
}

void elog_port_output(elog_dev_info_t* dev, const char* text, std::size_t size) {
    if (dev->console_enabled.load(std::memory_order_relaxed)) {
        std::fwrite(text, 1, size, stdout);
    }
    if (dev->file_enabled.load(std::memory_order_relaxed)) {
        elog_file_write(dev, text, size);
    }
}

void elog_port_output_lock(void) { output_mutex.lock(); }

void elog_port_output_unlock(void) { output_mutex.unlock(); }

void elog_port_format_time(char* out, std::size_t size) {
    struct tm tm {};
    elog_port_time_source(&tm);
    if (std::strftime(out, size, "%Y-%m-%d %T", &tm) == 0 && size > 0) {
        out[0] = '\0';
    }
}

// Ids are at most 7 digits (the kernel's pid_max), so a 10-byte buffer holds them.
void elog_port_format_p_info(char* out, std::size_t size) {
    if (std::snprintf(out, size, "%04d", static_cast<int>(getpid())) < 0 && size > 0) {
        out[0] = '\0';
    }
}

void elog_port_format_t_info(char* out, std::size_t size) {
    if (std::snprintf(out, size, "%04ld", static_cast<long>(gettid())) < 0 && size > 0) {
        out[0] = '\0';
    }
}

const char* elog_port_get_time(void) {
    elog_port_format_time(time_buf, sizeof time_buf);
    return time_buf;
}

const char* elog_port_get_p_info(void) {
    elog_port_format_p_info(p_info_buf, sizeof p_info_buf);
    return p_info_buf;
}

const char* elog_port_get_t_info(void) {
    elog_port_format_t_info(t_info_buf, sizeof t_info_buf);
    return t_info_buf;
}
