#include "data_struct/queue_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "output_tap.h"
#include "tests/log/log_started.h"

namespace {
constexpr uint32_t kSlot = QUEUE_STREAM_SLOT_SIZE;
constexpr uint32_t kStorage = QUEUE_STREAM_STORAGE_SIZE;
// The decoder's stream buffer at 1920 x 1080, as the media graph sets it.
constexpr uint32_t kDecoderBound = 1920 * 1080;

std::vector<uint8_t> frame(uint32_t n, uint8_t tag) {
    std::vector<uint8_t> f(n);
    for (uint32_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(tag + i * 13);
    return f;
}

uint32_t put(const std::vector<uint8_t>& f) {
    return write_queue_stream(0, f.data(), static_cast<uint32_t>(f.size()));
}

class QueueStream : public ::testing::Test {
protected:
    void SetUp() override { queue_stream_init(); }

    // Reads one frame and checks it against what was written, and the
    // frames lost right before it.
    void expect_read(const std::vector<uint8_t>& want, uint32_t lost = 0) {
        std::fill(out.begin(), out.end(), 0xEE);
        uint32_t lost_before = 99;
        ASSERT_EQ(read_queue_stream_frame(0, out.data(), static_cast<uint32_t>(out.size()), &lost_before), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
        EXPECT_EQ(out[want.size()], 0xEE) << "the read went past the frame";
        EXPECT_EQ(lost_before, lost);
    }

    std::vector<uint8_t> out = std::vector<uint8_t>(kStorage + 1);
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
    EXPECT_EQ(d->slots[0].data, d->storage);
    expect_read(last, 15);  // the reader learns that 15 frames went before it
    EXPECT_EQ(read_queue_stream(0, out.data()), 0u);
}

// Until its consumer sets the bound the queue takes frames of up to
// 512,000 bytes; the bound then follows the consumer, up to the storage.
TEST_F(QueueStream, LargestFrameFollowsTheBound) {
    struct Case {
        uint32_t set;  // 0: the bound is not set
        uint32_t bound;
        uint32_t length;
        bool taken;
    };
    const Case cases[] = {
        {0, kSlot, kSlot, true},
        {0, kSlot, kSlot + 1, false},
        {kDecoderBound, kDecoderBound, 617130, true},  // a camera's key frame at 1920 x 1080
        {kDecoderBound, kDecoderBound, kDecoderBound, true},
        {kDecoderBound, kDecoderBound, kDecoderBound + 1, false},
        {640 * 512, 640 * 512, 640 * 512 + 1, false},
        {kStorage + 1, kStorage, kStorage - 10, true},  // one frame may fill the rest of the storage
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.set) + " " + std::to_string(c.length));
        queue_stream_init();
        if (c.set != 0) {
            EXPECT_EQ(queue_stream_set_max_frame(0, c.set), c.bound);
        }
        EXPECT_EQ(queue_stream_max_frame(0), c.bound);
        const auto before = frame(10, 1);
        ASSERT_EQ(put(before), 10u);
        OutputTap tap;
        const auto f = frame(c.length, 2);
        const uint32_t stored = put(f);
        const std::string text = tap.close();
        EXPECT_EQ(stored, c.taken ? c.length : 0u);
        const std::string line = "queue_stream_id:0, len:" + std::to_string(c.length) +
                                 ", max_size:" + std::to_string(c.bound);
        EXPECT_EQ(text.find(line) != std::string::npos, !c.taken) << text;
        expect_read(before);
        if (c.taken) {
            expect_read(f);
        } else {
            // The frame after a refused one tells the reader of it.
            const auto next = frame(20, 3);
            ASSERT_EQ(put(next), 20u);
            expect_read(next, 1);
        }
        EXPECT_EQ(get_queue_stream_length(0), 0u);
    }
}

// Frames take the bytes they need, one after the other, across the end of
// the storage; a frame that does not fit in the free bytes drops the queue.
TEST_F(QueueStream, FramesShareTheStorageAndWrapAroundItsEnd) {
    queue_stream_set_max_frame(0, kDecoderBound);
    // Three large frames, then reads and writes that carry the frames
    // around the storage's end several times.
    std::vector<std::vector<uint8_t>> pending;
    uint8_t tag = 0;
    uint32_t wrapped = 0;
    const auto* d = get_dest_queue_stream_info(0);
    for (int round = 0; round < 12; ++round) {
        for (uint32_t n : {kDecoderBound, 1500000u, 700000u + round * 1111u}) {
            pending.push_back(frame(n, tag++));
            const uint32_t w = d->header->write.load();
            ASSERT_EQ(put(pending.back()), n);
            const auto start = static_cast<uint32_t>(d->slots[w].data - d->storage);
            wrapped += start + n > kStorage;
        }
        for (const auto& f : pending) expect_read(f);
        pending.clear();
    }
    EXPECT_GE(wrapped, 2u) << "no frame wrapped around the storage's end";

    // 4 x 2,073,600 bytes do not fit in 8,192,000: the fourth drops the three.
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(put(frame(kDecoderBound, i)), kDecoderBound);
    const auto fourth = frame(kDecoderBound, 9);
    ASSERT_EQ(put(fourth), kDecoderBound);
    EXPECT_EQ(get_queue_stream_length(0), 1u);
    EXPECT_EQ(d->slots[0].data, d->storage);
    expect_read(fourth, 3);
}

// The frames lost before a frame: counted from every cause since the last
// frame stored, told once, with the next frame stored.
TEST_F(QueueStream, LossesAreToldWithTheNextFrame) {
    struct Case {
        const char* name;
        std::function<void()> before;  // after one frame "a" is queued
        uint32_t lost;                 // told with the next frame written
        bool a_kept;                   // "a" is still read first
    };
    const auto big = frame(kSlot + 1, 5);
    const Case cases[] = {
        {"nothing", [] {}, 0, true},
        {"one refused", [&] { put(big); }, 1, true},
        {"two refused", [&] { put(big), put(big); }, 2, true},
        {"cleared", [] { clear_queue_stream(0); }, 1, false},
        {"full", [] { for (uint8_t i = 0; i < 14; ++i) put(frame(8, i)); }, 15, false},
        {"refused, then full",
         [&] {
             put(big);
             for (uint8_t i = 0; i < 14; ++i) put(frame(8, i));
         },
         16, false},  // the refused one, and the 15 dropped
        {"bound lowered", [] { queue_stream_set_max_frame(0, kSlot - 1); }, 1, false},
        {"bound raised", [] { queue_stream_set_max_frame(0, kDecoderBound); }, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queue_stream_init();
        const auto a = frame(30, 1);
        ASSERT_EQ(put(a), 30u);
        c.before();
        const auto next = frame(40, 2);
        ASSERT_EQ(put(next), 40u);
        if (c.a_kept) expect_read(a);
        expect_read(next, c.lost);
        if (c.a_kept || c.lost == 0) continue;
        // Told once: the frame after it comes with no loss.
        const auto after = frame(50, 3);
        ASSERT_EQ(put(after), 50u);
        expect_read(after);
    }
}

// A reader never gets more than its buffer holds: a larger frame is taken
// from the queue uncopied and counts as lost.
TEST_F(QueueStream, FrameLargerThanTheReadersBufferIsDroppedNotCopied) {
    const auto a = frame(30, 1), b = frame(40, 2), c = frame(20, 3);
    for (const auto* f : {&a, &b, &c}) ASSERT_EQ(put(*f), f->size());
    std::vector<uint8_t> small(36, 0xEE);
    uint32_t lost = 99;
    EXPECT_EQ(read_queue_stream_frame(0, small.data(), 35, &lost), 30u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(read_queue_stream_frame(0, small.data(), 35, &lost), 0u);
    EXPECT_EQ(lost, 1u);
    EXPECT_EQ(small[35], 0xEE);
    EXPECT_EQ(get_queue_stream_length(0), 1u);
    expect_read(c);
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
    uint32_t lost = 99;
    EXPECT_EQ(read_queue_stream_frame(1, out.data(), static_cast<uint32_t>(out.size()), &lost), 0u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(get_queue_stream_length(1), 0u);
    EXPECT_EQ(queue_stream_set_max_frame(1, kDecoderBound), 0u);
    EXPECT_EQ(queue_stream_max_frame(1), 0u);
    clear_queue_stream(1);
    write_h26x_sub_pack(1, a.data(), 64);
    EXPECT_EQ(get_dest_queue_stream_info(1), nullptr);

    EXPECT_EQ(get_queue_stream_length(0), 1u);
    EXPECT_EQ(queue_stream_max_frame(0), kSlot);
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

TEST_F(QueueStream, SubPackSplitsIntoFramesOfTheLargestSize) {
    const uint32_t n = 2 * kSlot + 76000;
    auto big = frame(n, 7);
    write_h26x_sub_pack(0, big.data(), n);
    ASSERT_EQ(get_queue_stream_length(0), 3u);
    expect_read(std::vector<uint8_t>(big.begin(), big.begin() + kSlot));
    expect_read(std::vector<uint8_t>(big.begin() + kSlot, big.begin() + 2 * kSlot));
    expect_read(std::vector<uint8_t>(big.begin() + 2 * kSlot, big.end()));

    queue_stream_set_max_frame(0, kDecoderBound);
    write_h26x_sub_pack(0, big.data(), n);
    ASSERT_EQ(get_queue_stream_length(0), 1u);
    expect_read(big);
}

TEST_F(QueueStream, DescriptorDescribesTheQueue) {
    const auto* d = get_dest_queue_stream_info(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->slot_count, 16);
    EXPECT_EQ(d->slot_size, kSlot);
    EXPECT_EQ(d->header->size, 16u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(d->slots[i].capacity, kSlot);
    queue_stream_set_max_frame(0, kDecoderBound);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(d->slots[i].capacity, kDecoderBound);
}
}  // namespace
