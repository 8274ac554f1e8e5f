// The camera link's commands, fed as frames to the camera link's parser;
// what the module does is read back from the rings, the video stream queue,
// the media record and the record of media and AI calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_sdk_test_util.h"
#include "media/oculon/link_sdk/link_action_tcp_client.h"
#include "media/oculon/link_sdk/link_func_camera.h"
#include "ss_mpi_test.h"

using namespace link_sdk_test;

namespace {

using Calls = std::vector<std::string>;

// {valid, codec, u16 width, u16 height}
Bytes report(uint8_t valid, uint8_t codec, uint16_t w, uint16_t h) {
    return {valid, codec, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
            static_cast<uint8_t>(h >> 8)};
}

// The encoder stop between the payload switch and the encoder start is the
// real set-up layer: it shows in the SDK's call log, not in this record.
const Calls kSwitchTo264 = {
    "mpp_comm_sys_unbind(5,0,0->7,0,0)", "SS_RtspServerStop()",       "mpp_vdec_set_payload_type(0,96)",
    "mpp_comm_venc_start(0,96)",         "SS_RtspServerStart()",      "mpp_comm_sys_bind(5,0,0->7,0,0)",
};

using CameraLink = LinkSdkTest;

TEST_F(CameraLink, TableRowsInOrder) {
    const uint8_t cmds[] = {0x90, 0x83, 0x93, 0x92, 0x94, 0xA4};
    for (uint8_t c : cmds) EXPECT_NE(get_ai_tcp_client_ai_action_func(0, c), nullptr) << int(c);
    EXPECT_EQ(get_ai_tcp_client_ai_action_func(0, 0x80), nullptr);
    EXPECT_EQ(get_ai_tcp_client_ai_action_func(1, 0x90), nullptr);
}

// First report H.264 1280 x 720: the seven-step codec switch in order, the
// size recorded, video requested; the second report enables "video0"; a
// third touches nothing but the size record and the request.
TEST_F(CameraLink, EncodingReportSwitchesCodecThenEnablesTheStream) {
    const Bytes r = report(1, 1, 1280, 720);
    ss_mpi_test::enable_call_log(true);
    ss_mpi_test::clear_call_log();
    feed_camera(frame(0x83, r, 9, 2));
    const auto venc_calls = ss_mpi_test::call_log_lines("ss_mpi_venc_");
    ss_mpi_test::enable_call_log(false);
    ASSERT_EQ(venc_calls.size(), 2u);
    EXPECT_EQ(venc_calls[0].rfind("ss_mpi_venc_stop_chn(0)", 0), 0u) << venc_calls[0];
    EXPECT_EQ(venc_calls[1].rfind("ss_mpi_venc_destroy_chn(0)", 0), 0u) << venc_calls[1];

    Calls want = kSwitchTo264;
    want.push_back("apt_record_stream_resolution(1280,720)");
    EXPECT_EQ(placeholder_calls_take(), want);
    const auto* media = get_ai_media_video_info();
    EXPECT_EQ(media->vdec_attr.type, 96);
    EXPECT_EQ(media->venc_param.payload_type, 96);
    EXPECT_EQ(media->venc_param.rtsp_stream_enable, 0);

    auto cam = take_frames(kCameraRing);
    ASSERT_EQ(cam.size(), 1u);
    EXPECT_EQ(cam[0].cmd, 0x90);
    EXPECT_EQ(cam[0].data, Bytes{1});
    EXPECT_EQ(cam[0].ctrl, 1);  // need-ack
    EXPECT_EQ(cam[0].seq, 0);   // a video frame request is not numbered

    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0x83);
    EXPECT_EQ(cli[0].data, r);
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].seq, 1);  // the client link's own numbering

    feed_camera(frame(0x83, r, 10, 2));
    EXPECT_EQ(placeholder_calls_take(),
              (Calls{"SS_RtspServerStop()", "SS_RtspServerStart()", "apt_record_stream_resolution(1280,720)"}));
    EXPECT_EQ(media->venc_param.rtsp_stream_enable, 1);
    EXPECT_EQ(take_frames(kCameraRing).size(), 1u);
    EXPECT_EQ(take_frames(kClientRing).at(0).seq, 2);

    feed_camera(frame(0x83, r, 11, 2));
    EXPECT_EQ(placeholder_calls_take(), (Calls{"apt_record_stream_resolution(1280,720)"}));
}

TEST_F(CameraLink, LargePictureGetsNoVideoRequest) {
    // H.265 at start: no codec change, the stream is enabled; 3840 x 2160
    // records no size and asks for no video.
    feed_camera(frame(0x83, report(1, 2, 3840, 2160)));
    EXPECT_EQ(placeholder_calls_take(), (Calls{"SS_RtspServerStop()", "SS_RtspServerStart()"}));
    EXPECT_TRUE(take_frames(kCameraRing).empty());
    EXPECT_EQ(take_frames(kClientRing).size(), 1u);

    // A codec change at that size switches but still asks for nothing.
    feed_camera(frame(0x83, report(1, 1, 3840, 2160)));
    EXPECT_EQ(placeholder_calls_take(), kSwitchTo264);
    EXPECT_TRUE(take_frames(kCameraRing).empty());

    // Bounds: 1920 x 1080 asks, one more in either direction does not.
    struct Case {
        uint16_t w, h;
        bool asks;
    };
    for (Case c : {Case{1920, 1080, true}, Case{1921, 1080, false}, Case{1920, 1081, false}}) {
        feed_camera(frame(0x83, report(1, 1, c.w, c.h)));
        EXPECT_EQ(take_frames(kCameraRing).size(), c.asks ? 1u : 0u) << c.w << "x" << c.h;
    }
}

// An invalid or short report changes nothing and is still passed on.
TEST_F(CameraLink, InvalidOrShortReportIsOnlyPassedOn) {
    const Bytes full = report(1, 1, 1280, 720);
    std::vector<Bytes> cases = {report(0, 1, 1280, 720), report(2, 1, 1280, 720)};
    for (size_t n = 0; n < 6; ++n) cases.emplace_back(full.begin(), full.begin() + static_cast<long>(n));
    for (const Bytes& d : cases) {
        feed_camera(frame(0x83, d));
        EXPECT_TRUE(placeholder_calls_take().empty()) << d.size();
        EXPECT_TRUE(take_frames(kCameraRing).empty()) << d.size();
        auto cli = take_frames(kClientRing);
        ASSERT_EQ(cli.size(), 1u) << d.size();
        EXPECT_EQ(cli[0].data, d);
    }
    EXPECT_EQ(get_ai_media_video_info()->vdec_attr.type, 265);
}

TEST_F(CameraLink, VersionAnswerCarriesTheModuleVersion) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {{4, 3, 2, 1}, {4, 3, 2, 1, 0x00, 0x01, 0x01, 0x88}},
        {{4, 3, 2, 1, 9, 9}, {4, 3, 2, 1, 0x00, 0x01, 0x01, 0x88}},
        {{4, 3}, {4, 3, 0, 0, 0x00, 0x01, 0x01, 0x88}},
        {{}, {0, 0, 0, 0, 0x00, 0x01, 0x01, 0x88}},
    };
    for (const Case& c : cases) {
        feed_camera(frame(0x94, c.in, 3, 2));
        auto cli = take_frames(kClientRing);
        ASSERT_EQ(cli.size(), 1u);
        EXPECT_EQ(cli[0].cmd, 0x94);
        EXPECT_EQ(cli[0].data, c.out);
        EXPECT_EQ(cli[0].ctrl, 2);
    }
}

// Display mode and pseudo colour go to the AI engine, then to the client;
// a frame without data sets nothing but is still passed on.
TEST_F(CameraLink, DisplayModeAndPseudoColour) {
    struct Case {
        uint8_t cmd;
        Bytes data;
        Calls calls;
    };
    const Case cases[] = {
        {0x92, {2}, {"apt_record_vdisp_val(2)"}},
        {0x93, {1, 7}, {"apt_record_vdisp_val(1)"}},
        {0xA4, {5}, {"apt_record_pseudo_color(5)"}},
        {0x92, {}, {}},
        {0x93, {}, {}},
        {0xA4, {}, {}},
    };
    for (const Case& c : cases) {
        feed_camera(frame(c.cmd, c.data));
        EXPECT_EQ(placeholder_calls_take(), c.calls) << int(c.cmd);
        auto cli = take_frames(kClientRing);
        ASSERT_EQ(cli.size(), 1u);
        EXPECT_EQ(cli[0].cmd, c.cmd);
        EXPECT_EQ(cli[0].data, c.data);
    }
}

// Video: the payload after the 6-byte sub-header fills one queue slot; it
// never reaches the client. Shorter frames write nothing.
TEST_F(CameraLink, VideoGoesIntoTheStreamQueueOnly) {
    static uint8_t slot[QUEUE_STREAM_SLOT_SIZE];
    for (size_t n = 0; n < 6; ++n) {
        feed_camera(frame(0x90, Bytes(n, 0x11)));
        EXPECT_EQ(get_queue_stream_length(0), 0u) << n;
    }
    feed_camera(frame(0x90, Bytes(6, 0x11)));  // an empty payload: nothing stored either
    EXPECT_EQ(read_queue_stream(0, slot), 0u);

    // Sub-header A0 A0 ..., then the payload.
    Bytes data(6 + 100000, 0xA0);
    for (size_t i = 6; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    const Bytes payload(data.begin() + 6, data.end());
    feed_camera(frame(0x90, data));
    ASSERT_EQ(get_queue_stream_length(0), 1u);
    ASSERT_EQ(read_queue_stream(0, slot), payload.size());
    EXPECT_EQ(Bytes(slot, slot + payload.size()), payload);
    EXPECT_TRUE(take_frames(kClientRing).empty());
    EXPECT_TRUE(take_frames(kCameraRing).empty());
}

// A camera frame without a row reaches the client as an answer with the
// client link's numbering, whatever the camera's ctrl bits and sequence.
TEST_F(CameraLink, OtherCameraFramesReachTheClientAsAnswers) {
    feed_camera(frame(0x80, {0x01, 0x02}, 500, 2));
    feed_camera(frame(0x77, {}, 501, 1));
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 2u);
    EXPECT_EQ(cli[0].cmd, 0x80);
    EXPECT_EQ(cli[0].data, (Bytes{1, 2}));
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].seq, 1);
    EXPECT_EQ(cli[1].cmd, 0x77);
    EXPECT_EQ(cli[1].ctrl, 2);
    EXPECT_EQ(cli[1].seq, 2);
    EXPECT_TRUE(take_frames(kCameraRing).empty());
}

TEST_F(CameraLink, PeriodicQueries) {
    client_0_camera_sdk_get_record_sta_ontick();
    client_0_camera_sdk_get_encode_param_ontick();
    auto cam = take_frames(kCameraRing);
    ASSERT_EQ(cam.size(), 2u);
    EXPECT_EQ(cam[0].cmd, 0x80);
    EXPECT_EQ(cam[0].data, Bytes{1});
    EXPECT_EQ(cam[0].ctrl, 1);
    EXPECT_EQ(cam[0].seq, 1);
    EXPECT_EQ(cam[1].cmd, 0x83);
    EXPECT_EQ(cam[1].data, Bytes{1});
    EXPECT_EQ(cam[1].ctrl, 1);
    EXPECT_EQ(cam[1].seq, 2);
}

}  // namespace
