// Interim logger: plain lines on standard output until the logger core lands.
#include "log/elog/elog.h"

#include <cstdarg>
#include <cstdio>

#include "log/log.h"

void elog_output(uint32_t, uint8_t level, const char* tag, const char* file, const char* func, long line,
                 const char* fmt, ...) {
    std::printf("[%s-%u][%s][%s][%ld] ", tag, level, file ? file : "", func ? func : "", line);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
}

void elog_raw_output(uint32_t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

int log_file_init(void) { return 0; }
int log_file_deinit(void) { return 0; }
