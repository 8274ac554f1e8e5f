// UDP 37260 with real datagram peers: answers go to the sender of the most
// recent datagram; an empty datagram names its sender and forgets nobody.
#include "net/udp_server.h"

#include "data_struct/queue_table.h"
#include "media/oculon/link_sdk/link_action_ex_sdk.h"
#include "net_test_util.h"

using namespace net_test;

namespace {

// True when the module's last sender is p.
bool last_sender_is(const Peer& p) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(p.fd(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
    udp_server_info_t* s = get_udp_server_info();
    std::lock_guard<std::mutex> lock(s->peer_lock);
    return s->peer_valid == 1 && s->peer.sin_port == mine.sin_port;
}

class UdpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        queue_table_init();
        udp_server_init();
    }
};

}  // namespace

TEST_F(UdpServer, BindsTheModuleAddress) {
    udp_server_info_t* s = get_udp_server_info();
    EXPECT_STREQ(s->ip, kModuleIp);
    EXPECT_EQ(s->port, 37260);
    EXPECT_EQ(s->ready, 1u);
}

TEST_F(UdpServer, VersionRequestIsAnsweredToItsSender) {
    Peer a = udp_socket();
    ASSERT_TRUE(udp_send(a, small_frame(0x01, {}, 1, 1)));
    const auto f = peer_frames(a, Proto::SMALL, 1, 2.0);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].cmd, 0x01);
    EXPECT_EQ(f[0].data, (Bytes{0x00, 0x01, 0x01, 0x88}));
    EXPECT_EQ(get_udp_server_info()->peer_valid, 1u);
}

// Whatever the module sends next goes to whoever sent the last datagram,
// also when that datagram was empty.
TEST_F(UdpServer, AnswersGoToTheLatestSender) {
    Peer a = udp_socket();
    Peer b = udp_socket();
    ASSERT_TRUE(udp_send(a, small_frame(0xFF, {}, 1, 0)));
    ASSERT_EQ(peer_frames(a, Proto::SMALL, 1, 2.0).size(), 1u);

    ASSERT_TRUE(udp_send(b, {}));  // empty datagram
    ASSERT_TRUE(wait_until([&] { return last_sender_is(b); }, 5.0));
    const uint8_t x = 0x5A;
    small_protocol_udp_ex_sdk_send(0x30, &x, 1, 0);
    const auto at_b = peer_frames(b, Proto::SMALL, 1, 2.0);
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_b[0].cmd, 0x30);
    EXPECT_TRUE(peer_frames(a, Proto::SMALL, 1, 0.2).empty());

    ASSERT_TRUE(udp_send(a, {}));
    ASSERT_TRUE(wait_until([&] { return last_sender_is(a); }, 5.0));
    small_protocol_udp_ex_sdk_send(0x31, &x, 1, 0);
    const auto at_a = peer_frames(a, Proto::SMALL, 1, 2.0);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].cmd, 0x31);
    EXPECT_TRUE(peer_frames(b, Proto::SMALL, 1, 0.2).empty());
}

// Several frames queued at once leave as one datagram to the peer.
TEST_F(UdpServer, QueuedFramesLeaveTogether) {
    Peer a = udp_socket();
    ASSERT_TRUE(udp_send(a, {}));
    ASSERT_TRUE(wait_until([&] { return last_sender_is(a); }, 5.0));
    for (uint8_t i = 0; i < 3; ++i) small_protocol_udp_ex_sdk_ack(0x40, &i, 1);
    const auto f = peer_frames(a, Proto::SMALL, 3, 2.0);
    ASSERT_EQ(f.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(f[i].data, Bytes{i});
}

// A frame begun by one sender is not completed by another's bytes.
TEST_F(UdpServer, NewSenderStartsWithACleanParser) {
    Peer a = udp_socket();
    Peer b = udp_socket();
    // An echo request, then half a frame, in one datagram: once the echo is
    // answered the parser holds the half frame.
    Bytes bytes = small_frame(0xFF, {}, 1, 0);
    Bytes half = small_frame(0x01, Bytes(20, 0x11), 2, 1);
    half.resize(12);
    bytes.insert(bytes.end(), half.begin(), half.end());
    ASSERT_TRUE(udp_send(a, bytes));
    ASSERT_EQ(peer_frames(a, Proto::SMALL, 1, 5.0).size(), 1u);
    ASSERT_TRUE(udp_send(b, small_frame(0x01, {}, 1, 1)));
    const auto f = peer_frames(b, Proto::SMALL, 1, 2.0);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].cmd, 0x01);
}

// A run of junk that arrives within a second of the last junk line is
// logged once that second has passed, though no byte follows it: the idle
// pump wakes for it.
TEST_F(UdpServer, LateJunkRunIsLoggedWithoutFurtherBytes) {
    OutputTap tap;
    Peer a = udp_socket();
    Bytes bad = small_frame(0x01, {}, 1, 1);
    bad.back() ^= 0xFF;  // CRC mismatch
    ASSERT_TRUE(udp_send(a, bad));
    ASSERT_TRUE(tap.wait_for("junk bytes:", 1, 5.0)) << tap.text();
    ASSERT_TRUE(udp_send(a, bad));
    EXPECT_TRUE(tap.wait_for("junk bytes:", 2, 5.0)) << tap.text();
}
