/*
 * Tests the bounded memory and string functions: each one copies or fills only within the capacity
 * it is given. A request that breaks a rule returns an error code. With the _AND_RESET codes the
 * destination is cleared, while a null destination or an out-of-range capacity is left untouched
 * and gets plain EINVAL or ERANGE.
 */
#include "securec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(MemcpyS, CopiesWithinCapacity) {
    char dst[8] = "xxxxxxx";
    EXPECT_EQ(memcpy_s(dst, sizeof dst, "abc", 3), EOK);
    EXPECT_EQ(std::string(dst, 3), "abc");
    // Only count bytes are written; no terminator is added after them.
    EXPECT_EQ(dst[3], 'x');
    // A count equal to the capacity is allowed.
    EXPECT_EQ(memcpy_s(dst, sizeof dst, "abcdefgh", 8), EOK);
    // A null source with count 0 copies nothing and succeeds.
    EXPECT_EQ(memcpy_s(dst, sizeof dst, nullptr, 0), EOK);
}

TEST(MemcpyS, ViolationsClearTheWholeDestination) {
    struct Case {
        const char* what;
        size_t destMax;
        const void* src;
        size_t count;
        errno_t expected;
    };
    static const char src[16] = "0123456789abcde";
    const Case cases[] = {
        {"count above capacity", 8, src, 9, ERANGE_AND_RESET},
        {"null source", 8, nullptr, 3, EINVAL_AND_RESET},
    };
    for (const auto& c : cases) {
        char dst[8];
        std::memset(dst, 'x', sizeof dst);
        EXPECT_EQ(memcpy_s(dst, c.destMax, c.src, c.count), c.expected) << c.what;
        // All eight bytes are zeroed, not just the first count of them.
        for (char ch : dst) EXPECT_EQ(ch, 0) << c.what;
    }
}

TEST(MemcpyS, OverlapIsRefusedAndInvalidDestinationsUntouched) {
    char buf[16] = "0123456789abcde";
    // The source covers bytes 0 to 3 and the destination starts at byte 2, so they overlap; the
    // 8-byte destination from buf + 2 is cleared.
    EXPECT_EQ(memcpy_s(buf + 2, 8, buf, 4), EOVERLAP_AND_RESET);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[0], '0');  // outside the destination's capacity: untouched

    EXPECT_EQ(memcpy_s(nullptr, 8, "a", 1), EINVAL);
    char dst[4] = "abc";
    // Capacity 0, or above SECUREC_MEM_MAX_LEN, gives plain ERANGE and leaves dst as it was.
    EXPECT_EQ(memcpy_s(dst, 0, "z", 1), ERANGE);
    EXPECT_EQ(memcpy_s(dst, SECUREC_MEM_MAX_LEN + 1, "z", 1), ERANGE);
    EXPECT_STREQ(dst, "abc");
}

TEST(MemsetS, FillsAtMostTheCapacity) {
    char dst[6] = "abcde";
    EXPECT_EQ(memset_s(dst, 4, 'z', 2), EOK);
    EXPECT_STREQ(dst, "zzcde");
    // Count 5 exceeds capacity 4: the 4 bytes within the capacity are filled with 'q', and the
    // fifth byte, 'e', lies outside and is kept.
    EXPECT_EQ(memset_s(dst, 4, 'q', 5), ERANGE_AND_RESET);
    EXPECT_EQ(std::string(dst, 5), "qqqqe");
    EXPECT_EQ(memset_s(nullptr, 4, 0, 1), EINVAL);
    EXPECT_EQ(memset_s(dst, 0, 0, 0), ERANGE);
}

TEST(StrcpyS, Edges) {
    char dst[4];
    EXPECT_EQ(strcpy_s(dst, sizeof dst, "abc"), EOK);
    EXPECT_STREQ(dst, "abc");
    // "abcd" needs 5 bytes with its terminator, but only 4 exist, so dst is cleared to empty.
    EXPECT_EQ(strcpy_s(dst, sizeof dst, "abcd"), ERANGE_AND_RESET);
    EXPECT_STREQ(dst, "");
    std::strcpy(dst, "ab");
    EXPECT_EQ(strcpy_s(dst, sizeof dst, nullptr), EINVAL_AND_RESET);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(strcpy_s(dst, sizeof dst, ""), EOK);
    EXPECT_STREQ(dst, "");
    char buf[8] = "abc";
    EXPECT_EQ(strcpy_s(buf + 1, 7, buf), EOVERLAP_AND_RESET);
    EXPECT_EQ(strcpy_s(nullptr, 4, "a"), EINVAL);
    EXPECT_EQ(strcpy_s(dst, 0, "a"), ERANGE);
}

TEST(StrncpyS, CopiesAtMostCountAndTerminates) {
    char dst[4] = "xyz";
    EXPECT_EQ(strncpy_s(dst, sizeof dst, "abcdef", 2), EOK);
    EXPECT_STREQ(dst, "ab");
    EXPECT_EQ(strncpy_s(dst, sizeof dst, "abcdef", 3), EOK);
    EXPECT_STREQ(dst, "abc");
    // Four characters plus the terminator need 5 bytes.
    EXPECT_EQ(strncpy_s(dst, sizeof dst, "abcdef", 4), ERANGE_AND_RESET);
    EXPECT_STREQ(dst, "");
    // When count exceeds the source's length, copying stops at the source's end.
    EXPECT_EQ(strncpy_s(dst, sizeof dst, "a", 10), EOK);
    EXPECT_STREQ(dst, "a");
    EXPECT_EQ(strncpy_s(dst, sizeof dst, "abc", 0), EOK);
    EXPECT_STREQ(dst, "");
}

TEST(SnprintfS, Table) {
    struct Case {
        size_t destMax;
        size_t count;
        const char* arg;
        int expected;
        const char* out;
    };
    // Every truncating case returns -1: with count below capacity the first count characters stay,
    // with count above capacity dst ends up empty, and count 0 also leaves it empty.
    const Case cases[] = {
        {8, 7, "abc", 3, "abc"},
        {8, 7, "abcdefg", 7, "abcdefg"},
        {8, 7, "abcdefgh", -1, "abcdefg"}, // cut to count (below capacity)
        {8, 100, "abcdefgh", -1, ""},      // count above capacity: cleared
        {8, 3, "abcdef", -1, "abc"},       // cut to count as asked
        {8, 0, "abc", -1, ""},
    };
    for (const auto& c : cases) {
        char dst[8] = "zzzzzzz";
        EXPECT_EQ(snprintf_s(dst, c.destMax, c.count, "%s", c.arg), c.expected) << c.arg << " " << c.count;
        EXPECT_STREQ(dst, c.out) << c.arg << " " << c.count;
    }
    // A null destination, or a zero capacity, returns -1.
    EXPECT_EQ(snprintf_s(nullptr, 8, 7, "%d", 1), -1);
    char dst[4];
    EXPECT_EQ(snprintf_s(dst, 0, 0, "%d", 1), -1);
}

}  // namespace
