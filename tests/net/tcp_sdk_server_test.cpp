// TCP 37260 with real clients: answers, flow control, peers that vanish.
#include "net/tcp_sdk_server.h"

#include <sys/syscall.h>

#include "data_struct/queue_table.h"
#include "link/small_protocol_hal.h"
#include "net_test_util.h"

using namespace net_test;

namespace {

class TcpSdkServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        queue_table_init();
        ASSERT_EQ(tcp_sdk_server_init(), 0);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return get_tcp_sdk_server_info()->client_connected == 0; }, 3.0));
    }
    static Peer connect_client() {
        Peer p = tcp_connect(kModuleIp, kExPort);
        EXPECT_TRUE(p.ok());
        EXPECT_TRUE(wait_until([] { return get_tcp_sdk_server_info()->client_connected == 1; }, 2.0));
        return p;
    }
};

}  // namespace

TEST_F(TcpSdkServer, BindsTheModuleAddress) {
    tcp_sdk_server_info_t* s = get_tcp_sdk_server_info();
    EXPECT_STREQ(s->ip, kModuleIp);
    EXPECT_EQ(s->port, 37260);
    EXPECT_EQ(s->listening, 1);
    EXPECT_EQ(tcp_sdk_server_init(), -1);
}

TEST_F(TcpSdkServer, EchoIsAnsweredOnTheConnection) {
    Peer c = connect_client();
    ASSERT_TRUE(c.send(small_frame(0xFF, {1, 2, 3}, 7, 0)));
    const auto f = peer_frames(c, Proto::SMALL, 1, 2.0);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].cmd, 0xFF);
    EXPECT_EQ(f[0].ctrl, 2);  // is-ack
    EXPECT_TRUE(f[0].data.empty());
}

// Requests sent faster than the pump takes them are held back by TCP's flow
// control and all answered.
TEST_F(TcpSdkServer, BurstOfRequestsIsAnsweredWhole) {
    constexpr int kRequests = 400;
    Peer c = connect_client();
    Bytes burst;
    for (int i = 0; i < kRequests; ++i) {
        const Bytes f = small_frame(0xFF, Bytes(200, static_cast<uint8_t>(i)), static_cast<uint16_t>(i + 1), 0);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    std::thread sender([&] { c.send(burst); });
    const auto f = peer_frames(c, Proto::SMALL, kRequests, 10.0);
    sender.join();
    EXPECT_EQ(f.size(), static_cast<size_t>(kRequests));
}

TEST_F(TcpSdkServer, ClientThatResetsIsDroppedAndTheNextServed) {
    Peer a = connect_client();
    a.abort();
    // Dropped: not connected and no descriptor (cleared last).
    ASSERT_TRUE(wait_until(
        [] {
            return get_tcp_sdk_server_info()->client_connected == 0 &&
                   get_tcp_sdk_server_info()->client_fd == TCP_SDK_SERVER_NO_CLIENT;
        },
        2.0));
    Peer b = connect_client();
    ASSERT_TRUE(b.send(small_frame(0xFF, {}, 1, 1)));
    EXPECT_EQ(peer_frames(b, Proto::SMALL, 1, 2.0).size(), 1u);
}

// A client sends half a frame and leaves; the next connects at once. What
// the first left in the receive ring is never parsed ahead of the second's
// first frame, however the pump's reads fall.
TEST_F(TcpSdkServer, QuickReconnectAfterAHalfFrameKeepsTheFirstFrame) {
    constexpr int kRounds = 50;
    Bytes half = small_frame(0xFF, Bytes(200, 0x11), 1, 1);
    half.resize(40);
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        {
            Peer a = connect_client();
            ASSERT_TRUE(a.send(half));
        }
        Peer b = tcp_connect(kModuleIp, kExPort);
        ASSERT_TRUE(b.ok());
        ASSERT_TRUE(b.send(small_frame(0xFF, {static_cast<uint8_t>(i)}, 2, 1)));
        const auto f = peer_frames(b, Proto::SMALL, 1, 3.0);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].cmd, 0xFF);
        b.close();
        ASSERT_TRUE(wait_until([] { return get_tcp_sdk_server_info()->client_connected == 0; }, 3.0));
    }
}

// The accept thread blocks in accept with a descriptor number already set
// aside. Once a client has used it and every other number is taken, each
// accept fails at once, client or not: the thread waits between tries
// instead of spinning, logs the failure once per episode, and serves the
// next client once descriptors are free.
TEST_F(TcpSdkServer, AcceptAtTheDescriptorLimitLogsOncePerEpisodeAndRecovers) {
    for (int episode = 0; episode < 2; ++episode) {
        SCOPED_TRACE(episode);
        pid_t acceptor = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                acceptor = find_thread([](pid_t tid) { return thread_state::blocked_in(tid, {SYS_accept4, SYS_accept}); });
                return acceptor != 0;
            },
            5.0));
        const SwitchCount sleeps(acceptor);  // opened while descriptors are still free
        const int fds = open_fds();
        OutputTap tap;
        Peer next(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(next.ok());
        Peer first = connect_client();
        DescriptorsExhausted full;
        ASSERT_EQ(full.error(), EMFILE);
        // The first client's descriptor, once closed, cannot be had again.
        full.lower_to(get_tcp_sdk_server_info()->client_fd);
        first.close();
        ASSERT_TRUE(tap.wait_for("accept:Too many open files", 1, 5.0)) << tap.text();
        const long switches = sleeps.now();
        EXPECT_TRUE(wait_until([&] { return sleeps.now() >= switches + 3; }, 5.0));
        const sockaddr_in a = addr_of(kModuleIp, kExPort);
        ASSERT_EQ(::connect(next.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        full.release();
        EXPECT_TRUE(wait_until([] { return get_tcp_sdk_server_info()->client_connected == 1; }, 3.0));
        ASSERT_TRUE(next.send(small_frame(0xFF, {}, 1, 1)));
        EXPECT_EQ(peer_frames(next, Proto::SMALL, 1, 2.0).size(), 1u);
        const std::string text = tap.close();
        EXPECT_EQ(count_of(text, "accept:"), 1) << text.substr(0, 2000);
        next.close();
        // The server's descriptor of this client is closed before the next
        // episode takes every free number.
        EXPECT_TRUE(wait_until(
            [&] { return get_tcp_sdk_server_info()->client_connected == 0 && open_fds() == fds; }, 3.0));
    }
}
