// Routing of module-made answers: on the link a request came from, or on
// the small link recorded last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/small_protocol_hal.h"
#include "link_sdk_test_util.h"
#include "media/oculon/link_sdk/link_entity_common.h"
#include "net/tcp_sdk_server.h"
#include "net/udp_server.h"

using namespace link_sdk_test;

namespace {

// Only the type, link and command are set; every other field stays zeroed, so routing in these
// tests depends on just these three.
prot_msg request(uint32_t prot_type, uint8_t link, uint8_t cmd) {
    prot_msg m{};
    m.prot_type = prot_type;
    m.link = link;
    m.cmd = cmd;
    return m;
}

using Routing = LinkSdkTest;

// A direct answer returns on the link its request came in on, always as an answer frame (ctrl 2),
// with the request's command and the given data and length.
TEST_F(Routing, DirectAnswerGoesBackOnTheRequestsLink) {
    const uint8_t data[] = {1, 2};
    prot_msg m = request(PROT_TYPE_LONG_SERVER, 0, 0xA2);
    Oculon_sdk_direct_common_ack_protocol(&m, data, 2);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xA2);
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].data, (Bytes{1, 2}));

    // Small link 1 is answered on the UDP 37260 ring and link 2 on the TCP 37260 ring. Each ring
    // must hold exactly one frame, so an answer that lands on the wrong ring fails.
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
    // A PROT_TYPE_LONG_CLIENT request came from the camera, and its direct answer reaches neither
    // long ring.
    Oculon_sdk_direct_common_ack_protocol(&m, data, 2);
    EXPECT_TRUE(take_frames(kCameraRing).empty());
    EXPECT_TRUE(take_frames(kClientRing).empty());
}

// With prot 2, an indirect answer to a long-link command is converted to a small command and sent
// on the recorded small link: 0xA3 becomes 0x04, 0xAA becomes 0x06 and 0xA2 becomes 0x03.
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
    // 0xAD has no small counterpart. It only prints "unknow cmdid" and queues nothing.
    prot_msg m = request(PROT_TYPE_LONG_SERVER, 0, 0xAD);
    Oculon_sdk_indirect_common_ack_protocol(&m, &one, 1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("unknow cmdid"), std::string::npos);
    EXPECT_TRUE(take_small_frames(kUdpRing).empty());

    // With prot 0 the same 0xAD answer is not converted. It goes to the TCP 37256 client as an
    // answer frame with its own command.
    info->prot = 0;
    Oculon_sdk_indirect_common_ack_protocol(&m, &one, 1);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xAD);
    EXPECT_EQ(cli[0].ctrl, 2);
    // The fixture's SetUp does not reset this record, so the test puts small_link back itself;
    // prot is left at 0.
    info->small_link = 0;
}

// The last argument of the two send calls becomes the ctrl byte: 1 gives a need-ack request and 0
// a plain one. Both ack calls give ctrl 2. Server calls write to the client ring and client calls
// write to the camera ring, each ring in call order.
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

// The gated sender asks the transports: the serial link always has a peer,
// UDP 37260 once a datagram came in, TCP 37260 while a client is connected.
TEST_F(Routing, GatedSmallAnswerOnlyToALinkWithAPeer) {
    // For one link, the UDP peer flag, the TCP client flag, and whether the sender should queue
    // the answer.
    struct Case {
        uint8_t link;
        uint32_t udp_peer;
        uint32_t tcp_client;
        bool sent;
    };
    // Link 0 sends whatever the flags are, link 1 only with a UDP peer, link 2 only with a
    // connected TCP client, and link 3 never.
    const Case cases[] = {
        {0, 0, 0, true}, {1, 0, 1, false}, {1, 1, 0, true}, {2, 1, 0, false}, {2, 0, 1, true}, {3, 1, 1, false},
    };
    const uint32_t rings[] = {kUdpRing, kTcpSdkRing};
    for (const Case& c : cases) {
        get_udp_server_info()->peer_valid = c.udp_peer;
        get_tcp_sdk_server_info()->client_connected = c.tcp_client;
        const uint8_t data[] = {9, 8, 7};
        // The return value is 1 when the answer was queued and 0 when it was dropped.
        EXPECT_EQ(sdk_small_common_ack_to_peer(c.link, 0x0A, data, 3), c.sent ? 1 : 0) << int(c.link);
        // Both small rings are drained on every case, so a frame on the wrong ring also fails.
        // Link 0 has no transmit ring, so its answer shows up in neither ring.
        for (uint8_t link : {1, 2}) {
            auto got = take_small_frames(rings[link - 1]);
            if (c.sent && link == c.link) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].cmd, 0x0A);
                EXPECT_EQ(got[0].ctrl, 2);  // an answer frame
                EXPECT_EQ(got[0].data, (Bytes{9, 8, 7}));
            } else {
                EXPECT_TRUE(got.empty()) << int(c.link) << " on " << int(link);
            }
        }
    }
    // These transport flags are global and not reset by the fixture, so they are cleared here for
    // later tests.
    get_udp_server_info()->peer_valid = 0;
    get_tcp_sdk_server_info()->client_connected = 0;
}

}  // namespace
