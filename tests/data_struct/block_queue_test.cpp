/*
 * Tests a byte ring's write, read, length and all-or-nothing frame write, both on fixed cases and
 * against a deque model across many wraps. Each test builds a Ring, which sets the queue up over
 * its own storage before any call. Expected counts follow one rule: a ring of size N holds at most
 * N - 1 bytes. Writes are clipped to the free space, reads to what is held, and an ext write
 * either fits whole or stores nothing.
 */
#include "data_struct/block_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <vector>

namespace {
// Bytes count up from start and wrap past 255, so a lost, repeated or reordered byte shows as a
// mismatch; counting(3, 254) gives 254, 255, 0.
std::vector<uint8_t> counting(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Gives each test a fresh ring of the given size; init_queue runs in the body, after storage
// already has that many bytes.
struct Ring {
    explicit Ring(uint32_t size) : storage(size) { init_queue(&q, storage.data(), size); }
    std::vector<uint8_t> storage;
    block_queue_t q;
};

// With 4096 bytes of storage only 4095 are stored, so a further 1-byte write stores 0; out[4095]
// keeping its 0xEE fill shows the read wrote no more than it returned.
TEST(BlockQueue, FullRingKeepsOneByteFree) {
    Ring r(4096);
    auto src = counting(5000);
    EXPECT_EQ(write_block_queue(&r.q, src.data(), 5000), 4095u);
    EXPECT_EQ(block_queue_length(&r.q), 4095u);
    EXPECT_EQ(write_block_queue(&r.q, src.data(), 1), 0u);

    std::vector<uint8_t> out(5000, 0xEE);
    EXPECT_EQ(read_block_queue(out.data(), &r.q, 5000), 4095u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4095, src.begin()));
    EXPECT_EQ(out[4095], 0xEE);
}

// An empty ring reads 0 and leaves the buffer alone; of 1000 held, 256 are read and then the
// remaining 744, continuing where the first read stopped.
TEST(BlockQueue, ReadTakesAtMostMaximum) {
    Ring r(4096);
    std::vector<uint8_t> out(1000, 0xEE);
    EXPECT_EQ(read_block_queue(out.data(), &r.q, 256), 0u);
    EXPECT_EQ(out[0], 0xEE);

    auto src = counting(1000);
    ASSERT_EQ(write_block_queue(&r.q, src.data(), 1000), 1000u);
    EXPECT_EQ(read_block_queue(out.data(), &r.q, 256), 256u);
    EXPECT_EQ(block_queue_length(&r.q), 744u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 256, src.begin()));
    EXPECT_EQ(read_block_queue(out.data(), &r.q, 5000), 744u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 744, src.begin() + 256));
}

// Random writes and reads against a model, for several ring sizes: every
// wrap of either index must keep bytes, order and the held count right.
TEST(BlockQueue, MatchesModelAcrossWraps) {
    // With size 1 the free space size - 1 - held is always 0, so every write must store nothing;
    // sizes 2 and 3 wrap on almost every call.
    for (uint32_t size : {1u, 2u, 3u, 16u, 97u, 4096u}) {
        SCOPED_TRACE(size);
        Ring r(size);
        std::deque<uint8_t> model;
        // Seeding with the size repeats the same sequence of calls on every run.
        std::mt19937 rng(size);
        uint8_t next = 0;
        std::vector<uint8_t> buf(2 * size + 2);
        for (int step = 0; step < 2000; ++step) {
            // Lengths from 0 to size + 1 cover empty calls and requests beyond any possible
            // capacity.
            std::uniform_int_distribution<uint32_t> len(0, size + 1);
            if (rng() & 1) {
                const uint32_t n = len(rng);
                // Bytes continue the count from next, so after a clipped write the following write
                // resumes right after the last stored byte.
                for (uint32_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(next + i);
                const uint32_t stored = write_block_queue(&r.q, buf.data(), n);
                // For size 16 with 10 held and n = 9, free space is 16 - 1 - 10 = 5, so 5 bytes
                // must be stored.
                ASSERT_EQ(stored, std::min<uint32_t>(n, size - 1 - static_cast<uint32_t>(model.size())));
                for (uint32_t i = 0; i < stored; ++i) model.push_back(static_cast<uint8_t>(next + i));
                next = static_cast<uint8_t>(next + stored);
            } else {
                const uint32_t n = len(rng);
                const uint32_t got = read_block_queue(buf.data(), &r.q, n);
                ASSERT_EQ(got, std::min<uint32_t>(n, static_cast<uint32_t>(model.size())));
                for (uint32_t i = 0; i < got; ++i) {
                    ASSERT_EQ(buf[i], model.front());
                    model.pop_front();
                }
            }
            ASSERT_EQ(block_queue_length(&r.q), model.size());
            // Both indices must stay below size after every step, so each wrap has to reset them
            // to the start.
            ASSERT_LT(r.q.write.load(), size);
            ASSERT_LT(r.q.read.load(), size);
        }
    }
}

TEST(BlockQueue, ExtIsAllOrNothing) {
    Ring r(16);
    auto src = counting(16, 100);
    // Put the indices near the end so that a stored frame would wrap.
    ASSERT_EQ(write_block_queue(&r.q, src.data(), 12), 12u);
    std::vector<uint8_t> out(16);
    ASSERT_EQ(read_block_queue(out.data(), &r.q, 6), 6u);  // 6 held, 9 free
    // Saved so that a refused frame can be shown to move neither index.
    const uint32_t w = r.q.write.load(), rd = r.q.read.load();

    // 10 bytes exceed the 9 free, so the ext write returns 0 and leaves the length at 6.
    EXPECT_EQ(write_block_queue_ext(&r.q, src.data(), 10), 0);
    EXPECT_EQ(r.q.write.load(), w);
    EXPECT_EQ(r.q.read.load(), rd);
    EXPECT_EQ(block_queue_length(&r.q), 6u);

    EXPECT_EQ(write_block_queue_ext(&r.q, src.data(), 0), 1);
    // 9 bytes fill the free space exactly; starting at index 12 of 16, the frame wraps past the
    // end of the storage.
    EXPECT_EQ(write_block_queue_ext(&r.q, src.data(), 9), 1);
    EXPECT_EQ(block_queue_length(&r.q), 15u);
    EXPECT_EQ(write_block_queue_ext(&r.q, src.data(), 0), 1);  // full ring, empty frame

    ASSERT_EQ(read_block_queue(out.data(), &r.q, 16), 15u);
    // The first 6 bytes read are those left from the first write (source 6..11), followed by the 9
    // of the wrapped frame in order.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 6, src.begin() + 6));
    EXPECT_TRUE(std::equal(out.begin() + 6, out.begin() + 15, src.begin()));
}

// A queue that init_queue never saw is expected to refuse every write and read and to report
// length 0.
TEST(BlockQueue, RingNeverSetUpStoresNothing) {
    block_queue_t q;
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(write_block_queue(&q, b, 4), 0u);
    EXPECT_EQ(write_block_queue_ext(&q, b, 4), 0);
    EXPECT_EQ(read_block_queue(b, &q, 4), 0u);
    EXPECT_EQ(block_queue_length(&q), 0u);

    // Indices only (the shape the video queue uses): no byte storage to touch.
    init_queue(&q, nullptr, 16);
    EXPECT_EQ(write_block_queue(&q, b, 4), 0u);
    EXPECT_EQ(read_block_queue(b, &q, 4), 0u);
}
}  // namespace
