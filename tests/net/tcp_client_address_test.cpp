// A new camera address takes effect at once, also while the connector is
// trying a camera that never answers. A new address is put in force once it
// is saved, so the parameter file is there.
#include "camera_link_util.h"
#include "misc/config_ini/config_ini.h"
#include "misc/config_ini/ip_config.h"

using namespace net_test;

TEST(CameraAddress, UnreachableCameraDoesNotHoldUpANewAddress) {
    ASSERT_EQ(iniparam_init(), 0);
    start_links();
    FakeCamera camera;
    ASSERT_TRUE(camera.listen());
    ASSERT_TRUE(add_black_hole("192.168.144.77"));
    ASSERT_EQ(SetTcpClientInfo("192.168.144.77", kCameraPort), 0);
    get_tcp_client_info()->rtsp_enable = 1;
    sleep_s(1.5);  // the connector is waiting for the silent address now
    EXPECT_FALSE(link_up());

    const double changed = now_s();
    ASSERT_EQ(SetTcpClientInfo(kCameraIp, kCameraPort), 0);
    ASSERT_TRUE(wait_until([&] { return camera.accepted() == 1; }, 8.0));
    // At most the connect time-out, the pause after a failed attempt and margin.
    EXPECT_LE(camera.accepted_at(0) - changed, CONNECT_TIMEOUT_MS / 1000.0 + 2.0);
    EXPECT_TRUE(wait_until(link_up, 0.5));
    EXPECT_STREQ(get_tcp_client_info()->camera_ip, kCameraIp);
}

TEST(CameraAddress, ChangeWhileConnectedMovesTheLink) {
    ASSERT_EQ(iniparam_init(), 0);
    FakeCamera first(kCameraPort);
    FakeCamera second(kCameraPort + 1);
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(second.listen());
    get_tcp_client_info()->rtsp_enable = 1;
    ASSERT_TRUE(wait_until([&] { return first.open_count() == 1 && link_up(); }, 4.0));

    ASSERT_EQ(SetTcpClientInfo(kCameraIp, kCameraPort + 1), 0);
    ASSERT_TRUE(wait_until([&] { return first.open_count() == 0; }, 1.0));
    ASSERT_TRUE(wait_until([&] { return second.accepted() == 1 && link_up(); }, 3.0));
    EXPECT_EQ(get_tcp_client_info()->camera_port, kCameraPort + 1u);
    get_tcp_client_info()->rtsp_enable = 0;
}
