// The camera link's commands, fed as frames to the camera link's parser;
// what the module does is read back from the rings, the video stream queue,
// the media record, the record of AI calls, the SDK's call log and the RTSP
// server's log lines (the real server restarts).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ai/ai_port.h"
#include "link_sdk_test_util.h"
#include "media/oculon/link_sdk/link_action_tcp_client.h"
#include "media/oculon/link_sdk/link_func_camera.h"
#include "media/oculon/ai_media_video.h"
#include "rtsp/rtsp.h"
#include "ss_mpi_test.h"
#include "ss_mpi_vdec.h"
#include "ss_mpi_venc.h"
#include "ss_mpi_vo.h"

using namespace link_sdk_test;

namespace {

using Calls = std::vector<std::string>;

// {valid, codec, u16 width, u16 height}
Bytes report(uint8_t valid, uint8_t codec, uint16_t w, uint16_t h) {
    return {valid, codec, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
            static_cast<uint8_t>(h >> 8)};
}

// The RTSP server's stop, start and stream lines in captured output, in
// order; the media graph's calls show in the SDK's call log.
Calls rtsp_lines(const std::string& text) {
    Calls out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        for (const char* m : {"Rtsp server stop!", "Rtsp server start!", "RTSP [0] not initializable!", "Type: [96]",
                              "Type: [265]"}) {
            if (line.find(m) != std::string::npos) out.emplace_back(m);
        }
    }
    return out;
}

// A restart that offers no stream, and ones that offer H.264 or H.265.
const Calls kRestartNoStream = {"Rtsp server stop!", "RTSP [0] not initializable!", "Rtsp server start!"};
const Calls kRestartH264 = {"Rtsp server stop!", "Type: [96]", "Rtsp server start!"};
const Calls kRestartH265 = {"Rtsp server stop!", "Type: [265]", "Rtsp server start!"};

// Feeds a camera frame; the RTSP server's lines it caused.
Calls feed_camera_rtsp(const Bytes& f) {
    link_test::StdoutCapture out;
    feed_camera(f);
    return rtsp_lines(out.text());
}

using CameraLink = LinkSdkTest;

// With the media graph of the SDK stand-in up, its calls logged.
class CameraLinkMedia : public LinkSdkTest {
protected:
    void SetUp() override {
        LinkSdkTest::SetUp();
        ss_mpi_test::reset();
        ASSERT_EQ(ai_media_video_init(), 0);
        ss_mpi_test::enable_call_log(true);
        ss_mpi_test::clear_call_log();
    }
    void TearDown() override {
        SS_RtspServerStop();
        ai_media_video_deinit();
        const auto l = ss_mpi_test::leaks();
        EXPECT_EQ(l.vb_blocks_held + l.vb_pools + l.binds + l.module_objects + l.mappings + l.mmz_blocks, 0u);
        ss_mpi_test::reset();
        sample_comm_vdec_set_lowdelay_en(TD_FALSE);
    }

    static void fail(const std::string& call, std::vector<long long> args = {}) {
        ss_mpi_test::fault f;
        f.call = call;
        f.status = OT_MOD_ERR(OT_ID_SYS, OT_ERR_NOT_PERM);
        f.args = std::move(args);
        ss_mpi_test::inject_fault(f);
    }

    static Calls sdk_calls() {
        Calls out = ss_mpi_test::call_log_lines("");
        ss_mpi_test::clear_call_log();
        return out;
    }
};

// The media side of a switch from H.265 to H.264: the decoder bind comes
// off, the decoder channel changes its payload type in place, the encoder is
// made again with the new codec, the decoder bind goes back on. The
// VPSS-to-VENC bind and the HDMI output stay as they are.
const Calls kSwitchTo264 = {
    "ss_mpi_sys_unbind(5,0,0,7,0,0)=0",
    "ss_mpi_vdec_get_chn_attr(0)=0",
    "ss_mpi_vdec_get_chn_param(0)=0",
    "ss_mpi_vdec_stop_recv_stream(0)=0",
    "ss_mpi_vdec_set_chn_attr(0)=0",
    "ss_mpi_vdec_set_chn_param(0)=0",
    "ss_mpi_vdec_start_recv_stream(0)=0",
    "ss_mpi_venc_stop_chn(0)=0",
    "ss_mpi_venc_destroy_chn(0)=0",
    "ss_mpi_venc_create_chn(0)=0",
    "ss_mpi_venc_get_chn_attr(0)=0",
    "ss_mpi_venc_get_rc_param(0)=0",
    "ss_mpi_venc_set_rc_param(0)=0",
    "ss_mpi_venc_start_recv_pic(0,-1)=0",
    "ss_mpi_sys_bind(5,0,0,7,0,0)=0",
};

ot_payload_type decoder_type() {
    ot_vdec_chn_attr a{};
    EXPECT_EQ(ss_mpi_vdec_get_chn_attr(0, &a), TD_SUCCESS);
    return a.type;
}

ot_payload_type encoder_type() {
    ot_venc_chn_attr a{};
    if (ss_mpi_venc_get_chn_attr(0, &a) != TD_SUCCESS) return static_cast<ot_payload_type>(0);
    return a.venc_attr.type;
}

TEST_F(CameraLink, TableRowsInOrder) {
    const uint8_t cmds[] = {0x90, 0x83, 0x93, 0x92, 0x94, 0xA4};
    for (uint8_t c : cmds) EXPECT_NE(get_ai_tcp_client_ai_action_func(0, c), nullptr) << int(c);
    EXPECT_EQ(get_ai_tcp_client_ai_action_func(0, 0x80), nullptr);
    EXPECT_EQ(get_ai_tcp_client_ai_action_func(1, 0x90), nullptr);
}

// First report H.264 1280 x 720: the codec switch in order, then the size
// change (the recorded size starts at 0 x 0), the video request; the second
// report enables "video0"; a third touches nothing in the media graph.
TEST_F(CameraLinkMedia, EncodingReportSwitchesCodecThenEnablesTheStream) {
    const Bytes r = report(1, 1, 1280, 720);
    EXPECT_EQ(feed_camera_rtsp(frame(0x83, r, 9, 2)), kRestartNoStream);
    EXPECT_EQ(SS_RtspServerPort(), 554);
    Calls sdk = sdk_calls();
    const auto bind_back = std::find(sdk.begin(), sdk.end(), "ss_mpi_sys_bind(5,0,0,7,0,0)=0");
    ASSERT_NE(bind_back, sdk.end());
    EXPECT_EQ(Calls(sdk.begin(), bind_back + 1), kSwitchTo264);
    // Then the size change: HDMI output off first, back on last.
    const Calls size_change(bind_back + 1, sdk.end());
    ASSERT_FALSE(size_change.empty());
    EXPECT_EQ(size_change.front(), "ss_mpi_sys_unbind(7,0,0,15,0,0)=0");
    EXPECT_EQ(size_change.back(), "ss_mpi_sys_bind(7,0,0,15,0,0)=0");

    const auto* media = get_ai_media_video_info();
    EXPECT_EQ(media->vdec_attr.type, 96);
    EXPECT_EQ(media->venc_param.payload_type, 96);
    EXPECT_EQ(media->venc_param.pic_size, 5);
    EXPECT_EQ(media->venc_param.rtsp_stream_enable, 0);
    EXPECT_EQ(media->replumb_pending, 0);
    EXPECT_EQ(decoder_type(), OT_PT_H264);
    EXPECT_EQ(encoder_type(), OT_PT_H264);
    EXPECT_EQ(get_ai_info()->stream_width.load(), 1280u);
    EXPECT_EQ(get_ai_info()->stream_height.load(), 720u);
    ot_vo_video_layer_attr layer{};
    ASSERT_EQ(ss_mpi_vo_get_video_layer_attr(0, &layer), TD_SUCCESS);
    EXPECT_EQ(layer.display_rect.x, 320);
    EXPECT_EQ(layer.display_rect.y, 180);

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

    ss_mpi_test::clear_call_log();  // the reads above
    EXPECT_EQ(feed_camera_rtsp(frame(0x83, r, 10, 2)), kRestartH264);
    EXPECT_EQ(SS_RtspServerPort(), 554);
    EXPECT_TRUE(sdk_calls().empty());
    EXPECT_EQ(media->venc_param.rtsp_stream_enable, 1);
    EXPECT_EQ(take_frames(kCameraRing).size(), 1u);
    EXPECT_EQ(take_frames(kClientRing).at(0).seq, 2);

    EXPECT_TRUE(feed_camera_rtsp(frame(0x83, r, 11, 2)).empty());
    EXPECT_TRUE(sdk_calls().empty());
    EXPECT_EQ(take_frames(kCameraRing).size(), 1u);  // the request repeats with every report
}

// A switch back to H.265 runs the same order with the other codec.
TEST_F(CameraLinkMedia, SwitchBackToH265) {
    feed_camera(frame(0x83, report(1, 1, 3840, 2160)));
    sdk_calls();
    feed_camera(frame(0x83, report(1, 2, 3840, 2160)));
    Calls want = kSwitchTo264;
    EXPECT_EQ(sdk_calls(), want);
    EXPECT_EQ(decoder_type(), OT_PT_H265);
    EXPECT_EQ(encoder_type(), OT_PT_H265);
    EXPECT_EQ(get_ai_media_video_info()->vdec_attr.type, 265);
}

// A failed step of the codec switch leaves it pending: the next report runs
// the whole switch again, even though the recorded type may already match,
// and the report after that finds nothing to do.
TEST_F(CameraLinkMedia, FailedSwitchRunsAgainOnTheNextReport) {
    struct Case {
        const char* call;
        std::vector<long long> args;
        int32_t type_after_failure;  // the decoder type in the record
    };
    const Case cases[] = {
        {"ss_mpi_venc_create_chn", {}, 96},
        {"ss_mpi_vdec_set_chn_attr", {}, 265},
        {"ss_mpi_vdec_set_chn_param", {}, 265},
        {"ss_mpi_sys_bind", {5}, 96},
    };
    // 2560 x 1440: no size change mixes in.
    const Bytes to264 = report(1, 1, 2560, 1440);
    const Bytes to265 = report(1, 2, 2560, 1440);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Start from H.265 with the stream enabled.
        feed_camera(frame(0x83, to265));
        feed_camera(frame(0x83, to265));
        ASSERT_EQ(get_ai_media_video_info()->replumb_pending, 0);
        sdk_calls();

        fail(c.call, c.args);
        feed_camera(frame(0x83, to264));
        auto* media = get_ai_media_video_info();
        EXPECT_EQ(media->replumb_pending, 1);
        EXPECT_EQ(media->vdec_attr.type, c.type_after_failure);
        EXPECT_EQ(decoder_type(), c.type_after_failure == 96 ? OT_PT_H264 : OT_PT_H265);
        const Calls failed = sdk_calls();
        // The decoder receives again whatever happened to its switch.
        EXPECT_NE(std::find(failed.begin(), failed.end(), "ss_mpi_vdec_start_recv_stream(0)=0"), failed.end());

        EXPECT_EQ(feed_camera_rtsp(frame(0x83, to264)), kRestartH264);
        EXPECT_EQ(media->replumb_pending, 0);
        EXPECT_EQ(media->vdec_attr.type, 96);
        EXPECT_EQ(decoder_type(), OT_PT_H264);
        EXPECT_EQ(encoder_type(), OT_PT_H264);
        const Calls again = sdk_calls();
        EXPECT_NE(std::find(again.begin(), again.end(), "ss_mpi_sys_bind(5,0,0,7,0,0)=0"), again.end());

        EXPECT_TRUE(feed_camera_rtsp(frame(0x83, to264)).empty());
        EXPECT_TRUE(sdk_calls().empty());
        EXPECT_EQ(ss_mpi_test::leaks().binds, 3u);
    }
}

TEST_F(CameraLinkMedia, LargePictureGetsNoVideoRequest) {
    // H.265 at start: no codec change, the stream is enabled; 3840 x 2160
    // records no size and asks for no video.
    EXPECT_EQ(feed_camera_rtsp(frame(0x83, report(1, 2, 3840, 2160))), kRestartH265);
    EXPECT_TRUE(sdk_calls().empty());
    EXPECT_TRUE(take_frames(kCameraRing).empty());
    EXPECT_EQ(take_frames(kClientRing).size(), 1u);
    EXPECT_EQ(get_ai_info()->stream_width.load(), 0u);

    // A codec change at that size switches but still asks for nothing.
    EXPECT_EQ(feed_camera_rtsp(frame(0x83, report(1, 1, 3840, 2160))), kRestartH264);
    EXPECT_EQ(sdk_calls(), kSwitchTo264);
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
TEST_F(CameraLinkMedia, InvalidOrShortReportIsOnlyPassedOn) {
    const Bytes full = report(1, 1, 1280, 720);
    std::vector<Bytes> cases = {report(0, 1, 1280, 720), report(2, 1, 1280, 720)};
    for (size_t n = 0; n < 6; ++n) cases.emplace_back(full.begin(), full.begin() + static_cast<long>(n));
    for (const Bytes& d : cases) {
        EXPECT_TRUE(feed_camera_rtsp(frame(0x83, d)).empty()) << d.size();
        EXPECT_TRUE(sdk_calls().empty()) << d.size();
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
        uint8_t vdisp;
        uint8_t pseudo;
    };
    const Case cases[] = {
        {0x92, {2}, 2, 9}, {0x93, {1, 7}, 1, 9}, {0xA4, {5}, 9, 5},
        {0x92, {}, 9, 9},  {0x93, {}, 9, 9},     {0xA4, {}, 9, 9},
    };
    ai_info_t* ai = get_ai_info();
    for (const Case& c : cases) {
        ai->vdisp_val = 9;
        ai->pseudo_color = 9;
        feed_camera(frame(c.cmd, c.data));
        EXPECT_EQ(ai->vdisp_val.load(), c.vdisp) << int(c.cmd) << " " << c.data.size();
        EXPECT_EQ(ai->pseudo_color.load(), c.pseudo) << int(c.cmd) << " " << c.data.size();
        EXPECT_TRUE(take_frames(kCameraRing).empty());  // the AI was off: nothing to turn off
        auto cli = take_frames(kClientRing);
        ASSERT_EQ(cli.size(), 1u);
        EXPECT_EQ(cli[0].cmd, c.cmd);
        EXPECT_EQ(cli[0].data, c.data);
    }
    ai->vdisp_val = 0;
    ai->pseudo_color = 0;
}

// A new display mode while the AI runs turns it off before the mode is
// stored: the camera gets the idle target report and the AI's off state,
// the client the end of tracking, then the camera's frame.
TEST_F(CameraLinkMedia, DisplayModeChangeTurnsTheAiOff) {
    ai_info_t* ai = get_ai_info();
    ai->init_done = 1;
    ASSERT_EQ(apt_set_ai_switch(1), 1);
    ASSERT_EQ(ss_mpi_test::leaks().binds, 2u);  // the encoder is fed by the AI
    take_frames(kCameraRing);
    feed_camera(frame(0x92, {2}));
    EXPECT_EQ(ai->ai_switch.load(), 0u);
    EXPECT_EQ(ai->vdisp_val.load(), 2);
    EXPECT_EQ(ss_mpi_test::leaks().binds, 3u);  // the scaler feeds the encoder again
    auto cam = take_frames(kCameraRing);
    ASSERT_EQ(cam.size(), 2u);
    EXPECT_EQ(cam[0].cmd, 0xAB);
    EXPECT_EQ(cam[0].data[9], AI_DETECT_IDLE);
    EXPECT_EQ(cam[1].cmd, 0xA3);
    EXPECT_EQ(cam[1].data, Bytes{0});
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 2u);
    EXPECT_EQ(cli[0].cmd, 0xAC);
    EXPECT_EQ(cli[0].data, Bytes{1});
    EXPECT_EQ(cli[1].cmd, 0x92);
    ai->init_done = 0;
    ai->vdisp_val = 0;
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
