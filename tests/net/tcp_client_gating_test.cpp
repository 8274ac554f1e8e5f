// The camera link exists only while a TCP 37256 client or a TCP 37260
// client is connected or rtsp_enable is set; a UDP peer does not count.
#include "camera_link_util.h"

using namespace net_test;

namespace {

class CameraGating : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_links();
        camera_ = new FakeCamera();
        ASSERT_TRUE(camera_->listen());
    }
    static inline FakeCamera* camera_ = nullptr;
};

}  // namespace

TEST_F(CameraGating, NobodyAndUdpPeerAloneGiveNoCameraConnection) {
    sleep_s(2.5);
    EXPECT_EQ(camera_->accepted(), 0);

    Peer udp = udp_socket();
    ASSERT_TRUE(udp_send(udp, small_frame(0xFF, {}, 1, 0)));
    ASSERT_TRUE(wait_until([] { return get_udp_server_info()->peer_valid == 1; }, 1.0));
    sleep_s(2.5);
    EXPECT_EQ(camera_->accepted(), 0);
    EXPECT_FALSE(link_up());
}

// Each holder alone brings the link up; once it goes the link closes within
// 3 s.
TEST_F(CameraGating, EachHolderBringsTheLinkUpAndItsGoingClosesIt) {
    for (Holder::Kind kind : {Holder::SDK_CLIENT, Holder::EX_CLIENT, Holder::RTSP_ENABLE}) {
        SCOPED_TRACE(Holder::name(kind));
        ASSERT_TRUE(wait_until([] { return !link_up(); }, 3.0));
        const int conn = camera_->accepted();
        Holder holder(kind);
        ASSERT_TRUE(wait_until([&] { return camera_->accepted() == conn + 1; }, 3.0));
        EXPECT_TRUE(wait_until(link_up, 0.5));
        sleep_s(1.5);  // stands while wanted
        EXPECT_TRUE(link_up());
        EXPECT_EQ(camera_->open_count(), 1);

        const double gone = now_s();
        holder.release();
        ASSERT_TRUE(wait_until([&] { return camera_->closed_at(conn) != 0; }, 3.0));
        EXPECT_LE(camera_->closed_at(conn) - gone, 3.0);
        EXPECT_FALSE(link_up());
    }
}
