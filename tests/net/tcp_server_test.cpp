// TCP 37256 with real clients on the module's address: replacement,
// per-client parser start, flow control of fast uploads, queued answers.
// Frames without a handler are passed to the camera link's transmit ring,
// which these tests read in place of the camera (no connector runs here).
#include "net/tcp_server.h"

#include "data_struct/queue_table.h"
#include "link/long_protocol_tcp_server.h"
#include "net_test_util.h"

using namespace net_test;

namespace {

constexpr uint32_t kCameraRing = 1;

class TcpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        queue_table_init();
        ASSERT_EQ(tcp_server_init(), 0);
    }

    void SetUp() override { drain_camera_ring(); }

    void TearDown() override {
        // The next test starts without a client.
        EXPECT_TRUE(wait_until(no_client, 3.0));
    }

    // Not connected and no descriptor. The descriptor is cleared last: until
    // then a new client may get the old number, and connect_client would not
    // see it arrive.
    static bool no_client() {
        return get_tcp_server_info()->client_connected == 0 &&
               get_tcp_server_info()->client_fd == TCP_SERVER_NO_CLIENT;
    }

    static Peer connect_client() {
        const int before = get_tcp_server_info()->client_fd;
        Peer p = tcp_connect(kModuleIp, kSdkPort);
        EXPECT_TRUE(p.ok());
        EXPECT_TRUE(wait_until(
            [&] { return get_tcp_server_info()->client_connected == 1 && get_tcp_server_info()->client_fd != before; },
            2.0));
        return p;
    }

    // Frames the parse thread passed on towards the camera.
    static std::vector<Frame> camera_frames(size_t want, double seconds) {
        return tx_ring_frames(kCameraRing, pending_, want, seconds);
    }

    static void drain_camera_ring() {
        uint8_t buf[4096];
        while (read_tx_queue(kCameraRing, buf, sizeof buf) > 0) {
        }
        pending_.clear();
    }

    static inline Bytes pending_;
};

}  // namespace

TEST_F(TcpServer, BindsTheModuleAddress) {
    tcp_server_info_t* s = get_tcp_server_info();
    EXPECT_STREQ(s->ip, kModuleIp);
    EXPECT_EQ(s->port, 37256);
    EXPECT_EQ(s->listening, 1);
    EXPECT_EQ(s->client_fd, TCP_SERVER_NO_CLIENT);
    EXPECT_EQ(tcp_server_init(), -1);  // a second start is refused
}

TEST_F(TcpServer, NewClientReplacesTheCurrentOneAtOnce) {
    Peer a = connect_client();
    Peer b = connect_client();
    const double start = now_s();
    EXPECT_TRUE(a.wait_closed(1.0));
    EXPECT_LT(now_s() - start, 1.0);
    EXPECT_EQ(get_tcp_server_info()->client_connected, 1u);

    // What the module sends now reaches the new client.
    const Bytes data = {1, 2, 3};
    long_tcp_server_ack_protocol(0, 0x94, data.data(), 3);
    const auto frames = peer_frames(b, Proto::LONG, 1, 2.0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, 0x94);
    EXPECT_EQ(frames[0].data, data);
}

// Half a frame from the old client does not swallow the new client's first frame.
TEST_F(TcpServer, NewClientStartsWithACleanParser) {
    Peer a = connect_client();
    // A whole frame, then half of the next, in one segment: once the whole
    // one reaches the camera ring and receive ring 0 is empty, the parser
    // holds the half frame.
    Bytes bytes = long_frame(0x40, {7}, 1, 0);
    Bytes half = long_frame(0x41, Bytes(100, 0x11), 2, 1);
    half.resize(30);
    bytes.insert(bytes.end(), half.begin(), half.end());
    ASSERT_TRUE(a.send(bytes));
    const auto first = camera_frames(1, 5.0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].cmd, 0x40);
    ASSERT_TRUE(wait_until([] { return rx_queue_length(0) == 0; }, 5.0));
    Peer b = connect_client();
    ASSERT_TRUE(b.send(long_frame(0x42, Bytes(8, 0x22), 1, 1)));
    const auto frames = camera_frames(1, 5.0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, 0x42);
    EXPECT_EQ(frames[0].data, Bytes(8, 0x22));
    EXPECT_EQ(frames[0].ctrl, 1);  // the client's need-ack bit goes along
}

// A client that sends faster than the parser takes bytes is held back by
// TCP's flow control; no byte is lost.
TEST_F(TcpServer, FastUploadLosesNothing) {
    constexpr int kFrames = 600;
    constexpr size_t kData = 2000;
    Peer c = connect_client();
    std::thread uploader([&] {
        for (int i = 0; i < kFrames; ++i) {
            Bytes d(kData, static_cast<uint8_t>(i));
            d[0] = static_cast<uint8_t>(i >> 8);
            if (!c.send(long_frame(0x43, d, static_cast<uint16_t>(i + 1), 0))) return;
        }
    });
    const auto frames = camera_frames(kFrames, 20.0);
    uploader.join();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(frames[i].cmd, 0x43);
        ASSERT_EQ(frames[i].data.size(), kData);
        EXPECT_EQ(frames[i].data[0], static_cast<uint8_t>(i >> 8)) << i;
        EXPECT_EQ(frames[i].data[1], static_cast<uint8_t>(i)) << i;
    }
}

// What the module queues while no client is connected goes to the next one.
TEST_F(TcpServer, QueuedAnswersGoToTheNextClient) {
    ASSERT_EQ(get_tcp_server_info()->client_connected, 0u);
    for (uint8_t i = 0; i < 5; ++i) long_tcp_server_ack_protocol(0, 0x60, &i, 1);
    Peer c = connect_client();
    const auto frames = peer_frames(c, Proto::LONG, 5, 2.0);
    ASSERT_EQ(frames.size(), 5u);
    for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(frames[i].data, Bytes{i});
}

// A client that vanishes with a reset while the module is sending to it is
// dropped; the module goes on and serves the next client.
TEST_F(TcpServer, ClientResetWhileSendingIsDropped) {
    Peer a = connect_client();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const Bytes d(1500, 0x33);
        while (!stop) {
            long_tcp_server_ack_protocol(0, 0x61, d.data(), static_cast<uint32_t>(d.size()));
            sleep_s(0.0005);
        }
    });
    // The module is sending to this client before it vanishes.
    Bytes got;
    ASSERT_TRUE(wait_until([&] { return a.recv_some(got, 0.02) && got.size() > 10000; }, 5.0));
    a.abort();
    EXPECT_TRUE(wait_until(no_client, 2.0));
    stop = true;
    sender.join();

    Peer b = connect_client();
    ASSERT_TRUE(b.send(long_frame(0x44, {9}, 1, 0)));
    const auto frames = camera_frames(1, 2.0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, 0x44);
}

// A client that arrives while the process has no descriptor left stays in
// the listen queue: the receive thread waits between tries instead of
// spinning on the ever-readable listening socket, logs the failure once per
// episode (each episode again), and takes the client once descriptors are
// free.
TEST_F(TcpServer, AcceptAtTheDescriptorLimitLogsOncePerEpisodeAndRecovers) {
    const pid_t rcv = thread_named("tcp_rcv");
    ASSERT_NE(rcv, 0);
    for (int episode = 0; episode < 2; ++episode) {
        SCOPED_TRACE(episode);
        const SwitchCount sleeps(rcv);  // opened while descriptors are still free
        const int fds = open_fds();
        OutputTap tap;
        Peer client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(client.ok());
        const int before = get_tcp_server_info()->client_fd;
        DescriptorsExhausted full;
        ASSERT_EQ(full.error(), EMFILE);
        const sockaddr_in a = addr_of(kModuleIp, kSdkPort);
        ASSERT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_TRUE(tap.wait_for("accept:Too many open files", 1, 5.0)) << tap.text();
        // The thread has gone to sleep and tried again a few times.
        const long switches = sleeps.now();
        EXPECT_TRUE(wait_until([&] { return sleeps.now() >= switches + 3; }, 5.0));
        full.release();
        EXPECT_TRUE(wait_until(
            [&] { return get_tcp_server_info()->client_connected == 1 && get_tcp_server_info()->client_fd != before; },
            3.0));
        const std::string text = tap.close();
        EXPECT_EQ(count_of(text, "accept:"), 1) << text.substr(0, 2000);
        client.close();
        // The server's descriptor of this client is closed before the next
        // episode takes every free number.
        EXPECT_TRUE(wait_until([&] { return no_client() && open_fds() == fds; }, 3.0));
    }
}

// With nothing to send or parse, "tcp_snd" and "tcp_parse" wait for a
// frame, bytes or a client instead of waking every few milliseconds; a
// frame queued meanwhile still goes out to the next client at once.
TEST_F(TcpServer, IdleThreadsWaitForWork) {
    for (const char* name : {"tcp_snd", "tcp_parse"}) {
        SCOPED_TRACE(name);
        const pid_t tid = thread_named(name);
        ASSERT_NE(tid, 0);
        ASSERT_TRUE(wait_until([&] { return thread_state::blocked_in(tid, {SYS_futex}); }, 5.0));
        const SwitchCount sleeps(tid);
        const long before = sleeps.now();
        // An observation window, not a wait for an event: an idle thread
        // must not wake within it (one that looks every 1 or 2 ms wakes
        // about a hundred times).
        sleep_s(0.3);
        EXPECT_LE(sleeps.now() - before, 2);
    }
    const uint8_t x = 0x42;
    long_tcp_server_send(0, 0x33, &x, 1, 0);
    Peer client = connect_client();
    const auto f = peer_frames(client, Proto::LONG, 1, 3.0);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].cmd, 0x33);
}
