/*
 * Copy helpers for building log lines, each checking its pointers with ELOG_ASSERT_AT and
 * returning 0 or null if an assert hook lets the call return.
 */
#include "log/elog/elog_utils.h"

#include <cstring>

#include "log/elog/elog.h"
#include "log/log.h"

// Copies until src ends or the line buffer is full, counting cur_len bytes already used; no
// terminator is written. Example: cur_len 510 and src "abc" copy 2 bytes.
std::size_t elog_strcpy(std::size_t cur_len, char* dst, const char* src) {
    ELOG_ASSERT_AT(OCULON_LOG_SRC, dst != nullptr, "dst != ((void *)0)", 0);
    ELOG_ASSERT_AT(OCULON_LOG_SRC, src != nullptr, "src != ((void *)0)", 0);
    std::size_t n = 0;
    while (src[n] != '\0' && cur_len + n < ELOG_LINE_BUF_SIZE) {
        dst[n] = src[n];
        ++n;
    }
    return n;
}

// Copies at most len bytes, stopping after the first newline, which is copied and counted.
std::size_t elog_cpyln(char* line, const char* log, std::size_t len) {
    ELOG_ASSERT_AT(OCULON_LOG_SRC, line != nullptr, "line != ((void *)0)", 0);
    ELOG_ASSERT_AT(OCULON_LOG_SRC, log != nullptr, "log != ((void *)0)", 0);
    std::size_t n = 0;
    while (n < len) {
        line[n] = log[n];
        if (log[n++] == '\n') {
            break;
        }
    }
    return n;
}

void* elog_memcpy(void* dst, const void* src, std::size_t count) {
    ELOG_ASSERT_AT(OCULON_LOG_SRC, dst != nullptr, "dst != ((void *)0)", nullptr);
    ELOG_ASSERT_AT(OCULON_LOG_SRC, src != nullptr, "src != ((void *)0)", nullptr);
    return std::memcpy(dst, src, count);
}
