// Logger core: the one log path of the whole process.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    ELOG_LVL_ASSERT = 0,
    ELOG_LVL_ERROR = 1,
    ELOG_LVL_WARN = 2,
    ELOG_LVL_INFO = 3,
    ELOG_LVL_DEBUG = 4,
    ELOG_LVL_VERBOSE = 5,
    ELOG_LVL_TOTAL_NUM = 6,
};

void elog_output(uint32_t index, uint8_t level, const char* tag, const char* file, const char* func,
                 long line, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
void elog_raw_output(uint32_t index, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
