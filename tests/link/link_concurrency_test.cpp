// Many senders on one long link while its send thread drains the transmit
// ring: every frame arrives whole, numbered one after the other.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "data_struct/queue_table.h"
#include "link/long_protocol_tcp_server.h"
#include "link_test_util.h"

using namespace link_test;

namespace {

constexpr int kThreads = 8;
constexpr uint32_t kFramesPerThread = 10000;
constexpr uint32_t kRing = 0;

Bytes payload(uint8_t thread, uint32_t count) {
    Bytes d = pattern(5 + count % 300, static_cast<uint8_t>(count));
    d[0] = thread;
    put_u32(&d[1], count);
    return d;
}

TEST(LinkConcurrency, EightSendersOneDrainingReader) {
    queue_table_init();
    long_protocol_tcp_server_init();

    std::atomic<int> senders_left{kThreads};
    std::vector<uint32_t> next_count(kThreads, 0);
    uint32_t frames = 0, missing = 0, bad = 0;
    uint16_t last_seq = 0;

    StdoutCapture cap;
    std::thread reader([&] {
        Bytes pending;
        uint8_t buf[4096];
        for (;;) {
            const bool last_pass = senders_left.load() == 0;
            uint32_t n;
            while ((n = read_tx_queue(kRing, buf, sizeof buf)) > 0) pending.insert(pending.end(), buf, buf + n);
            size_t pos = 0;
            while (pending.size() - pos >= 20) {
                const uint8_t* f = pending.data() + pos;
                const uint32_t len = get_u32(f + 5);
                if (pending.size() - pos < 20 + len) break;
                const bool ok = get_u32(f) == 0xBBAA6655u && get_u32(f + 12) == crc32(f, 12) &&
                                get_u32(f + 16 + len) == crc32(f, 16 + len);
                if (!ok) {
                    ++bad;
                    pos = pending.size();  // cannot resynchronise reliably; the test has failed anyway
                    break;
                }
                const uint16_t seq = get_u16(f + 9);
                missing += static_cast<uint16_t>(seq - last_seq - 1);
                last_seq = seq;
                const uint8_t t = f[11];
                const uint32_t count = get_u32(f + 17);
                if (t >= kThreads || f[16] != t || count < next_count[t] ||
                    Bytes(f + 16, f + 16 + len) != payload(t, count)) {
                    ++bad;
                } else {
                    next_count[t] = count + 1;
                }
                ++frames;
                pos += 20 + len;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(pos));
            if (last_pass) break;
        }
        EXPECT_TRUE(pending.empty());
    });

    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < kFramesPerThread; ++i) {
                const Bytes d = payload(static_cast<uint8_t>(t), i);
                long_tcp_server_send(0, static_cast<uint8_t>(t), d.data(), static_cast<uint32_t>(d.size()), 0);
            }
            senders_left.fetch_sub(1);
        });
    }
    for (auto& s : senders) s.join();
    reader.join();

    const std::string log = cap.text();
    // Frames dropped after the last one that arrived: the last number taken
    // is that of the 80,000th frame.
    missing += static_cast<uint16_t>(kThreads * kFramesPerThread - last_seq);
    EXPECT_EQ(bad, 0u);
    // Numbers are 16 bits: a reader starved for more than 65,535 dropped
    // frames sees the gap only modulo 65,536.
    EXPECT_LE(frames + missing, kThreads * kFramesPerThread);
    EXPECT_EQ((kThreads * kFramesPerThread - frames - missing) % 65536u, 0u);
    // Frames are dropped (and numbers skipped) only where the ring was full,
    // which the write function reports.
    if (missing > 0) {
        EXPECT_GE(count_lines(log, "[ai_tcp_server_ai_camera_link_write] real_len,len:0"), 1);
    }
    std::printf("frames %u, dropped at a full ring %u\n", frames, missing);
}

}  // namespace
