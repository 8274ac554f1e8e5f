// Small copy helpers of the logger.
#pragma once

#include <cstddef>

// Appends src to a line that already holds cur_len characters, stopping when
// src ends or the line holds ELOG_LINE_BUF_SIZE characters; returns the count
// copied. No terminator is written.
std::size_t elog_strcpy(std::size_t cur_len, char* dst, const char* src);
// Copies at most len characters of src, stopping after a newline; returns the
// count copied.
std::size_t elog_cpyln(char* line, const char* log, std::size_t len);
// Copies len bytes.
void* elog_memcpy(void* dst, const void* src, std::size_t count);
