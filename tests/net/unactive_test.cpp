// TCP 37256: a client that sends no keep-alive is closed after more than 9 s
// and no later than 11 s; other commands do not keep it.
#include "data_struct/queue_table.h"
#include "net/tcp_server.h"
#include "net_test_util.h"

using namespace net_test;

TEST(TcpServerKeepAlive, ClientWithoutKeepAliveIsClosed) {
    queue_table_init();
    ASSERT_EQ(tcp_server_init(), 0);
    OutputTap out;
    // Taken before the connect: the module's own stamp (at the accept) is later.
    const double start = now_s();
    Peer c = tcp_connect(kModuleIp, kSdkPort);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(wait_until([] { return get_tcp_server_info()->client_connected == 1; }, 2.0));
    uint16_t seq = 1;
    bool closed = false;
    while (!closed && now_s() - start < 12.0) {
        c.send(long_frame(0x45, {1}, seq++, 0));  // anything but the keep-alive
        closed = c.wait_closed(2.0);
    }
    const double took = now_s() - start;
    ASSERT_TRUE(closed);
    EXPECT_GT(took, 9.0);
    EXPECT_LE(took, 11.0);
    EXPECT_TRUE(out.wait_for("#### server 0 client unactive", 1, 5.0));  // the line follows the close
    EXPECT_EQ(count_of(out.text(), "#### server 0 client unactive"), 1);
    EXPECT_EQ(get_tcp_server_info()->client_connected, 0u);
    EXPECT_EQ(get_tcp_server_info()->client_fd, TCP_SERVER_NO_CLIENT);
}
