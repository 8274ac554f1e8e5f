// Writer and reader on separate threads; meant to run under ThreadSanitizer
// as well as in the ordinary build.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "data_struct/check.h"
#include "data_struct/queue_stream.h"
#include "data_struct/queue_table.h"

namespace {
uint8_t stream_byte(uint64_t pos) { return static_cast<uint8_t>(pos % 251); }

// A counting byte stream through the 4,096-byte receive ring of entry 3 in
// pieces of random size: every byte arrives once and in order.
TEST(RingStress, CountingStreamThroughSmallRing) {
    queue_table_init();
    constexpr uint64_t kTotal = 8u << 20;  // about 2,000 turns of the ring

    std::thread writer([] {
        std::mt19937 rng(1);
        std::vector<uint8_t> buf(4096);
        uint64_t pos = 0;
        while (pos < kTotal) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % 4096, kTotal - pos));
            for (uint32_t i = 0; i < n; ++i) buf[i] = stream_byte(pos + i);
            const uint32_t stored = write_rx_queue(3, buf.data(), n);
            pos += stored;
            if (stored < n) std::this_thread::yield();
        }
    });

    std::mt19937 rng(2);
    std::vector<uint8_t> buf(4096);
    uint64_t pos = 0;
    uint64_t bad = 0;
    while (pos < kTotal) {
        const uint32_t got = queue_read(3, buf.data(), 1 + rng() % 4096);
        for (uint32_t i = 0; i < got; ++i) bad += buf[i] != stream_byte(pos + i);
        pos += got;
        if (got == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(pos, kTotal);
    EXPECT_EQ(rx_queue_length(3), 0u);
}

// Frames of random size go into the 4,096-byte transmit ring of entry 2 one
// whole frame per call, and the reader takes everything held at once (as the
// UDP sender does for one datagram): what it gets must always be whole frames.
TEST(RingStress, ReaderNeverSeesPartOfAWrite) {
    queue_table_init();
    constexpr uint32_t kFrames = 40000;
    std::atomic<bool> written{false};
    // frame: u16 length of the whole frame, u32 sequence, payload, u32 CRC-32 of all before it
    std::thread writer([&] {
        std::mt19937 rng(3);
        std::vector<uint8_t> f(1024);
        for (uint32_t seq = 0; seq < kFrames; ++seq) {
            const uint16_t len = static_cast<uint16_t>(10 + rng() % 1000);
            std::memcpy(f.data(), &len, 2);
            std::memcpy(f.data() + 2, &seq, 4);
            for (uint16_t i = 6; i < len - 4; ++i) f[i] = static_cast<uint8_t>(rng());
            const uint32_t crc = CRC32_cal(f.data(), len - 4u, 0);
            std::memcpy(f.data() + len - 4, &crc, 4);
            while (queue_puts_ext(2, f.data(), len) == 0) std::this_thread::yield();
        }
        written = true;
    });

    std::vector<uint8_t> buf(4096);
    uint32_t expect_seq = 0;
    uint64_t torn = 0, bad = 0;
    while (expect_seq < kFrames) {
        const uint32_t got = read_tx_queue(2, buf.data(), 4096);
        if (got == 0) {
            std::this_thread::yield();
            continue;
        }
        uint32_t at = 0;
        while (at < got) {
            uint16_t len;
            uint32_t seq, crc;
            if (got - at < 2) break;
            std::memcpy(&len, buf.data() + at, 2);
            if (len < 10 || got - at < len) break;
            std::memcpy(&seq, buf.data() + at + 2, 4);
            std::memcpy(&crc, buf.data() + at + len - 4, 4);
            bad += seq != expect_seq || crc != CRC32_cal(buf.data() + at, len - 4u, 0);
            expect_seq = seq + 1;
            at += len;
        }
        if (at != got) {
            ++torn;
            break;
        }
    }
    // After a failure, drain so that the writer can finish.
    while (!written.load()) read_tx_queue(2, buf.data(), 4096);
    writer.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(bad, 0u);
}

// Frames with a sequence number and a CRC-32 through the video stream queue:
// every frame read is whole and newer than the one before; frames may be
// dropped when the writer runs 15 frames or the storage ahead, and the
// reader then learns of the loss.
TEST(VideoQueueStress, NoTornOrReorderedFrames) {
    queue_stream_init();
    // Frames up to the decoder's stream buffer at 1920 x 1080: they wrap
    // around the end of the queue's storage.
    const uint32_t max = queue_stream_set_max_frame(0, 1920 * 1080);
    constexpr uint32_t kFrames = 400;
    std::atomic<bool> done{false};

    std::thread writer([&] {
        std::mt19937 rng(4);
        std::vector<uint8_t> f(max);
        for (uint32_t seq = 1; seq <= kFrames; ++seq) {
            uint32_t len = rng() % 8 == 0 ? max : 12 + rng() % 600000;
            std::memcpy(f.data(), &seq, 4);
            std::memcpy(f.data() + 4, &len, 4);
            const uint8_t fill = static_cast<uint8_t>(rng());
            std::memset(f.data() + 8, fill, len - 12);
            f[8 + (seq % (len - 12))] ^= 0x5A;
            const uint32_t crc = CRC32_cal(f.data(), len - 4, 0);
            std::memcpy(f.data() + len - 4, &crc, 4);
            EXPECT_EQ(write_queue_stream(0, f.data(), len), len);
            if (seq % 4 == 0) std::this_thread::yield();
        }
        done = true;
    });

    std::vector<uint8_t> out(max);
    uint32_t last = 0, frames = 0, bad = 0;
    for (;;) {
        const bool finished = done.load();
        uint32_t lost_before = 0;
        const uint32_t len = read_queue_stream_frame(0, out.data(), max, &lost_before);
        if (len == 0) {
            if (finished) break;
            std::this_thread::yield();
            continue;
        }
        uint32_t seq, stated, crc;
        std::memcpy(&seq, out.data(), 4);
        std::memcpy(&stated, out.data() + 4, 4);
        std::memcpy(&crc, out.data() + len - 4, 4);
        bad += stated != len || crc != CRC32_cal(out.data(), len - 4, 0) || seq <= last;
        bad += seq - last - 1 != lost_before;  // every frame skipped is told
        last = seq;
        ++frames;
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(last, kFrames);  // the newest frame is never dropped
    EXPECT_GT(frames, 0u);
}
}  // namespace
