// The socket helpers on the sandbox's own network.
#include "net/socket_app.h"

#include <sys/socket.h>

#include <cerrno>

#include "net_test_util.h"

using namespace net_test;

// A server restarted while its last connection lingers in TIME_WAIT binds
// again, so a restart does not leave the link dead.
TEST(SocketApp, ServerBindsAgainWhileAConnectionIsInTimeWait) {
    int listen_fd = -1;
    ASSERT_EQ(tcp_server_create(&listen_fd, kModuleIp, 40001), 1);
    Peer client = tcp_connect(kModuleIp, 40001);
    ASSERT_TRUE(client.ok());
    const int conn = accept_conn(listen_fd, nullptr);
    ASSERT_GE(conn, 0);
    ::close(conn);  // the server side closes first and keeps TIME_WAIT
    ASSERT_TRUE(client.wait_closed(2.0));
    client.close();
    ::close(listen_fd);

    int again = -1;
    EXPECT_EQ(tcp_server_create(&again, kModuleIp, 40001), 1);
    if (again >= 0) ::close(again);
}

// Every failing set-up closes the socket it made.
TEST(SocketApp, FailedSetUpLeavesNoDescriptor) {
    struct Case {
        const char* what;
        std::function<int(int*)> create;
    };
    int busy = -1;
    ASSERT_EQ(tcp_server_create(&busy, kModuleIp, 40002), 1);
    const Case cases[] = {
        {"tcp server on a foreign address", [](int* fd) { return tcp_server_create(fd, "10.9.8.7", 40003); }},
        {"tcp server on a port in use", [](int* fd) { return tcp_server_create(fd, kModuleIp, 40002); }},
        {"udp server on a foreign address", [](int* fd) { return udp_server_create(fd, "10.9.8.7", 40003); }},
        {"tcp client refused", [](int* fd) { return tcp_client_create(fd, kModuleIp, 40004); }},
        {"tcp client to a bad address", [](int* fd) { return tcp_client_create(fd, "not-an-address", 40004); }},
    };
    for (const Case& c : cases) {
        const int before = open_fds();
        int fd = -1;
        EXPECT_EQ(c.create(&fd), -1) << c.what;
        EXPECT_EQ(fd, -1) << c.what;
        EXPECT_EQ(open_fds(), before) << c.what;
    }
    ::close(busy);
}

// A camera that never answers gives up after the connect time-out instead of
// the system's two minutes of retries.
TEST(SocketApp, ConnectToSilentHostGivesUpAfterTimeOut) {
    ASSERT_TRUE(add_black_hole("192.168.144.77"));
    int fd = -1;
    const double start = now_s();
    EXPECT_EQ(tcp_client_create(&fd, "192.168.144.77", 37256), -1);
    const double took = now_s() - start;
    EXPECT_GE(took, CONNECT_TIMEOUT_MS / 1000.0 - 0.2);
    EXPECT_LT(took, CONNECT_TIMEOUT_MS / 1000.0 + 2.0);
}

// A successful connect leaves a blocking socket.
TEST(SocketApp, ConnectedSocketIsBlocking) {
    int listen_fd = -1;
    ASSERT_EQ(tcp_server_create(&listen_fd, kModuleIp, 40005), 1);
    int fd = -1;
    ASSERT_EQ(tcp_client_create(&fd, kModuleIp, 40005), 1);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
    ::close(listen_fd);
}

TEST(SocketApp, ReadnAndWritenMoveWholeCounts) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Bytes big(300000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
    std::thread writer([&] { EXPECT_EQ(writen(sv[0], big.data(), static_cast<int>(big.size())), 300000); });
    Bytes got(big.size());
    EXPECT_EQ(readn(sv[1], got.data(), static_cast<int>(got.size())), 300000);
    writer.join();
    EXPECT_EQ(got, big);

    // At end of file readn returns what it has.
    ASSERT_EQ(writen(sv[0], big.data(), 10), 10);
    ::close(sv[0]);
    EXPECT_EQ(readn(sv[1], got.data(), 100), 10);
    ::close(sv[1]);
}

// Sending to a peer that has gone returns an error; it never raises SIGPIPE
// (whose default action would end this test process).
TEST(SocketApp, SendToVanishedPeerIsAnError) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    const uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(net_send_all(sv[0], b, sizeof b), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(sv[0]);
}
