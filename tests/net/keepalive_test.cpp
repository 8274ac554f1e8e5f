// TCP 37256: a client that sends the keep-alive 0x80 every 8 s stays.
#include "data_struct/queue_table.h"
#include "net/tcp_server.h"
#include "net_test_util.h"

using namespace net_test;

TEST(TcpServerKeepAlive, KeepAliveEveryEightSecondsKeepsTheClient) {
    queue_table_init();
    ASSERT_EQ(tcp_server_init(), 0);
    Peer c = tcp_connect(kModuleIp, kSdkPort);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(wait_until([] { return get_tcp_server_info()->client_connected == 1; }, 2.0));
    const double start = now_s();
    uint16_t seq = 1;
    // Keep-alives at 8 s and 16 s; without the second the client would be
    // gone by 18 s, without the first by 10 s.
    for (double at : {8.0, 16.0}) {
        EXPECT_FALSE(c.wait_closed(at - (now_s() - start))) << "closed before " << at << " s";
        ASSERT_TRUE(c.send(long_frame(0x80, {1}, seq++, 1)));
    }
    EXPECT_FALSE(c.wait_closed(19.0 - (now_s() - start)));
    EXPECT_EQ(get_tcp_server_info()->client_connected, 1u);
}
