// One test per process: the table starts unset, so the order of set-up is
// what this test looks at.
#include "data_struct/queue_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
// Each call on an entry that is not set up must return 0; rx_queue_clear is only called, with
// nothing to check.
void expect_unusable(uint32_t index) {
    SCOPED_TRACE(index);
    uint8_t b[16] = {1, 2, 3};
    EXPECT_EQ(write_rx_queue(index, b, 16), 0u);
    EXPECT_EQ(queue_puts(index, b, 16), 0u);
    EXPECT_EQ(queue_puts_ext(index, b, 16), 0);
    EXPECT_EQ(queue_read(index, b, 16), 0u);
    EXPECT_EQ(read_tx_queue(index, b, 16), 0u);
    EXPECT_EQ(rx_queue_length(index), 0u);
    EXPECT_EQ(tx_queue_length(index), 0u);
    rx_queue_clear(index);
}

// 500,000 bytes is more than any of these entries holds, so the count stored is the entry's
// receive capacity.
uint32_t rx_capacity(uint32_t index) {
    std::vector<uint8_t> b(500000);
    return write_rx_queue(index, b.data(), static_cast<uint32_t>(b.size()));
}

TEST(QueueTableSetup, EntriesRefuseUseUntilSetUp) {
    for (uint32_t i = 0; i < QUEUE_TABLE_ENTRIES; ++i) expect_unusable(i);

    queue_table_init();
    // queue_table_init sets up entries 0 and 3 but leaves 4 and 5, which only
    // queue_search_table_init sets up.
    EXPECT_EQ(rx_capacity(0), 204799u);
    EXPECT_EQ(rx_capacity(3), 4095u);
    expect_unusable(4);
    expect_unusable(5);

    queue_search_table_init();
    EXPECT_EQ(rx_capacity(4), 409599u);
    EXPECT_EQ(rx_capacity(5), 409599u);
    uint8_t b[16] = {};
    // queue_puts on entry 5 lands on its transmit side, which then holds 16 bytes.
    EXPECT_EQ(queue_puts(5, b, 16), 16u);
    EXPECT_EQ(tx_queue_length(5), 16u);
}
}  // namespace
