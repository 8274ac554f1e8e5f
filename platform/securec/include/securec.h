// Bounds-checking memory and string functions.
//
// Each takes the destination's capacity (destMax). A call that would write
// past it, or that gets a null source, writes nothing beyond the capacity,
// clears the destination (whole buffer for memory calls, first byte for
// string calls) and returns an error with the RESET bit (0x80) set. Invalid
// destinations (null, zero or oversized capacity) are left untouched.
#pragma once

#include <cstddef>

typedef int errno_t;

#define EOK 0
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ERANGE
#define ERANGE 34
#endif
#ifndef EOVERLAP
#define EOVERLAP 54
#endif
#define SECUREC_RESET_FLAG 0x80
#define EINVAL_AND_RESET (EINVAL | SECUREC_RESET_FLAG)
#define ERANGE_AND_RESET (ERANGE | SECUREC_RESET_FLAG)
#define EOVERLAP_AND_RESET (EOVERLAP | SECUREC_RESET_FLAG)

// Largest capacity accepted for memory calls and for string calls.
#define SECUREC_MEM_MAX_LEN 0x7fffffffUL
#define SECUREC_STRING_MAX_LEN 0x7fffffffUL

extern "C" {
errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
errno_t memset_s(void* dest, size_t destMax, int c, size_t count);
errno_t strcpy_s(char* dest, size_t destMax, const char* src);
errno_t strncpy_s(char* dest, size_t destMax, const char* src, size_t count);
// Writes at most min(count, destMax - 1) characters and a terminator.
// Returns the number of characters written, or -1 when the output was cut
// (to count characters when count < destMax; otherwise dest becomes "") or
// the arguments are invalid.
int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
}
