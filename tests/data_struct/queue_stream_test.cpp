#include "data_struct/queue_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
constexpr uint32_t kSlot = QUEUE_STREAM_SLOT_SIZE;

std::vector<uint8_t> frame(uint32_t n, uint8_t tag) {
    std::vector<uint8_t> f(n);
    for (uint32_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(tag + i * 13);
    return f;
}

class QueueStream : public ::testing::Test {
protected:
    void SetUp() override { queue_stream_init(); }

    // Reads one frame and checks it against what was written.
    void expect_read(const std::vector<uint8_t>& want) {
        std::fill(out.begin(), out.end(), 0xEE);
        ASSERT_EQ(read_queue_stream(0, out.data()), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    }

    std::vector<uint8_t> out = std::vector<uint8_t>(kSlot);
};

TEST_F(QueueStream, SixteenthWriteKeepsOnlyTheNewFrame) {
    for (uint8_t i = 0; i < 15; ++i) {
        auto f = frame(100 + i, i);
        ASSERT_EQ(write_queue_stream(0, f.data(), 100u + i), 100u + i);
    }
    EXPECT_EQ(get_queue_stream_length(0), 15u);

    auto last = frame(777, 0xAB);
    EXPECT_EQ(write_queue_stream(0, last.data(), 777), 777u);
    EXPECT_EQ(get_queue_stream_length(0), 1u);
    const auto* d = get_dest_queue_stream_info(0);
    EXPECT_EQ(d->header->read.load(), 0u);
    EXPECT_EQ(d->header->write.load(), 1u);
    expect_read(last);
    EXPECT_EQ(read_queue_stream(0, out.data()), 0u);
}

TEST_F(QueueStream, FrameLargerThanASlotIsRefused) {
    auto a = frame(10, 1), b = frame(20, 2);
    write_queue_stream(0, a.data(), 10);
    write_queue_stream(0, b.data(), 20);

    auto big = frame(kSlot + 1, 3);
    EXPECT_EQ(write_queue_stream(0, big.data(), kSlot + 1), 0u);
    EXPECT_EQ(get_queue_stream_length(0), 2u);

    EXPECT_EQ(write_queue_stream(0, big.data(), kSlot), kSlot);
    expect_read(a);
    expect_read(b);
    expect_read(std::vector<uint8_t>(big.begin(), big.end() - 1));
}

TEST_F(QueueStream, EmptyFrameTakesASlot) {
    auto a = frame(5, 9);
    EXPECT_EQ(write_queue_stream(0, a.data(), 0), 0u);
    EXPECT_EQ(get_queue_stream_length(0), 1u);
    write_queue_stream(0, a.data(), 5);
    out[0] = 0xEE;
    EXPECT_EQ(read_queue_stream(0, out.data()), 0u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(get_queue_stream_length(0), 1u);
    expect_read(a);
}

TEST_F(QueueStream, OtherQueueIdsAreRefused) {
    auto a = frame(64, 4);
    write_queue_stream(0, a.data(), 64);

    EXPECT_EQ(write_queue_stream(1, a.data(), 64), 0u);
    out[0] = 0xEE;
    EXPECT_EQ(read_queue_stream(1, out.data()), 0u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(get_queue_stream_length(1), 0u);
    clear_queue_stream(1);
    write_h26x_sub_pack(1, a.data(), 64);
    EXPECT_EQ(get_dest_queue_stream_info(1), nullptr);

    EXPECT_EQ(get_queue_stream_length(0), 1u);
    expect_read(a);
}

TEST_F(QueueStream, ReadsKeepWriteOrderAcrossTheWrap) {
    std::vector<std::vector<uint8_t>> pending;
    uint8_t tag = 0;
    // Three rounds of 10 writes and 10 reads take both indices past slot 15.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i, ++tag) {
            pending.push_back(frame(1000u + tag * 37u, tag));
            ASSERT_EQ(write_queue_stream(0, pending.back().data(), static_cast<uint32_t>(pending.back().size())),
                      pending.back().size());
        }
        for (const auto& f : pending) expect_read(f);
        pending.clear();
        EXPECT_EQ(get_queue_stream_length(0), 0u);
    }
    EXPECT_EQ(get_dest_queue_stream_info(0)->header->read.load(), 30u % 16u);
}

TEST_F(QueueStream, ClearDropsEverything) {
    auto a = frame(8, 1);
    for (int i = 0; i < 5; ++i) write_queue_stream(0, a.data(), 8);
    clear_queue_stream(0);
    EXPECT_EQ(get_queue_stream_length(0), 0u);
    EXPECT_EQ(read_queue_stream(0, out.data()), 0u);
}

TEST_F(QueueStream, SubPackSplitsIntoSlotSizedFrames) {
    const uint32_t n = 2 * kSlot + 76000;
    auto big = frame(n, 7);
    write_h26x_sub_pack(0, big.data(), n);
    ASSERT_EQ(get_queue_stream_length(0), 3u);
    expect_read(std::vector<uint8_t>(big.begin(), big.begin() + kSlot));
    expect_read(std::vector<uint8_t>(big.begin() + kSlot, big.begin() + 2 * kSlot));
    expect_read(std::vector<uint8_t>(big.begin() + 2 * kSlot, big.end()));
}

TEST_F(QueueStream, DescriptorDescribesTheSlots) {
    const auto* d = get_dest_queue_stream_info(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->slot_count, 16);
    EXPECT_EQ(d->slot_size, kSlot);
    EXPECT_EQ(d->header->size, 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(d->slots[i].data, d->storage + i * kSlot);
        EXPECT_EQ(d->slots[i].capacity, kSlot);
    }
}
}  // namespace
