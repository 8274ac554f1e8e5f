/*
 * Implements the bounds-checked copy, fill and format calls declared in the header. Each call
 * checks the destination pointer and capacity first and returns before writing anything if either
 * is bad. A failure found after that clears the destination and returns the error with the reset
 * bit set. strcpy_s measures the source and then hands the copy to strncpy_s, and both copy calls
 * share overlaps.
 */
#include "securec.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// Tests whether the half-open ranges [a, a+alen) and [b, b+blen) intersect. With a=100, b=104 and
// both lengths 8, 100<112 and 104<108 give true; with b=108, 108<108 fails and the ranges do not
// intersect.
bool overlaps(const void* a, size_t alen, const void* b, size_t blen) {
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + blen && pb < pa + alen;
}
}  // namespace

extern "C" errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
    if (dest == nullptr) return EINVAL;
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) return ERANGE;
    // Zero bytes succeed before the source is checked, so a null source with count 0 returns EOK.
    if (count == 0) return EOK;
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return EINVAL_AND_RESET;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return ERANGE_AND_RESET;
    }
    // Copying a buffer onto itself is a no-op, and returning here keeps the overlap test below
    // from rejecting it.
    if (dest == src) return EOK;
    if (overlaps(dest, count, src, count)) {
        std::memset(dest, 0, destMax);
        return EOVERLAP_AND_RESET;
    }
    std::memcpy(dest, src, count);
    return EOK;
}

extern "C" errno_t memset_s(void* dest, size_t destMax, int c, size_t count) {
    if (dest == nullptr) return EINVAL;
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) return ERANGE;
    // Too large a count still fills the whole capacity, with c rather than zero, before reporting
    // the error.
    if (count > destMax) {
        std::memset(dest, c, destMax);
        return ERANGE_AND_RESET;
    }
    std::memset(dest, c, count);
    return EOK;
}

extern "C" errno_t strncpy_s(char* dest, size_t destMax, const char* src, size_t count) {
    if (dest == nullptr) return EINVAL;
    if (destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) return ERANGE;
    if (src == nullptr) {
        dest[0] = '\0';
        return EINVAL_AND_RESET;
    }
    // The scan stops at count, so a source longer than count copies only its first count
    // characters.
    size_t len = strnlen(src, count);
    // One byte must stay free for the terminator: with destMax 4, a source of length 4 is
    // rejected.
    if (len >= destMax) {
        dest[0] = '\0';
        return ERANGE_AND_RESET;
    }
    if (overlaps(dest, len + 1, src, len + 1)) {
        dest[0] = '\0';
        return EOVERLAP_AND_RESET;
    }
    std::memcpy(dest, src, len);
    dest[len] = '\0';
    return EOK;
}

extern "C" errno_t strcpy_s(char* dest, size_t destMax, const char* src) {
    if (dest == nullptr) return EINVAL;
    if (destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) return ERANGE;
    if (src == nullptr) {
        dest[0] = '\0';
        return EINVAL_AND_RESET;
    }
    // Only look as far as the destination could hold, plus the byte that
    // proves the source too long.
    return strncpy_s(dest, destMax, src, strnlen(src, destMax));
}

extern "C" int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...) {
    if (dest == nullptr || destMax == 0 || destMax > SECUREC_STRING_MAX_LEN) return -1;
    if (format == nullptr) {
        dest[0] = '\0';
        return -1;
    }
    // With destMax 10 and count 5 the limit is 5, and vsnprintf gets 6 bytes so that it has room
    // for the terminator.
    size_t limit = count < destMax - 1 ? count : destMax - 1;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(dest, limit + 1, format, ap);
    va_end(ap);
    if (n < 0) {
        dest[0] = '\0';
        return -1;
    }
    // vsnprintf returns the length the full output needs, so a value above limit means the output
    // was cut.
    if (static_cast<size_t>(n) <= limit) return n;
    // Cut: allowed only when the caller asked for fewer than destMax chars.
    if (count < destMax) return -1;
    dest[0] = '\0';
    return -1;
}
