/*
 * Checks the table of per-entry byte rings: each entry has a receive ring filled by write_rx_queue
 * and drained by queue_read, and a separate transmit ring filled by queue_puts or queue_puts_ext
 * and drained by read_tx_queue. The fixture calls queue_table_init before each test, so every test
 * starts from empty rings. The tests cover capacity, whole-frame writes, clearing the receive ring
 * and refusal of indexes past the table.
 */
#include "data_struct/queue_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
class QueueTable : public ::testing::Test {
protected:
    void SetUp() override { queue_table_init(); }
};

struct EntrySize {
    uint32_t index;
    uint32_t size;
};

TEST_F(QueueTable, EachHalfHoldsItsSizeLessOne) {
    // Writing 10 bytes more than the ring's size stores size - 1, so one slot always stays free;
    // for entry 2 that is 4096 + 10 offered and 4095 stored.
    for (auto [index, size] : {EntrySize{0, 204800}, {1, 204800}, {2, 4096}, {3, 4096}}) {
        SCOPED_TRACE(index);
        std::vector<uint8_t> src(size + 10);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + index);
        EXPECT_EQ(write_rx_queue(index, src.data(), size + 10), size - 1);
        // The source is offset by one byte so the transmit ring holds different bytes from the
        // receive ring, which the check at 36 relies on.
        EXPECT_EQ(queue_puts(index, src.data() + 1, size + 10), size - 1);
        EXPECT_EQ(rx_queue_length(index), size - 1);
        EXPECT_EQ(tx_queue_length(index), size - 1);

        // The two halves are separate rings.
        std::vector<uint8_t> out(size + 10);
        EXPECT_EQ(queue_read(index, out.data(), size + 10), size - 1);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + size - 1, src.begin()));
        EXPECT_EQ(rx_queue_length(index), 0u);
        EXPECT_EQ(tx_queue_length(index), size - 1);
        // A read of only 256 bytes takes them from the front and leaves the rest queued.
        EXPECT_EQ(read_tx_queue(index, out.data(), 256), 256u);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 256, src.begin() + 1));
        EXPECT_EQ(tx_queue_length(index), size - 1 - 256);
    }
}

TEST_F(QueueTable, PutsExtStoresWholeFrameOrNothing) {
    std::vector<uint8_t> frame(1000, 0x5A);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(queue_puts_ext(2, frame.data(), 1000), 1);
    // Four 1000-byte frames fill 4000 of the 4095 usable bytes, so a fifth frame is refused as a
    // whole (return 0) rather than stored in part, and a 95-byte frame then fits exactly.
    EXPECT_EQ(queue_puts_ext(2, frame.data(), 1000), 0);  // 95 free
    EXPECT_EQ(tx_queue_length(2), 4000u);
    EXPECT_EQ(queue_puts_ext(2, frame.data(), 95), 1);
    EXPECT_EQ(tx_queue_length(2), 4095u);
}

TEST_F(QueueTable, RxClearEmptiesOnlyTheReceiveHalf) {
    uint8_t b[100] = {};
    ASSERT_EQ(write_rx_queue(3, b, 100), 100u);
    ASSERT_EQ(queue_puts(3, b, 50), 50u);
    rx_queue_clear(3);
    EXPECT_EQ(rx_queue_length(3), 0u);
    // The clear drops the queued bytes, so the read returns 0, while the 50 transmit bytes stay.
    EXPECT_EQ(queue_read(3, b, 100), 0u);
    EXPECT_EQ(tx_queue_length(3), 50u);
    EXPECT_EQ(write_rx_queue(3, b, 100), 100u);
}

TEST_F(QueueTable, IndexPastTheTableIsRefused) {
    uint8_t b[8] = {};
    // QUEUE_TABLE_ENTRIES is one past the last valid index; every call returns 0 and the clear at
    // 69 has no effect.
    EXPECT_EQ(write_rx_queue(QUEUE_TABLE_ENTRIES, b, 8), 0u);
    EXPECT_EQ(queue_puts(QUEUE_TABLE_ENTRIES, b, 8), 0u);
    EXPECT_EQ(queue_puts_ext(QUEUE_TABLE_ENTRIES, b, 8), 0);
    EXPECT_EQ(queue_read(QUEUE_TABLE_ENTRIES, b, 8), 0u);
    EXPECT_EQ(read_tx_queue(0xFFFFFFFFu, b, 8), 0u);
    EXPECT_EQ(rx_queue_length(QUEUE_TABLE_ENTRIES), 0u);
    rx_queue_clear(QUEUE_TABLE_ENTRIES);
}
}  // namespace
