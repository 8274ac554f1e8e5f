// The small links' tables and their own rows, the TCP 37256 keep-alive and
// refused-video rows: frames fed to the links' parsers, answers read back
// from the transmit rings.
#include <gtest/gtest.h>

#include "link/small_protocol_hal.h"
#include "link_sdk_test_util.h"
#include "media/oculon/link_sdk/link_action_ex_sdk.h"
#include "media/oculon/link_sdk/link_action_tcp_server.h"
#include "media/oculon/link_sdk/link_entity_common.h"
#include "net/net_test_util.h"
#include "net/socket_app.h"
#include "net/tcp_client.h"
#include "net/tcp_sdk_server.h"
#include "net/tcp_server.h"

namespace {

using link_sdk_test::LinkSdkTest;
using net_test::Bytes;

// Link numbers for the small-protocol tables: the routing test shows serial as 0, UDP as 1 and TCP
// as 2, and these are the same numbers that feed and answers take.
constexpr uint32_t kUdp = 1;
constexpr uint32_t kTcp = 2;

class SmallTables : public LinkSdkTest {
protected:
    // Clearing rtsp_enable here gives every test a known starting value; the rtsp cases below
    // begin from it.
    void SetUp() override {
        LinkSdkTest::SetUp();
        small_protocol_init();
        get_tcp_client_info()->rtsp_enable = 0;
    }

    // Each byte goes through the link's character parser as if it came off the wire. The tests
    // read answers right after feed, so a complete frame must be dispatched inside the call for
    // its last byte.
    static void feed(uint32_t link, const Bytes& frame) {
        for (uint8_t b : frame) small_prot_parse_char(get_small_link_info(link), b);
    }

    // Each call returns only what was queued since the previous call. The echo loop relies on this
    // when it expects exactly one answer on every pass.
    static std::vector<net_test::Frame> answers(uint32_t link) { return link_sdk_test::small_link_answers(link); }
};

}  // namespace

// Which commands each table holds; the serial lookup ignores the sub-command.
TEST_F(SmallTables, LookupsFindTheirRows) {
    // The expected table membership is: echo 0xFF, version 0x01 and rtsp 0x0B are in all three
    // tables; heartbeat 0x00 is on TCP only; 0x55 and 0x0A are in none.
    struct Case {
        uint8_t cmd;
        bool serial, udp, tcp;
    };
    const Case cases[] = {
        {0xFF, true, true, true}, {0x00, false, false, true}, {0x01, true, true, true},
        {0x0B, true, true, true}, {0x55, false, false, false}, {0x0A, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(get_uart_ex_sdk_action_func(0, c.cmd) != nullptr, c.serial);
        EXPECT_EQ(get_udp_ex_sdk_action_func(0, c.cmd) != nullptr, c.udp);
        EXPECT_EQ(get_tcp_ex_sdk_action_func(0, c.cmd) != nullptr, c.tcp);
    }
    // With sub-command 7, the serial table still finds 0x01 but UDP and TCP do not, so only the
    // serial lookup ignores its first argument.
    EXPECT_NE(get_uart_ex_sdk_action_func(7, 0x01), nullptr);
    EXPECT_EQ(get_udp_ex_sdk_action_func(7, 0x01), nullptr);
    EXPECT_EQ(get_tcp_ex_sdk_action_func(7, 0x01), nullptr);
}

// A lookup that finds a row records protocol and link; one that does not
// leaves the record alone.
TEST_F(SmallTables, MatchRecordsTheRequestsLink) {
    // route is the shared record that a successful lookup writes. It sets prot to PROT_TYPE_SMALL
    // and small_link to that table's link number.
    Oculon_server_protocol_mian_info_t* route = get_Oculon_server_protocol_mian_info();
    const struct {
        link_lookup_func lookup;
        uint8_t link;
    } links[] = {{get_uart_ex_sdk_action_func, 0}, {get_udp_ex_sdk_action_func, 1}, {get_tcp_ex_sdk_action_func, 2}};
    for (const auto& l : links) {
        // The sentinels 0 and 9 make it visible that the miss with 0x55 leaves the record
        // untouched.
        route->prot = 0;
        route->small_link = 9;
        l.lookup(0, 0x55);
        EXPECT_EQ(route->prot, 0);
        EXPECT_EQ(route->small_link, 9);
        l.lookup(0, 0xFF);
        EXPECT_EQ(route->prot, PROT_TYPE_SMALL);
        EXPECT_EQ(route->small_link, l.link);
    }
}

// Ctrl 2 in the answer is the is-ack bit. The echo gets this answer whether the request's need-ack
// bit is 0 or 1, and the four payload bytes are not sent back.
TEST_F(SmallTables, EchoIsAnsweredEmptyWhateverTheNeedAckBit) {
    for (uint32_t link : {kUdp, kTcp}) {
        for (uint8_t ctrl : {0, 1}) {
            feed(link, net_test::small_frame(0xFF, {1, 2, 3, 4}, 5, ctrl));
            const auto a = answers(link);
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0].cmd, 0xFF);
            EXPECT_EQ(a[0].ctrl, 2);
            EXPECT_TRUE(a[0].data.empty());
        }
    }
}

// With need-ack (ctrl 1), the version gets a four-byte answer; with ctrl 0 it gets none.
TEST_F(SmallTables, VersionIsAnsweredOnlyWithNeedAck) {
    feed(kUdp, net_test::small_frame(0x01, {}, 1, 1));
    const auto a = answers(kUdp);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].data, (Bytes{0x00, 0x01, 0x01, 0x88}));
    feed(kTcp, net_test::small_frame(0x01, {}, 2, 0));
    EXPECT_TRUE(answers(kTcp).empty());
}

// The cases run in order and share rtsp_enable, so the empty and two-byte requests see the 1 that
// the first case set.
TEST_F(SmallTables, RtspEnableTakesExactlyOneByte) {
    struct Case {
        Bytes data;
        uint8_t ctrl;
        uint8_t after;  // rtsp_enable afterwards
        bool answered;
    };
    const Case cases[] = {
        {{1}, 1, 1, true},      // set, answered with the value in force
        {{1, 0}, 1, 1, true},   // wrong length: unchanged, still answered
        {{}, 1, 1, true},
        {{0}, 0, 0, false},     // cleared, no need-ack: no answer
        {{7}, 1, 7, true},      // any non-zero value holds the link
    };
    tcp_client_info_t* tc = get_tcp_client_info();
    for (const Case& c : cases) {
        feed(kTcp, net_test::small_frame(0x0B, c.data, 1, c.ctrl));
        EXPECT_EQ(tc->rtsp_enable, c.after);
        const auto a = answers(kTcp);
        ASSERT_EQ(a.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            // The single data byte is the value in force after the request, even when that request
            // was ignored.
            EXPECT_EQ(a[0].data, Bytes{c.after});
        }
    }
    tc->rtsp_enable = 0;
}

// The one-second margin covers a tick of net_monotonic_sec between the feed and the check.
TEST_F(SmallTables, HeartbeatRenewsTheTcp37260ClientAndIsNotAnswered) {
    tcp_sdk_server_info_t* s = get_tcp_sdk_server_info();
    s->last_heartbeat = 0;
    feed(kTcp, net_test::small_frame(0x00, {}, 1, 1));
    EXPECT_GE(s->last_heartbeat, net_monotonic_sec() - 1);
    EXPECT_TRUE(answers(kTcp).empty());
    s->last_heartbeat = 0;
    feed(kUdp, net_test::small_frame(0x00, {}, 1, 1));  // no such row on UDP
    EXPECT_EQ(s->last_heartbeat, 0);
    EXPECT_TRUE(answers(kUdp).empty());
}

// The client's keep-alive renews its link and goes nowhere; its video is refused.
TEST_F(LinkSdkTest, KeepAliveAndVideoFromTheClientStayInTheModule) {
    // 0x80 goes through the client path and only stamps last_active. The 20-byte 0x90 frame prints
    // the refusal and puts nothing on the camera ring or the client ring.
    tcp_server_info_t* s = get_tcp_server_info();
    s->last_active = 0;
    link_sdk_test::feed_client(link_sdk_test::frame(0x80, {1}, 1, 1));
    EXPECT_GE(s->last_active, net_monotonic_sec() - 1);

    ::testing::internal::CaptureStdout();
    link_sdk_test::feed_client(link_sdk_test::frame(0x90, Bytes(20, 1), 2, 1));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QARO FPV privately stream is no longer supported!"), std::string::npos);
    EXPECT_TRUE(link_sdk_test::take_frames(link_sdk_test::kCameraRing).empty());
    EXPECT_TRUE(link_sdk_test::take_frames(link_sdk_test::kClientRing).empty());
}
