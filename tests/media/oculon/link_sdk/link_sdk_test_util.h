// Shared by the camera link and TCP 37256 table tests: frames fed to the
// links' parsers, and the frames the module stored in the transmit rings,
// decoded and checked on their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "data_struct/queue_stream.h"
#include "data_struct/queue_table.h"
#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"
#include "link/link_test_util.h"
#include "media/oculon/ai_media_video.h"
#include "net/net_test_util.h"
#include "media/oculon/link_sdk/link_sdk_tables.h"

namespace link_sdk_test {

using link_test::Bytes;
using link_test::crc32;
using link_test::drain_tx;
using link_test::get_u32;

constexpr uint32_t kClientRing = 0;  // towards the TCP 37256 client
constexpr uint32_t kCameraRing = 1;  // towards the camera

// One long frame as decoded from a transmit ring.
struct Frame {
    uint8_t ctrl;
    uint16_t seq;
    uint8_t cmd;
    Bytes data;
    bool need_ack() const { return (ctrl & 1) != 0; }
    bool is_ack() const { return (ctrl & 2) != 0; }
};

inline Bytes frame(uint8_t cmd, const Bytes& data, uint16_t seq = 1, uint8_t ctrl = 0) {
    Bytes out(data.size() + 20);
    long_prot_build(out.data(), ctrl, seq, cmd, data.data(), static_cast<uint32_t>(data.size()));
    return out;
}

// Everything a transmit ring holds, split into frames; a byte that does not
// continue a well-formed frame fails the test.
inline std::vector<Frame> take_frames(uint32_t ring) {
    const Bytes all = drain_tx(ring);
    std::vector<Frame> out;
    size_t i = 0;
    while (i < all.size()) {
        if (all.size() - i < 20 || get_u32(&all[i]) != 0xBBAA6655u) {
            ADD_FAILURE() << "stray bytes at " << i << " of ring " << ring;
            break;
        }
        const uint8_t* h = &all[i];
        const uint32_t len = get_u32(h + 5);
        if (all.size() - i < 20 + len) {
            ADD_FAILURE() << "cut frame in ring " << ring;
            break;
        }
        EXPECT_EQ(crc32(h, 12), get_u32(h + 12)) << "head CRC";
        EXPECT_EQ(crc32(h, 16 + len), get_u32(h + 16 + len)) << "packet CRC";
        out.push_back(Frame{h[4], static_cast<uint16_t>(h[9] | h[10] << 8), h[11], Bytes(h + 16, h + 16 + len)});
        i += 20 + len;
    }
    return out;
}

constexpr uint32_t kUdpRing = 2;     // towards the UDP 37260 peer
constexpr uint32_t kTcpSdkRing = 3;  // towards the TCP 37260 client

// One small frame as decoded from a transmit ring.
struct SmallFrame {
    uint8_t ctrl;
    uint8_t cmd;
    Bytes data;
};

// The small frames a transmit ring holds, with their CRC-16 checked.
inline std::vector<SmallFrame> take_small_frames(uint32_t ring) {
    const Bytes all = drain_tx(ring);
    std::vector<SmallFrame> out;
    size_t i = 0;
    while (i + 10 <= all.size() && all[i] == 0x55 && all[i + 1] == 0x66) {
        const size_t len = all[i + 3] | all[i + 4] << 8;
        if (i + 10 + len > all.size()) break;
        const uint16_t crc = link_test::crc16(&all[i], static_cast<uint32_t>(8 + len));
        EXPECT_EQ(crc & 0xFF, all[i + 8 + len]);
        EXPECT_EQ(crc >> 8, all[i + 9 + len]);
        out.push_back({all[i + 2], all[i + 7], Bytes(&all[i + 8], &all[i + 8 + len])});
        i += 10 + len;
    }
    EXPECT_EQ(i, all.size()) << "stray bytes in ring " << ring;
    return out;
}

// Transmit ring of each small link (0 serial: none, 1 UDP 37260, 2 TCP 37260).
constexpr uint32_t kSmallTxRing[] = {0, kUdpRing, kTcpSdkRing};

// The answers a small link queued, decoded on their own by the independent
// decoder of the net tests; the ring must hold whole frames only.
inline std::vector<net_test::Frame> small_link_answers(uint32_t link) {
    Bytes all = drain_tx(kSmallTxRing[link]);
    bool bad = false;
    auto out = net_test::take_small_frames(all, &bad);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(all.empty());
    return out;
}

inline void feed_camera(const Bytes& bytes) {
    for (uint8_t b : bytes) long_protocol_tcp_client_parse_char_ontick(0, b);
}

inline void feed_client(const Bytes& bytes) {
    for (uint8_t b : bytes) long_protocol_tcp_server_parse_char_ontick(0, b);
}

// Rings, stream queue, link numbering, media record, the AI state the camera
// link changes as at start-up. The logger runs for the
// whole executable (link_test_util.h).
class LinkSdkTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue_table_init();
        queue_stream_init();
        long_protocol_tcp_client_init();
        long_protocol_tcp_server_init();
        link_sdk_register_tables();
        *get_ai_media_video_info() = ai_media_video_info_t{};
        ai_info_t* ai = get_ai_info();
        ai->ai_switch = 0;
        ai->vdisp_val = 0;
        ai->pseudo_color = 0;
        ai->ai_model_id = 0;
        ai->stream_width = 0;
        ai->stream_height = 0;
    }
};

}  // namespace link_sdk_test
