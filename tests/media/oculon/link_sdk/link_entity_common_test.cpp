// Routing of module-made answers: on the link a request came from, or on
// the small link recorded last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/small_protocol_hal.h"
#include "link_sdk_test_util.h"
#include "media/oculon/link_sdk/link_entity_common.h"

using namespace link_sdk_test;

namespace {

constexpr uint32_t kUdpRing = 2;
constexpr uint32_t kTcpSdkRing = 3;

struct SmallFrame {
    uint8_t ctrl;
    uint8_t cmd;
    Bytes data;
};

// The small frames a transmit ring holds, with their CRC-16 checked.
std::vector<SmallFrame> take_small_frames(uint32_t ring) {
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

prot_msg request(uint32_t prot_type, uint8_t link, uint8_t cmd) {
    prot_msg m{};
    m.prot_type = prot_type;
    m.link = link;
    m.cmd = cmd;
    return m;
}

using Routing = LinkSdkTest;

TEST_F(Routing, DirectAnswerGoesBackOnTheRequestsLink) {
    const uint8_t data[] = {1, 2};
    prot_msg m = request(PROT_TYPE_LONG_SERVER, 0, 0xA2);
    Oculon_sdk_direct_common_ack_protocol(&m, data, 2);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xA2);
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].data, (Bytes{1, 2}));

    m = request(PROT_TYPE_SMALL, 1, 0x03);
    Oculon_sdk_direct_common_ack_protocol(&m, data, 1);
    m = request(PROT_TYPE_SMALL, 2, 0x05);
    Oculon_sdk_direct_common_ack_protocol(&m, data, 2);
    auto udp = take_small_frames(kUdpRing);
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].cmd, 0x03);
    EXPECT_EQ(udp[0].ctrl, 2);
    EXPECT_EQ(udp[0].data, Bytes{1});
    auto tcp = take_small_frames(kTcpSdkRing);
    ASSERT_EQ(tcp.size(), 1u);
    EXPECT_EQ(tcp[0].cmd, 0x05);

    // The camera is answered nothing.
    m = request(PROT_TYPE_LONG_CLIENT, 0, 0x94);
    Oculon_sdk_direct_common_ack_protocol(&m, data, 2);
    EXPECT_TRUE(take_frames(kCameraRing).empty());
    EXPECT_TRUE(take_frames(kClientRing).empty());
}

TEST_F(Routing, IndirectAnswerFollowsTheRecordedSmallLink) {
    auto* info = get_Oculon_server_protocol_mian_info();
    const uint8_t one = 1;
    info->prot = 2;
    info->small_link = 1;
    struct Case {
        uint8_t cmd;
        uint8_t small_cmd;
    };
    for (Case c : {Case{0xA3, 0x04}, Case{0xAA, 0x06}, Case{0xA2, 0x03}}) {
        prot_msg m = request(PROT_TYPE_LONG_SERVER, 0, c.cmd);
        Oculon_sdk_indirect_common_ack_protocol(&m, &one, 1);
        auto udp = take_small_frames(kUdpRing);
        ASSERT_EQ(udp.size(), 1u);
        EXPECT_EQ(udp[0].cmd, c.small_cmd);
    }
    ::testing::internal::CaptureStdout();
    prot_msg m = request(PROT_TYPE_LONG_SERVER, 0, 0xAD);
    Oculon_sdk_indirect_common_ack_protocol(&m, &one, 1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("unknow cmdid"), std::string::npos);
    EXPECT_TRUE(take_small_frames(kUdpRing).empty());

    info->prot = 0;
    Oculon_sdk_indirect_common_ack_protocol(&m, &one, 1);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xAD);
    EXPECT_EQ(cli[0].ctrl, 2);
    info->small_link = 0;
}

TEST_F(Routing, RequestsAndAnswersOnTheLongLinks) {
    const uint8_t d = 1;
    sdk_server_common_send(0, 0x91, &d, 1, 1);
    sdk_server_common_ack_protocol(0, 0xAC, &d, 1);
    sdk_client_common_send(0, 0xAB, &d, 1, 0);
    sdk_client_common_ack_protocol(0, 0x91, &d, 1);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 2u);
    EXPECT_EQ(cli[0].ctrl, 1);
    EXPECT_EQ(cli[1].ctrl, 2);
    auto cam = take_frames(kCameraRing);
    ASSERT_EQ(cam.size(), 2u);
    EXPECT_EQ(cam[0].ctrl, 0);
    EXPECT_EQ(cam[1].ctrl, 2);
}

}  // namespace
