// The command-port functions the camera link calls: display mode, pseudo
// colour and the stream size, with the media graph of the SDK stand-in up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_port.h"
#include "media/oculon/link_sdk/link_entity_common.h"
#include "net/tcp_sdk_server.h"
#include "net/udp_server.h"
#include "media/oculon/ai_media_video.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "media/oculon/placeholder_calls.h"
#include "misc/local/local.h"
#include "ss_mpi_test.h"

using namespace link_sdk_test;
using link_test::StdoutCapture;

namespace {

using Calls = std::vector<std::string>;

// Rings, media record and the AI state as the camera link tests set them.
class AptTest : public LinkSdkTest {
protected:
    void SetUp() override {
        ss_mpi_test::reset();
        LinkSdkTest::SetUp();
        get_ai_info()->plate_rec = 0;
    }
    void TearDown() override {
        get_ai_info()->ai_switch = 0;
        ss_mpi_test::reset();
    }
};

// Display mode: {AI switch, model before, mode before, mode, model after,
// plate mode after, AI turned off, camera told pseudo colour off}.
TEST_F(AptTest, DisplayModeRules) {
    struct Case {
        uint32_t ai_switch;
        uint8_t model;
        uint8_t vdisp_before;
        uint8_t mode;
        uint8_t model_after;
        int32_t plate_after;
        bool switched_off;
        bool pseudo_off;
    };
    const Case cases[] = {
        {0, 0, 0, 2, 2, 0, false, false},  // picture mode selects the infrared model
        {0, 1, 0, 2, 2, 0, false, false},
        {0, 3, 0, 2, 3, 0, false, false},  // except the user model
        {0, 2, 2, 0, 0, 1, false, false},  // back to normal: the general model
        {0, 1, 2, 0, 1, 1, false, false},
        {0, 3, 2, 0, 3, 1, false, false},
        {0, 0, 0, 1, 0, 1, false, false},  // other modes change no model
        {3, 0, 0, 2, 2, 0, true, false},   // a change turns the AI off
        {3, 2, 2, 2, 2, 0, false, true},   // detection on the infrared model in picture mode
        {3, 0, 2, 2, 2, 0, false, false},  // the model only becomes 2 after the check
        {3, 2, 2, 0, 0, 1, true, false},
    };
    for (const Case& c : cases) {
        ai_info_t* ai = get_ai_info();
        ai->ai_switch = c.ai_switch;
        ai->ai_model_id = c.model;
        ai->vdisp_val = c.vdisp_before;
        ai->plate_rec = 1;
        StdoutCapture out;
        apt_record_vdisp_val(c.mode);
        EXPECT_NE(out.text().find("store vdisp_val:" + std::to_string(c.mode) +
                                  ", change model id:" + std::to_string(c.model_after)),
                  std::string::npos)
            << out.text();
        EXPECT_EQ(ai->vdisp_val.load(), c.mode);
        EXPECT_EQ(ai->ai_model_id.load(), c.model_after) << int(c.model) << "->" << int(c.mode);
        EXPECT_EQ(ai->plate_rec.load(), c.plate_after) << int(c.model) << "->" << int(c.mode);
        EXPECT_EQ(placeholder_calls_take(), c.switched_off ? Calls{"apt_set_ai_switch(0)"} : Calls{});
        auto cam = take_frames(kCameraRing);
        if (c.pseudo_off) {
            ASSERT_EQ(cam.size(), 1u);
            EXPECT_EQ(cam[0].cmd, 0xA5);
            EXPECT_EQ(cam[0].data, Bytes{0});
            EXPECT_TRUE(cam[0].need_ack());
        } else {
            EXPECT_TRUE(cam.empty());
        }
    }
}

TEST_F(AptTest, PseudoColourRefusedOnlyWhileDetectingInfraredInPictureMode) {
    ai_info_t* ai = get_ai_info();
    ai->pseudo_color = 4;
    ai->ai_switch = 3;
    ai->vdisp_val = 2;
    ai->ai_model_id = 2;
    {
        StdoutCapture out;
        EXPECT_EQ(apt_record_pseudo_color(7), 4);
        EXPECT_NE(out.text().find("store pseudo color fail: store[7], orig[4]"), std::string::npos) << out.text();
    }
    EXPECT_EQ(ai->pseudo_color.load(), 4);
    EXPECT_EQ(apt_record_pseudo_color(0), 0);  // turning it off is always taken

    struct State {
        uint32_t ai_switch;
        uint8_t vdisp;
        uint8_t model;
    };
    for (State s : {State{0, 2, 2}, State{3, 0, 2}, State{3, 2, 0}, State{3, 2, 3}}) {
        ai->ai_switch = s.ai_switch;
        ai->vdisp_val = s.vdisp;
        ai->ai_model_id = s.model;
        StdoutCapture out;
        EXPECT_EQ(apt_record_pseudo_color(9), 9);
        EXPECT_EQ(ai->pseudo_color.load(), 9);
        EXPECT_NE(out.text().find("store pseudo_color:9"), std::string::npos);
        ai->pseudo_color = 0;
    }
}

TEST_F(AptTest, AiIsOpenWithEitherSwitchBit) {
    ai_info_t* ai = get_ai_info();
    for (uint32_t bits : {0u, 1u, 2u, 3u}) {
        ai->ai_switch = bits;
        EXPECT_EQ(apt_ai_is_open(), bits != 0 ? 1 : 0) << bits;
    }
}

// A new size restarts the encoder at the size of the width and is recorded;
// the same size again does nothing at all. The first report always runs once,
// since the record starts at 0 x 0.
TEST_F(AptTest, StreamSizeRestartsTheEncoderOnlyWhenItChanges) {
    ASSERT_EQ(ai_media_video_init(), 0);
    ai_media_video_info_t* media = get_ai_media_video_info();
    media->venc_param.payload_type = 96;  // the codec is kept on this path
    ss_mpi_test::enable_call_log(true);

    struct Case {
        uint32_t w, h;
        bool runs;
        int pic_size;
    };
    const Case cases[] = {
        {1920, 1080, true, 6}, {1920, 1080, false, 6}, {1280, 720, true, 5},
        {1280, 1000, true, 5}, {1280, 1000, false, 5}, {640, 360, true, 19},
    };
    for (const Case& c : cases) {
        ss_mpi_test::clear_call_log();
        StdoutCapture out;
        apt_record_stream_resolution(c.w, c.h);
        const auto created = ss_mpi_test::call_log_lines("ss_mpi_venc_create_chn");
        if (c.runs) {
            EXPECT_EQ(created, (Calls{"ss_mpi_venc_create_chn(0)=0"})) << c.w << "x" << c.h;
            EXPECT_NE(out.text().find("store resolution:W[" + std::to_string(c.w) + "]H[" + std::to_string(c.h) + "]"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(ss_mpi_test::call_log().empty()) << c.w << "x" << c.h;
        }
        EXPECT_EQ(get_ai_info()->stream_width.load(), c.w);
        EXPECT_EQ(get_ai_info()->stream_height.load(), c.h);
        EXPECT_EQ(media->venc_param.pic_size, c.pic_size);
        EXPECT_EQ(media->venc_param.payload_type, 96);
        ot_venc_chn_attr attr{};
        ASSERT_EQ(ss_mpi_venc_get_chn_attr(0, &attr), TD_SUCCESS);
        EXPECT_EQ(attr.venc_attr.type, OT_PT_H264);
    }
    ai_media_video_deinit();
    const auto l = ss_mpi_test::leaks();
    EXPECT_EQ(l.vb_blocks_held + l.vb_pools + l.binds + l.module_objects + l.mappings + l.mmz_blocks, 0u);
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

class ReportTest : public AptTest {
protected:
    void SetUp() override {
        AptTest::SetUp();
        reset_route();
    }
    void TearDown() override {
        reset_route();
        AptTest::TearDown();
    }
    static void reset_route() {
        Oculon_server_protocol_mian_info_t* r = get_Oculon_server_protocol_mian_info();
        r->report_udp = 0;
        r->report_tcp = 0;
        r->report_uart = 0;
        r->pending_udp = 0;
        r->pending_tcp = 0;
        r->pending_uart = 0;
        get_udp_server_info()->peer_valid = 0;
        get_tcp_sdk_server_info()->client_connected = 0;
    }
};

// The target report goes to the camera as a request without need-ack, and
// to each small link whose switch is on and that has a peer, as an answer.
TEST_F(ReportTest, TargetReportByTheSwitchBytes) {
    struct Case {
        uint8_t sw_udp, sw_tcp;
        uint32_t udp_peer, tcp_client;
        bool udp, tcp;
    };
    const Case cases[] = {
        {0, 0, 1, 1, false, false}, {1, 0, 1, 1, true, false}, {0, 1, 1, 1, false, true},
        {1, 1, 0, 1, false, true},  {1, 1, 1, 0, true, false}, {2, 2, 1, 1, false, false},
    };
    ai_info_t* ai = get_ai_info();
    {
        std::lock_guard<std::mutex> lock(ai->report_lock);
        ai->detect_info = ai_detect_info_t{0x0102, 0x0304, 1280, 720, 3, AI_DETECT_LOCATED};
    }
    const Bytes expected = {0x02, 0x01, 0x04, 0x03, 0x00, 0x05, 0xD0, 0x02, 3, 0};
    for (const Case& c : cases) {
        Oculon_server_protocol_mian_info_t* r = get_Oculon_server_protocol_mian_info();
        r->report_udp = c.sw_udp;
        r->report_tcp = c.sw_tcp;
        get_udp_server_info()->peer_valid = c.udp_peer;
        get_tcp_sdk_server_info()->client_connected = c.tcp_client;
        apt_send_info_of_ai_detect(&ai->detect_info);
        auto cam = take_frames(kCameraRing);
        ASSERT_EQ(cam.size(), 1u);
        EXPECT_EQ(cam[0].cmd, 0xAB);
        EXPECT_EQ(cam[0].ctrl, 0);
        EXPECT_EQ(cam[0].data, expected);
        for (auto [ring, want] : {std::pair{kUdpRing, c.udp}, std::pair{kTcpSdkRing, c.tcp}}) {
            auto small = take_small_frames(ring);
            if (!want) {
                EXPECT_TRUE(small.empty()) << ring;
                continue;
            }
            ASSERT_EQ(small.size(), 1u) << ring;
            EXPECT_EQ(small[0].cmd, 0x0A);
            EXPECT_EQ(small[0].ctrl, 2);
            EXPECT_EQ(small[0].data, expected);
        }
        EXPECT_TRUE(take_frames(kClientRing).empty());
    }
}

// The late selection answer: 0xAA to the TCP 37256 client, then 0x06 to
// each small link it is owed to, once.
TEST_F(ReportTest, SelectionAnswerPaysWhatIsOwed) {
    Oculon_server_protocol_mian_info_t* r = get_Oculon_server_protocol_mian_info();
    r->pending_udp = 1;
    r->pending_uart = 1;
    r->pending_tcp = 0;
    apt_ack_of_select_ai_target(4);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xAA);
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].data, Bytes{4});
    auto udp = take_small_frames(kUdpRing);
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].cmd, 0x06);
    EXPECT_EQ(udp[0].ctrl, 2);
    EXPECT_EQ(udp[0].data, Bytes{4});
    EXPECT_TRUE(take_small_frames(kTcpSdkRing).empty());
    EXPECT_EQ(r->pending_udp.load(), 0);
    EXPECT_EQ(r->pending_uart.load(), 0);

    r->pending_tcp = 1;
    apt_ack_of_select_ai_target(1);
    EXPECT_EQ(take_frames(kClientRing).size(), 1u);
    EXPECT_TRUE(take_small_frames(kUdpRing).empty());
    auto tcp = take_small_frames(kTcpSdkRing);
    ASSERT_EQ(tcp.size(), 1u);
    EXPECT_EQ(tcp[0].data, Bytes{1});
    EXPECT_EQ(r->pending_tcp.load(), 0);
}

TEST_F(ReportTest, TrackingStateAndAutoFocus) {
    get_ai_info()->ai_threshold = 0.4f;
    apt_send_state_of_ai_track(1);
    EXPECT_FLOAT_EQ(get_ai_info()->ai_threshold.load(), 0.6f);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xAC);
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].data, Bytes{1});

    apt_auto_focus(0x1234, 720);
    auto cam = take_frames(kCameraRing);
    ASSERT_EQ(cam.size(), 1u);
    EXPECT_EQ(cam[0].cmd, 0x97);
    EXPECT_EQ(cam[0].ctrl, 0);
    EXPECT_EQ(cam[0].data, (Bytes{1, 0x34, 0x12, 0xD0, 0x02}));
}

ai_detect_box_t box_of_class(float cls) {
    ai_detect_box_t b{};
    b.cls = cls;
    b.score = 0.9f;
    return b;
}

// Per-class counts on the requested model, only while statistics are on.
TEST_F(ReportTest, ClassStatistics) {
    ai_info_t* ai = get_ai_info();
    ai->ai_model_id = 1;
    ai->model_info[1].label_count = 9;
    std::vector<ai_detect_box_t> boxes(3, box_of_class(1));

    ai->statistics_mode = 0;
    apt_push_datect_obj_statistics(boxes.data(), 3);
    EXPECT_TRUE(take_frames(kClientRing).empty());

    ai->statistics_mode = 1;
    apt_push_datect_obj_statistics(boxes.data(), 3);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xD5);
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].data, (Bytes{1, 1, 9, 0, 3, 0, 0, 0, 0, 0, 0, 0}));

    // Classes outside the labels are not counted; a count wraps at 256.
    boxes.assign(256, box_of_class(0));
    for (float odd : {9.0f, 8.99f, -1.0f, -0.5f, 1e9f, NAN}) boxes.push_back(box_of_class(odd));
    apt_push_datect_obj_statistics(boxes.data(), static_cast<uint32_t>(boxes.size()));
    cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].data, (Bytes{1, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    ai->statistics_mode = 0;
    ai->ai_model_id = 0;
    ai->model_info[1].label_count = 0;
}

// Picture-mode queries follow the switch and the display mode; the region
// code is the locale's, two characters.
TEST_F(AptTest, QueriesOfTrackingPictureModeAndRegion) {
    ai_info_t* ai = get_ai_info();
    const struct {
        uint32_t sw;
        uint8_t vdisp;
        int ir;
    } cases[] = {{0, 2, 0}, {AI_SWITCH_DETECT, 2, 1}, {AI_SWITCH_TRACK, 0, 0}, {AI_SWITCH_DETECT, 1, 0}};
    for (const auto& c : cases) {
        ai->ai_switch = c.sw;
        ai->vdisp_val = c.vdisp;
        EXPECT_EQ(apt_ir_ai_is_open(), c.ir) << c.sw << " " << int{c.vdisp};
    }
    ai->track_state = AI_TRACK_KCF;
    EXPECT_EQ(apt_ai_is_track(), 2);
    ai->track_state = AI_TRACK_IDLE;
    std::memcpy(get_local()->GeoCode, "DE", 3);
    char out[3] = {'x', 'x', 'x'};
    apt_get_cur_local(out);
    EXPECT_EQ(std::string(out, 3), "DEx");
}

// Model choice: {display mode, model before, user model loaded, request,
// model after, plate mode after (plate on before)}.
TEST_F(AptTest, ModelChoiceByDisplayMode) {
    struct Case {
        uint8_t vdisp, before;
        bool user_loaded;
        uint8_t request, after;
        int32_t plate_after;
    };
    const Case cases[] = {
        {0, 0, false, 1, 1, 0}, {0, 1, false, 0, 0, 1}, {0, 0, false, 2, 0, 1}, {0, 0, false, 3, 0, 1},
        {0, 0, true, 3, 3, 0},  {0, 0, false, 4, 0, 1}, {0, 0, false, 255, 0, 1},
        {2, 2, false, 3, 2, 0}, {2, 2, true, 3, 3, 0},  {2, 2, false, 0, 2, 0}, {2, 0, false, 1, 0, 1},
    };
    ai_info_t* ai = get_ai_info();
    td_bool saved[AI_MODEL_NUM];
    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        saved[i] = ai->model_info[i].is_use.load();
        ai->model_info[i].is_use = i <= YOLO_USER ? TD_TRUE : TD_FALSE;
    }
    for (const Case& c : cases) {
        ai->vdisp_val = c.vdisp;
        ai->ai_model_id = c.before;
        ai->model_info[YOLO_USER].npu.loaded = c.user_loaded ? 1 : 0;
        ai->plate_rec = 1;
        ai->track_state = AI_TRACK_IDLE;
        EXPECT_EQ(apt_get_set_ai_model_id(c.request), c.after) << int{c.vdisp} << " " << int{c.request};
        EXPECT_EQ(ai->plate_rec.load(), c.plate_after) << int{c.vdisp} << " " << int{c.request};
    }
    ai->ai_model_id = 0;
    ai->track_state = AI_TRACK_DETECT_LOCK;
    EXPECT_EQ(apt_get_set_ai_model_id(1), 0);
    ai->track_state = AI_TRACK_IDLE;
    ai->model_info[YOLO_USER].npu.loaded = 0;
    for (int i = 0; i < AI_MODEL_NUM; ++i) ai->model_info[i].is_use = saved[i];
    ai->vdisp_val = 0;
}

// Thresholds from 100 to 950 thousandths take effect; others only read.
TEST_F(AptTest, ThresholdRange) {
    ai_info_t* ai = get_ai_info();
    ai->ai_threshold = 0.6f;
    EXPECT_FLOAT_EQ(apt_set_get_ai_threshold(950), 0.95f);
    EXPECT_FLOAT_EQ(apt_set_get_ai_threshold(951), 0.95f);
    EXPECT_FLOAT_EQ(apt_set_get_ai_threshold(99), 0.95f);
    EXPECT_FLOAT_EQ(apt_set_get_ai_threshold(100), 0.1f);
    ai->ai_threshold = 0.6f;
}

}  // namespace
