// The TCP 37256 rows that serve the housekeeping and the encoder, and the
// bridging of the client's other commands to the camera, fed as frames to
// the TCP 37256 parser.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <vector>

#include "link_sdk_test_util.h"
#include "media/oculon/link_sdk/link_action_tcp_server.h"
#include "misc/config_ini/config_ini.h"
#include "misc/custom_misc_func.h"
#include "misc/local/local.h"

using namespace link_sdk_test;

namespace {

std::vector<time_t> clock_sets;

int fake_set_time(const struct timeval* tv) {
    clock_sets.push_back(tv->tv_sec);
    return 0;
}

class TcpServerTable : public LinkSdkTest {
protected:
    void SetUp() override {
        LinkSdkTest::SetUp();
        clock_sets.clear();
        custom_misc_set_time_setter(fake_set_time);
        *get_utc_time_set() = 0;
    }
    void TearDown() override { custom_misc_set_time_setter(nullptr); }
};

Bytes time_answer(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
    return {static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8), mo, d, h, mi, s};
}

// The client's time answer sets the clock once and goes on to the camera
// as an answer; the client gets nothing back.
TEST_F(TcpServerTable, TimeAnswerSetsTheClockAndGoesToTheCamera) {
    const Bytes t = time_answer(2025, 1, 7, 10, 0, 0);
    feed_client(frame(0x91, t, 40, 2));
    EXPECT_EQ(clock_sets, std::vector<time_t>{1736244000});
    EXPECT_EQ(get_utc_time_set()->load(), 1);
    auto cam = take_frames(kCameraRing);
    ASSERT_EQ(cam.size(), 1u);
    EXPECT_EQ(cam[0].cmd, 0x91);
    EXPECT_EQ(cam[0].data, t);
    EXPECT_EQ(cam[0].ctrl, 2);
    EXPECT_EQ(cam[0].seq, 1);
    EXPECT_TRUE(take_frames(kClientRing).empty());

    // Set once: a later answer is passed on but leaves the clock alone.
    feed_client(frame(0x91, time_answer(2030, 6, 1, 0, 0, 0)));
    EXPECT_EQ(clock_sets.size(), 1u);
    EXPECT_EQ(take_frames(kCameraRing).size(), 1u);
}

TEST_F(TcpServerTable, ShortTimeAnswerLeavesTheClockAndTheModuleAsking) {
    const Bytes t = time_answer(2025, 1, 7, 10, 0, 0);
    for (size_t n = 0; n < 7; ++n) {
        feed_client(frame(0x91, Bytes(t.begin(), t.begin() + static_cast<long>(n))));
        EXPECT_TRUE(clock_sets.empty()) << n;
        EXPECT_EQ(get_utc_time_set()->load(), 0) << n;
        EXPECT_EQ(take_frames(kCameraRing).size(), 1u) << n;
    }
}

TEST_F(TcpServerTable, LocaleAnswerIsComposedFromItsBytes) {
    iniparam_init();
    local_info_t* local = get_local();
    std::memcpy(local->GeoCode, "CN", 3);
    std::memcpy(local->AlphaCode, "zh\0\0", 5);

    // Byte 0 is not read; 1 and 2 the region, 3 to 5 the language.
    feed_client(frame(0xF0, {'x', 'u', 's', 'E', 'N', 'G'}));
    EXPECT_STREQ(local->GeoCode, "US");
    EXPECT_STREQ(local->AlphaCode, "eng");
    // Shorter than 6 bytes: nothing changes.
    feed_client(frame(0xF0, {0, 'd', 'e', 'd', 'e'}));
    EXPECT_STREQ(local->GeoCode, "US");
    EXPECT_TRUE(take_frames(kCameraRing).empty());
    EXPECT_TRUE(take_frames(kClientRing).empty());
}

TEST_F(TcpServerTable, EncodeQueryGoesToTheCameraWithNeedAck) {
    feed_client(frame(0x83, {1}, 5, 0));
    feed_client(frame(0x83, {}, 6, 1));
    auto cam = take_frames(kCameraRing);
    ASSERT_EQ(cam.size(), 2u);
    EXPECT_EQ(cam[0].cmd, 0x83);
    EXPECT_EQ(cam[0].ctrl, 1);
    EXPECT_EQ(cam[0].data, Bytes{1});
    EXPECT_EQ(cam[1].ctrl, 1);
    EXPECT_TRUE(cam[1].data.empty());
    EXPECT_TRUE(take_frames(kClientRing).empty());
}

// A client command without a row goes to the camera as a new request with
// the client's need-ack bit, is-ack 0 and the camera link's numbering.
TEST_F(TcpServerTable, OtherClientCommandsGoToTheCamera) {
    feed_client(frame(0x66, {7, 8}, 300, 0));
    feed_client(frame(0x67, {}, 301, 1));
    feed_client(frame(0x68, {9}, 302, 2));
    auto cam = take_frames(kCameraRing);
    ASSERT_EQ(cam.size(), 3u);
    EXPECT_EQ(cam[0].cmd, 0x66);
    EXPECT_EQ(cam[0].ctrl, 0);
    EXPECT_EQ(cam[0].seq, 1);
    EXPECT_EQ(cam[0].data, (Bytes{7, 8}));
    EXPECT_EQ(cam[1].ctrl, 1);
    EXPECT_EQ(cam[1].seq, 2);
    EXPECT_EQ(cam[2].ctrl, 0);
    EXPECT_EQ(cam[2].seq, 3);
}

}  // namespace
