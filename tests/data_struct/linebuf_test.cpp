/*
 * Tests a linear buffer with read and write offsets: writes take only the space after the write
 * offset, reads advance the read offset, and move_mem shifts the unread bytes to the front to
 * reclaim the bytes already read. The fixture gives each test fresh 64-byte storage and 100
 * counting source bytes.
 */
#include "data_struct/linebuf.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {
// A 64-byte line buffer and 100 counting source bytes.
class Linebuf : public ::testing::Test {
protected:
    void SetUp() override {
        init_linebuf(&lb, storage, sizeof storage);
        std::iota(src.begin(), src.end(), 0);
    }
    uint8_t storage[64];
    linebuf_t lb;
    std::vector<uint8_t> src = std::vector<uint8_t>(100);
};

TEST_F(Linebuf, WriteStoresOnlyTheFreeSpaceAtTheEnd) {
    // 64 - 40 = 24 bytes are left free, so the 60-byte write stores 24; once full, a 1-byte write
    // stores 0.
    EXPECT_EQ(write_linebuf(&lb, src.data(), 40), 40);
    EXPECT_EQ(get_line_buf_rest_len(&lb), 24u);
    EXPECT_EQ(write_linebuf(&lb, src.data() + 40, 60), 24);
    EXPECT_EQ(get_line_buf_rest_len(&lb), 0u);
    EXPECT_EQ(write_linebuf(&lb, src.data(), 1), 0);
    EXPECT_EQ(get_line_buf_bave_len(&lb), 64u);
}

TEST_F(Linebuf, MoveMemBringsUnreadBytesToTheFront) {
    ASSERT_EQ(write_linebuf(&lb, src.data(), 50), 50);

    uint8_t out[64];
    ASSERT_EQ(read_linebuf(&lb, out, 30), 30);
    EXPECT_TRUE(std::equal(out, out + 30, src.begin()));
    EXPECT_EQ(get_line_buf_ptr(&lb), storage + 30);
    // The rest stays 64 - 50 = 14: bytes already read are not reused until move_mem runs.
    EXPECT_EQ(get_line_buf_rest_len(&lb), 14u);

    // 20 unread bytes overlap their new place (30..49 -> 0..19).
    EXPECT_EQ(move_mem(&lb), 20);
    EXPECT_EQ(lb.read, 0u);
    EXPECT_EQ(lb.write, 20u);
    EXPECT_EQ(get_line_buf_ptr(&lb), storage);
    EXPECT_TRUE(std::equal(storage, storage + 20, src.begin() + 30));
    // The 30 bytes already read are now free as well: 64 - 20 = 44.
    EXPECT_EQ(get_line_buf_rest_len(&lb), 14u + 30u);

    EXPECT_EQ(read_linebuf(&lb, out, 64), 20);
    EXPECT_EQ(read_linebuf(&lb, out, 64), 0);
    // With nothing unread, move_mem moves 0 bytes but still resets both offsets, so the whole 64
    // bytes are free.
    EXPECT_EQ(move_mem(&lb), 0);
    EXPECT_EQ(get_line_buf_rest_len(&lb), 64u);
}

TEST_F(Linebuf, ResetEmptiesTheBuffer) {
    ASSERT_EQ(write_linebuf(&lb, src.data(), 64), 64);
    reset_linebuf(&lb);
    EXPECT_EQ(get_line_buf_bave_len(&lb), 0u);
    EXPECT_EQ(get_line_buf_rest_len(&lb), 64u);
}
}  // namespace
