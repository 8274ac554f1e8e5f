// The camera link while it is up: frames queued while the camera is away,
// the camera closing the connection, camera frames with nobody to take them.
#include "camera_link_util.h"
#include "link/long_protocol_tcp_client.h"

using namespace net_test;

namespace {

constexpr uint32_t kClientRing = 0;  // towards the TCP 37256 client

class CameraLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_links(); }
    void TearDown() override {
        get_tcp_client_info()->rtsp_enable = 0;
        EXPECT_TRUE(wait_until([] { return !link_up(); }, 3.0));
    }

    static std::vector<Frame> frames_in(const Bytes& bytes) {
        Bytes b = bytes;
        bool bad = false;
        auto f = take_long_frames(b, &bad);
        EXPECT_FALSE(bad);
        return f;
    }

    // Frames the camera sent on towards the TCP 37256 client (none is connected).
    static std::vector<Frame> client_ring_frames(size_t want, double seconds) {
        static Bytes pending;
        return tx_ring_frames(kClientRing, pending, want, seconds);
    }
};

}  // namespace

TEST_F(CameraLink, FramesQueuedWhileTheCameraIsAwayArriveAfterItConnects) {
    FakeCamera camera;  // not listening yet: every connect is refused
    get_tcp_client_info()->rtsp_enable = 1;
    for (uint8_t i = 0; i < 20; ++i) long_tcp_client_send(0, 0x50, &i, 1, 1);
    sleep_s(1.5);
    EXPECT_FALSE(link_up());
    ASSERT_TRUE(camera.listen());
    ASSERT_TRUE(wait_until([&] { return frames_in(camera.bytes(0)).size() >= 20; }, 4.0));
    const auto frames = frames_in(camera.bytes(0));
    ASSERT_EQ(frames.size(), 20u);
    for (uint8_t i = 0; i < 20; ++i) {
        EXPECT_EQ(frames[i].cmd, 0x50);
        EXPECT_EQ(frames[i].data, Bytes{i});
        EXPECT_EQ(frames[i].ctrl, 1);
        if (i > 0) {
            EXPECT_EQ(frames[i].seq, static_cast<uint16_t>(frames[i - 1].seq + 1));
        }
    }
}

// The camera closing the link is noticed at once and the link is built
// again while it is wanted; half a frame from the old connection does not
// spoil the first frame of the new one.
TEST_F(CameraLink, CameraClosingBringsAReconnect) {
    FakeCamera camera;
    ASSERT_TRUE(camera.listen());
    get_tcp_client_info()->rtsp_enable = 1;
    ASSERT_TRUE(wait_until([&] { return camera.accepted() == 1 && link_up(); }, 3.0));
    Bytes half = long_frame(0x71, Bytes(50, 0x11), 1, 0);
    half.resize(25);
    ASSERT_TRUE(camera.send(half));
    sleep_s(0.1);

    camera.drop();
    EXPECT_TRUE(wait_until([] { return !link_up(); }, 0.5));
    const double dropped = now_s();
    ASSERT_TRUE(wait_until([&] { return camera.accepted() == 2; }, 4.0));
    EXPECT_LE(camera.accepted_at(1) - dropped, 3.0);
    ASSERT_TRUE(wait_until(link_up, 0.5));

    ASSERT_TRUE(camera.send(long_frame(0x72, {7, 7}, 2, 0)));
    const auto frames = client_ring_frames(1, 2.0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, 0x72);
    EXPECT_EQ(frames[0].data, (Bytes{7, 7}));
    EXPECT_EQ(frames[0].ctrl, 2);  // passed on as an answer
}

// With the link held up but no TCP 37256 client, the camera's frames queue
// for the next client: whole frames only, and the full ring is reported once.
TEST_F(CameraLink, CameraFramesWithoutAClientQueueWholeFrames) {
    FakeCamera camera;
    ASSERT_TRUE(camera.listen());
    get_tcp_client_info()->rtsp_enable = 1;
    ASSERT_TRUE(wait_until([&] { return camera.accepted() == 1 && link_up(); }, 3.0));
    ::testing::internal::CaptureStdout();
    constexpr int kFrames = 300;  // about 300 KB: more than the ring holds
    for (int i = 0; i < kFrames; ++i) {
        Bytes d(1000, static_cast<uint8_t>(i));
        ASSERT_TRUE(camera.send(long_frame(0x73, d, static_cast<uint16_t>(i + 1), 0)));
    }
    sleep_s(1.0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "[ai_tcp_server_ai_camera_link_write] real_len,len:0"), 1);

    const auto frames = client_ring_frames(kFrames, 1.0);
    EXPECT_GT(frames.size(), 150u);
    EXPECT_LT(frames.size(), static_cast<size_t>(kFrames));
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].data[0], static_cast<uint8_t>(i));

    // Once drained, the ring takes frames again.
    ASSERT_TRUE(camera.send(long_frame(0x74, {1}, 1, 0)));
    const auto later = client_ring_frames(1, 2.0);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].cmd, 0x74);
}
