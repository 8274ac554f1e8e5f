// TCP 37260: one client at a time; a heartbeat every 3 s keeps it, and
// without one it is closed about 5 s after the last; a second client waits
// meanwhile and is served once the first has gone.
#include "data_struct/queue_table.h"
#include "net/tcp_sdk_server.h"
#include "net_test_util.h"

using namespace net_test;

TEST(TcpSdkServerHeartbeat, OneClientAtATimeAndHeartbeatTimeOut) {
    queue_table_init();
    ASSERT_EQ(tcp_sdk_server_init(), 0);
    OutputTap out;

    Peer a = tcp_connect(kModuleIp, kExPort);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(wait_until([] { return get_tcp_sdk_server_info()->client_connected == 1; }, 2.0));
    const double start = now_s();

    // The second client connects (the listen backlog takes it) and asks for an echo.
    Peer b = tcp_connect(kModuleIp, kExPort);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.send(small_frame(0xFF, {}, 1, 0)));

    // Heartbeats at 3, 6 and 9 s keep the first client beyond its 5 s limit.
    uint16_t seq = 1;
    double last_heartbeat = start;
    Bytes b_got;
    for (double at : {3.0, 6.0, 9.0}) {
        while (now_s() - start < at) {
            ASSERT_TRUE(b.recv_some(b_got, 0.05));
            EXPECT_TRUE(b_got.empty()) << "second client served while the first is connected";
        }
        ASSERT_TRUE(a.send(small_frame(0x00, {}, seq++, 0)));
        last_heartbeat = now_s();
    }
    EXPECT_EQ(get_tcp_sdk_server_info()->client_connected, 1u);

    // Silence: closed more than 4 s and at most about 5 s after the last heartbeat.
    ASSERT_TRUE(a.wait_closed(7.0));
    const double silent = now_s() - last_heartbeat;
    EXPECT_GT(silent, 4.0);
    EXPECT_LE(silent, 6.0);

    // Now the second client is served: its echo request is answered.
    const auto frames = collect_frames(Proto::SMALL, b_got, [&b](Bytes& got) { b.recv_some(got, 0.02); }, 1, 2.0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, 0xFF);
    EXPECT_TRUE(out.wait_for("client unactive", 1, 5.0));  // the line follows the close
    EXPECT_EQ(count_of(out.text(), "client unactive"), 1);
}
