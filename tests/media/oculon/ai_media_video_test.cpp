// The media graph on the SDK stand-in: start-up and tear-down order from the
// call log, the first failing step, the HDMI placement and the size change,
// the encoder bind with the AI on, and the feeder from the video stream
// queue into the decoder.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "data_struct/queue_stream.h"
#include "link/link_test_util.h"
#include "log/log_pace.h"
#include "output_tap.h"
#include "media/oculon/ai_media_misc.h"
#include "media/oculon/ai_media_video.h"
#include "ss_mpi_test.h"
#include "thread_state.h"
#include "ss_mpi_vdec.h"
#include "ss_mpi_vo.h"

using link_test::StdoutCapture;

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

class MediaGraph : public ::testing::Test {
protected:
    void SetUp() override {
        ss_mpi_test::reset();
        queue_stream_init();
        *get_ai_media_video_info() = ai_media_video_info_t{};
        get_ai_info()->ai_switch = 0;
        ss_mpi_test::enable_call_log(true);
    }
    void TearDown() override {
        // Whatever a test left running goes down the normal way first.
        ai_media_video_deinit();
        get_ai_info()->ai_switch = 0;
        sample_comm_vdec_set_lowdelay_en(TD_FALSE);
        ss_mpi_test::reset();
    }

    static void fail(const std::string& call, td_s32 status, std::vector<long long> args = {}, int times = 1) {
        ss_mpi_test::fault f;
        f.call = call;
        f.status = status;
        f.args = std::move(args);
        f.times = times;
        ss_mpi_test::inject_fault(f);
    }

    // The log lines of the calls whose names hold one of the words.
    static Lines calls_with(std::initializer_list<const char*> words) {
        Lines out;
        for (const auto& l : ss_mpi_test::call_log_lines("")) {
            for (const char* w : words) {
                if (l.find(w) != std::string::npos) {
                    out.push_back(l);
                    break;
                }
            }
        }
        return out;
    }

    static size_t held_total() {
        const auto l = ss_mpi_test::leaks();
        return l.vb_blocks_held + l.vb_pools + l.mmz_blocks + l.mappings + l.binds + l.module_objects;
    }

    static bool logged(const std::string& line) {
        const Lines all = ss_mpi_test::call_log_lines("");
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

// The record's values before start-up; the accessor always gives the same
// record.
TEST_F(MediaGraph, RecordBeforeStartUp) {
    const ai_media_video_info_t* m = get_ai_media_video_info();
    EXPECT_EQ(m, get_ai_media_video_info());
    EXPECT_EQ(m->vpss_grp, 0);
    EXPECT_EQ(std::vector<td_bool>(m->vpss_chn_enable, m->vpss_chn_enable + 4),
              (std::vector<td_bool>{1, 0, 0, 0}));
    EXPECT_EQ(m->vpss_chn_size[0].width, 1920u);
    EXPECT_EQ(m->vpss_chn_size[0].height, 1080u);
    EXPECT_EQ(m->vpss_chn_size[3].width, 0u);
    auto words = [](const mpp_bind_t& b) {
        return std::vector<int32_t>{b.src.mod_id, b.src.dev_id, b.src.chn_id, b.dst.mod_id, b.dst.dev_id, b.dst.chn_id};
    };
    EXPECT_EQ(words(m->venc_bind), (std::vector<int32_t>{7, 0, 0, 8, 0, 0}));
    EXPECT_EQ(words(m->vdec_bind), (std::vector<int32_t>{5, 0, 0, 7, 0, 0}));
    EXPECT_EQ(words(m->vo_bind), (std::vector<int32_t>{7, 0, 0, 15, 0, 0}));
    EXPECT_EQ(m->vdec_chn, 0);
    EXPECT_EQ(m->stream_queue_id, 0u);
    EXPECT_EQ(m->vdec_attr.type, OT_PT_H265);
    EXPECT_EQ(m->vdec_attr.mode, OT_VDEC_SEND_MODE_STREAM);
    EXPECT_EQ(m->vdec_attr.width, 1920u);
    EXPECT_EQ(m->vdec_attr.height, 1080u);
    EXPECT_EQ(m->vdec_attr.frame_buf_cnt, 0u);
    const rtsp_venc_param_t& v = m->venc_param;
    EXPECT_EQ(std::vector<int32_t>({v.frame_rate, v.frame_rate_ctrl, v.stats_time, v.gop, v.width, v.height,
                                    v.pic_size, v.profile, v.codec_attr, v.gop_attr.mode, v.gop_attr.words[0],
                                    v.gop_attr.words[1], v.gop_attr.words[2], v.payload_type, v.rc_mode,
                                    v.bit_rate, v.rtsp_stream_enable}),
              std::vector<int32_t>({30, 0, 1, 30, 0, 0, 6, 0, 0, 0, 2, 0, 0, 265, 0, 1536, 0}));
    EXPECT_EQ(m->vdec_send.thread_ctrl, 0);
    EXPECT_EQ(m->vdec_send_started, 0);
    EXPECT_EQ(m->replumb_pending, 0);
}

const Lines kStartUp = {
    // media system and pools
    "ss_mpi_sys_exit()=0", "ss_mpi_vb_exit()=0", "ss_mpi_vb_set_conf(256)=0", "ss_mpi_vb_set_supplement_conf(16)=0",
    "ss_mpi_vb_init()=0", "ss_mpi_sys_init()=0", "ss_mpi_sys_set_vi_vpss_mode(0)=0", "ss_mpi_sys_set_vi_video_mode(0)=0",
    "ss_mpi_vb_exit_mod_common_pool(4)=0", "ss_mpi_vb_set_mod_pool_cfg(4,2)=0", "ss_mpi_vb_init_mod_common_pool(4)=0",
    // scaler
    "ss_mpi_vpss_create_grp(0)=0", "ss_mpi_vpss_start_grp(0)=0", "ss_mpi_vpss_set_chn_attr(0,0)=0",
    "ss_mpi_vpss_enable_chn(0,0)=0", "ss_mpi_vpss_get_low_delay_attr(0,0)=0", "ss_mpi_vpss_set_low_delay_attr(0,0)=0",
    // encoder module, streaming encoder, its scaler size and bind
    "ss_mpi_venc_get_mod_param(3)=0", "ss_mpi_venc_set_mod_param(3)=0", "ss_mpi_venc_get_mod_param(2)=0",
    "ss_mpi_venc_set_mod_param(2)=0", "ss_mpi_venc_create_chn(0)=0", "ss_mpi_venc_get_chn_attr(0)=0",
    "ss_mpi_venc_get_rc_param(0)=0", "ss_mpi_venc_set_rc_param(0)=0", "ss_mpi_venc_start_recv_pic(0,-1)=0",
    "ss_mpi_vpss_get_chn_attr(0,0)=0", "ss_mpi_vpss_set_chn_attr(0,0)=0", "ss_mpi_sys_bind(7,0,0,8,0,0)=0",
    // decoder and its bind
    "ss_mpi_vdec_get_mod_param()=0", "ss_mpi_vdec_set_mod_param(1)=0", "ss_mpi_vdec_create_chn(0)=0",
    "ss_mpi_vdec_get_chn_param(0)=0", "ss_mpi_vdec_set_chn_param(0)=0", "ss_mpi_vdec_get_low_delay_attr(0)=0",
    "ss_mpi_vdec_set_low_delay_attr(0)=0", "ss_mpi_vdec_set_display_mode(0,0)=0", "ss_mpi_vdec_start_recv_stream(0)=0",
    "ss_mpi_vdec_get_chn_attr(0)=0",  // its stream buffer bounds the stream queue's frames
    "ss_mpi_sys_bind(5,0,0,7,0,0)=0",
    // HDMI output and its bind
    "ss_mpi_vo_set_pub_attr(0,23)=0", "ss_mpi_vo_enable(0)=0", "ss_mpi_vo_set_video_layer_attr(0)=0",
    "ss_mpi_vo_enable_video_layer(0)=0", "ss_mpi_vo_get_video_layer_attr(0)=0", "ss_mpi_vo_set_chn_attr(0,0)=0",
    "ss_mpi_vo_enable_chn(0,0)=0", "ss_mpi_hdmi_init()=0", "ss_mpi_hdmi_open(0)=0", "ss_mpi_hdmi_get_attr(0)=0",
    "ss_mpi_hdmi_set_attr(0,0)=0", "ss_mpi_hdmi_start(0)=0", "ss_mpi_sys_bind(7,0,0,15,0,0)=0",
};

const Lines kTearDown = {
    // HDMI output
    "ss_mpi_sys_unbind(7,0,0,15,0,0)=0", "ss_mpi_hdmi_stop(0)=0", "ss_mpi_hdmi_close(0)=0", "ss_mpi_hdmi_deinit()=0",
    "ss_mpi_vo_disable_chn(0,0)=0", "ss_mpi_vo_disable_video_layer(0)=0", "ss_mpi_vo_disable(0)=0",
    // feeder (no SDK call), decoder bind, decoder
    "ss_mpi_sys_unbind(5,0,0,7,0,0)=0", "ss_mpi_vdec_stop_recv_stream(0)=0", "ss_mpi_vdec_destroy_chn(0)=0",
    // streaming encoder
    "ss_mpi_sys_unbind(7,0,0,8,0,0)=0", "ss_mpi_venc_stop_chn(0)=0", "ss_mpi_venc_destroy_chn(0)=0",
    // scaler
    "ss_mpi_vpss_disable_chn(0,0)=0", "ss_mpi_vpss_stop_grp(0)=0", "ss_mpi_vpss_destroy_grp(0)=0",
    // media system
    "ss_mpi_sys_exit()=0", "ss_mpi_vb_exit_mod_common_pool(4)=0", "ss_mpi_vb_exit()=0",
};

TEST_F(MediaGraph, StartUpOrderAndSettings) {
    StdoutCapture out;
    ASSERT_EQ(ai_media_video_init(), 0);
    const std::string text = out.text();
    EXPECT_EQ(ss_mpi_test::call_log_lines(""), kStartUp);
    EXPECT_NE(text.find("vb_size [0]:64*3110400"), std::string::npos);
    EXPECT_NE(text.find("min_buf_size:3110400,2"), std::string::npos);
    EXPECT_NE(text.find("HDMI display [#0 #0, 1920 x 1080] -> [1920 x 1080]"), std::string::npos);
    EXPECT_NE(text.find("media_video_init finish!"), std::string::npos);
    EXPECT_EQ(ss_mpi_test::leaks().binds, 3u);

    const ai_media_video_info_t* m = get_ai_media_video_info();
    EXPECT_EQ(m->venc_param.width, 1920);
    EXPECT_EQ(m->venc_param.height, 1080);
    EXPECT_EQ(m->venc_param.stats_time, 1);
    EXPECT_EQ(m->vdec_attr.mode, OT_VDEC_SEND_MODE_COMPAT);
    EXPECT_EQ(m->vdec_attr.frame_buf_cnt, 5u);
    EXPECT_EQ(m->vdec_attr.display_frame_num, 2u);
    EXPECT_EQ(m->vdec_attr.sample_vdec_video.dec_mode, OT_VIDEO_DEC_MODE_IP);
    EXPECT_EQ(m->vdec_attr.sample_vdec_video.ref_frame_num, 2u);
    EXPECT_EQ(m->vdec_send.min_buf_size, 3110400);
    EXPECT_EQ(m->vdec_send.interval_us, 1000);
    EXPECT_EQ(m->vdec_send.milli_sec, 20);
    EXPECT_EQ(m->vdec_send.rate, 30u);

    // The encoder runs CBR 1536 kbit/s at 30 frames per second, GOP 30.
    ot_venc_chn_attr venc{};
    ASSERT_EQ(ss_mpi_venc_get_chn_attr(0, &venc), TD_SUCCESS);
    EXPECT_EQ(venc.venc_attr.type, OT_PT_H265);
    EXPECT_EQ(venc.venc_attr.buf_size, 1555200u);
    EXPECT_EQ(venc.rc_attr.rc_mode, OT_VENC_RC_MODE_H265_CBR);
    const ot_venc_h265_cbr& cbr = venc.rc_attr.h265_cbr;
    EXPECT_EQ(std::vector<td_u32>({cbr.gop, cbr.stats_time, cbr.src_frame_rate, cbr.dst_frame_rate, cbr.bit_rate}),
              std::vector<td_u32>({30, 1, 30, 30, 1536}));
    ot_venc_mod_param mod{};
    mod.mod_type = OT_VENC_MOD_H264;
    ASSERT_EQ(ss_mpi_venc_get_mod_param(&mod), TD_SUCCESS);
    EXPECT_EQ(mod.h264_mod_param.one_stream_buf, 1u);
    EXPECT_EQ(mod.h264_mod_param.mini_buf_mode, 0u);

    // Low delay: 300 lines on the scaler channel, 16 on the decoder.
    ot_low_delay_info ld{};
    ASSERT_EQ(ss_mpi_vpss_get_low_delay_attr(0, 0, &ld), TD_SUCCESS);
    EXPECT_EQ(ld.enable, TD_TRUE);
    EXPECT_EQ(ld.line_cnt, 300u);
    ASSERT_EQ(ss_mpi_vdec_get_low_delay_attr(0, &ld), TD_SUCCESS);
    EXPECT_EQ(ld.enable, TD_TRUE);
    EXPECT_EQ(ld.line_cnt, 16u);
    ot_vdec_chn_param vp{};
    ASSERT_EQ(ss_mpi_vdec_get_chn_param(0, &vp), TD_SUCCESS);
    EXPECT_EQ(vp.video_param.out_order, OT_VIDEO_OUT_ORDER_DEC);
    EXPECT_EQ(vp.video_param.low_delay_en, TD_TRUE);
    EXPECT_EQ(vp.display_frame_num, 2u);
    ot_vpss_chn_attr chn{};
    ASSERT_EQ(ss_mpi_vpss_get_chn_attr(0, 0, &chn), TD_SUCCESS);
    EXPECT_EQ(chn.depth, 1u);
    EXPECT_EQ(chn.compress_mode, OT_COMPRESS_MODE_NONE);
}

// Every step runs, in order, and every block, pool, bind and object is back.
TEST_F(MediaGraph, TearDownOrderLeavesNothing) {
    ASSERT_EQ(ai_media_video_init(), 0);
    ss_mpi_test::clear_call_log();
    ai_media_video_deinit();
    EXPECT_EQ(ss_mpi_test::call_log_lines(""), kTearDown);
    EXPECT_EQ(held_total(), 0u);
    EXPECT_EQ(get_ai_media_video_info()->vdec_send_started, 0);
    EXPECT_NE(get_ai_media_video_info()->vdec_send.thread_ctrl, 0);
}

// A step of the tear-down that fails does not keep the later ones from
// running, and the graph still comes down completely.
TEST_F(MediaGraph, TearDownGoesOnPastFailures) {
    ASSERT_EQ(ai_media_video_init(), 0);
    fail("ss_mpi_vo_disable_chn", OT_MOD_ERR(OT_ID_VO, OT_ERR_NOT_PERM));
    fail("ss_mpi_vdec_stop_recv_stream", OT_ERR_VDEC_NOT_PERM);
    fail("ss_mpi_venc_stop_chn", OT_ERR_VENC_NOT_PERM);
    ss_mpi_test::clear_call_log();
    ai_media_video_deinit();
    const Lines later = calls_with({"vpss_destroy_grp", "sys_exit", "vb_exit()"});
    EXPECT_EQ(later, (Lines{"ss_mpi_vpss_destroy_grp(0)=0", "ss_mpi_sys_exit()=0", "ss_mpi_vb_exit()=0"}));
    EXPECT_EQ(held_total(), 0u);
}

// The first failing step ends the start-up with its message: the later
// steps do not run and nothing that runs is stopped. The tear-down then
// takes down whatever stands.
TEST_F(MediaGraph, FirstFailingStepEndsTheStartUp) {
    struct Case {
        const char* call;
        std::vector<long long> args;
        const char* message;
        const char* next_step;  // first call of the step after the failing one
        size_t binds;           // binds standing afterwards
        int feeder;             // whether the feeder runs
    };
    const Case cases[] = {
        {"ss_mpi_vb_init", {}, "media_video_sys_init fail !", "ss_mpi_vpss_create_grp", 0, 0},
        {"ss_mpi_sys_set_vi_video_mode", {}, "media_video_sys_init fail !", "ss_mpi_vpss_create_grp", 0, 0},
        {"ss_mpi_vb_init_mod_common_pool", {}, "media_video_sys_init fail !", "ss_mpi_vpss_create_grp", 0, 0},
        {"ss_mpi_vpss_enable_chn", {}, "media_video_vpss_start fail !", "ss_mpi_venc_get_mod_param", 0, 0},
        {"ss_mpi_venc_set_mod_param", {2}, "mpp_comm_config_venc fail !", "ss_mpi_venc_create_chn", 0, 0},
        {"ss_mpi_venc_create_chn", {}, "media_video_rtsp_venc_start fail !", "ss_mpi_vdec_get_mod_param", 0, 0},
        {"ss_mpi_sys_bind", {7, 0, 0, 8}, "media_video_rtsp_venc_start fail !", "ss_mpi_vdec_get_mod_param", 0, 0},
        {"ss_mpi_vdec_start_recv_stream", {}, "ai_media_video_ai_vdec_start fail !", "ss_mpi_vo_set_pub_attr", 1, 0},
        {"ss_mpi_sys_bind", {5}, "ai_media_video_ai_vdec_start fail !", "ss_mpi_vo_set_pub_attr", 1, 0},
        {"ss_mpi_vo_enable_video_layer", {}, "mpp_start_vo fail !", "ss_mpi_sys_bind(7,0,0,15", 2, 1},
        {"ss_mpi_sys_bind", {7, 0, 0, 15}, "mpp_start_vo fail !", "no later step", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ss_mpi_test::reset();
        ss_mpi_test::enable_call_log(true);
        *get_ai_media_video_info() = ai_media_video_info_t{};
        fail(c.call, OT_MOD_ERR(OT_ID_SYS, OT_ERR_NOT_PERM), c.args);
        StdoutCapture out;
        EXPECT_EQ(ai_media_video_init(), -1);
        EXPECT_NE(out.text().find(c.message), std::string::npos) << out.text();
        EXPECT_EQ(out.text().find("media_video_init finish!"), std::string::npos);
        EXPECT_TRUE(calls_with({c.next_step}).empty());
        EXPECT_TRUE(calls_with({"ss_mpi_sys_exit()", "unbind", "venc_destroy", "vdec_destroy"}).size() <= 1u)
            << "only the media system's own clean start may exit";
        EXPECT_EQ(ss_mpi_test::leaks().binds, c.binds);
        EXPECT_EQ(get_ai_media_video_info()->vdec_send_started, c.feeder);
        ai_media_video_deinit();
        EXPECT_EQ(held_total(), 0u);
    }
}

// A decoder that cannot start leaves the media system, the scaler and the
// encoder running, but no feeder and no HDMI output.
TEST_F(MediaGraph, DecoderStartFailureLeavesTheEncoderBranchUp) {
    fail("ss_mpi_vdec_create_chn", OT_ERR_VDEC_NOT_PERM);
    StdoutCapture out;
    EXPECT_EQ(ai_media_video_init(), -1);
    EXPECT_NE(out.text().find("[SYS-ERROR]"), std::string::npos);
    EXPECT_NE(out.text().find("ai_media_video_ai_vdec_start fail !"), std::string::npos);
    EXPECT_NE(out.text().find("mpp_vdec_start failed. ret: 0xa005800d !"), std::string::npos);
    ot_vpss_grp_attr grp{};
    EXPECT_EQ(ss_mpi_vpss_get_grp_attr(0, &grp), TD_SUCCESS);
    ot_venc_chn_attr venc{};
    EXPECT_EQ(ss_mpi_venc_get_chn_attr(0, &venc), TD_SUCCESS);
    EXPECT_TRUE(calls_with({"ss_mpi_vo_", "ss_mpi_hdmi_"}).empty());
    EXPECT_TRUE(calls_with({"ss_mpi_vdec_send_stream"}).empty());
    EXPECT_EQ(get_ai_media_video_info()->vdec_send_started, 0);
    EXPECT_EQ(ss_mpi_test::leaks().binds, 1u);  // VPSS to VENC only
}

// The HDMI picture is centred for the encoder size, which follows the
// camera's width only.
TEST_F(MediaGraph, SizeChangeFollowsTheWidthAndCentresTheHdmiPicture) {
    ASSERT_EQ(ai_media_video_init(), 0);
    struct Case {
        uint16_t w, h;
        td_u32 out_w, out_h;
        td_s32 x, y;
    };
    const Case cases[] = {
        {1280, 720, 1280, 720, 320, 180}, {640, 480, 640, 512, 640, 284},  {640, 1080, 640, 512, 640, 284},
        {1920, 1080, 1920, 1080, 0, 0},   {1024, 768, 1920, 1080, 0, 0},   {800, 600, 1920, 1080, 0, 0},
        {1280, 1080, 1280, 720, 320, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ai_set_rtsp_venc_encode_param({1, 0, c.w, c.h});
        ot_vo_video_layer_attr layer{};
        ASSERT_EQ(ss_mpi_vo_get_video_layer_attr(0, &layer), TD_SUCCESS);
        EXPECT_EQ(layer.display_rect.x, c.x);
        EXPECT_EQ(layer.display_rect.y, c.y);
        EXPECT_EQ(layer.display_rect.width, c.out_w);
        EXPECT_EQ(layer.display_rect.height, c.out_h);
        EXPECT_EQ(layer.img_size.width, c.out_w);
        EXPECT_EQ(layer.img_size.height, c.out_h);
        ot_vpss_chn_attr chn{};
        ASSERT_EQ(ss_mpi_vpss_get_chn_attr(0, 0, &chn), TD_SUCCESS);
        EXPECT_EQ(chn.width, c.out_w);
        EXPECT_EQ(chn.height, c.out_h);
        ot_venc_chn_attr venc{};
        ASSERT_EQ(ss_mpi_venc_get_chn_attr(0, &venc), TD_SUCCESS);
        EXPECT_EQ(venc.venc_attr.pic_width, c.out_w);
        EXPECT_EQ(venc.venc_attr.pic_height, c.out_h);
        EXPECT_EQ(venc.venc_attr.type, OT_PT_H265);
        EXPECT_EQ(ss_mpi_test::leaks().binds, 3u);
    }
}

TEST_F(MediaGraph, SizeChangeOrder) {
    ASSERT_EQ(ai_media_video_init(), 0);
    ss_mpi_test::clear_call_log();
    ai_set_rtsp_venc_encode_param({1, 0, 1280, 720});
    EXPECT_EQ(calls_with({"bind", "vo_enable(", "vo_disable(", "venc_create", "venc_destroy", "vpss_set_chn_attr"}),
              (Lines{"ss_mpi_sys_unbind(7,0,0,15,0,0)=0", "ss_mpi_vo_disable(0)=0", "ss_mpi_sys_unbind(7,0,0,8,0,0)=0",
                     "ss_mpi_venc_destroy_chn(0)=0", "ss_mpi_venc_create_chn(0)=0", "ss_mpi_vpss_set_chn_attr(0,0)=0",
                     "ss_mpi_sys_bind(7,0,0,8,0,0)=0", "ss_mpi_vo_enable(0)=0", "ss_mpi_sys_bind(7,0,0,15,0,0)=0"}));
    // The decoder and its bind are not touched.
    EXPECT_TRUE(calls_with({"vdec"}).empty());
}

TEST_F(MediaGraph, SizeChangeRequestFields) {
    ASSERT_EQ(ai_media_video_init(), 0);
    ai_media_video_info_t* m = get_ai_media_video_info();

    // update 0 does nothing at all, not even the HDMI stop.
    ss_mpi_test::clear_call_log();
    ai_set_rtsp_venc_encode_param({0, 1, 640, 512});
    ai_set_rtsp_venc_encode_param({2, 1, 640, 512});
    EXPECT_TRUE(ss_mpi_test::call_log().empty());
    EXPECT_EQ(m->venc_param.pic_size, PIC_1080P);

    struct Case {
        uint8_t codec;
        int32_t payload;
    };
    for (Case c : {Case{1, 96}, Case{7, 96}, Case{2, 265}, Case{0, 265}}) {
        ai_set_rtsp_venc_encode_param({1, c.codec, 1920, 1080});
        EXPECT_EQ(m->venc_param.payload_type, c.payload) << int(c.codec);
        ot_venc_chn_attr venc{};
        ASSERT_EQ(ss_mpi_venc_get_chn_attr(0, &venc), TD_SUCCESS);
        EXPECT_EQ(static_cast<int32_t>(venc.venc_attr.type), c.payload);
    }
}

// A failing step of the size change is logged and the change goes on: the
// HDMI output comes back even without an encoder.
TEST_F(MediaGraph, SizeChangeGoesOnPastFailures) {
    ASSERT_EQ(ai_media_video_init(), 0);
    fail("ss_mpi_venc_create_chn", OT_ERR_VENC_NOT_PERM);
    ss_mpi_test::clear_call_log();
    StdoutCapture out;
    ai_set_rtsp_venc_encode_param({1, 0, 1280, 720});
    EXPECT_NE(out.text().find("media_video_rtsp_venc_start!"), std::string::npos);
    EXPECT_TRUE(logged("ss_mpi_sys_bind(7,0,0,15,0,0)=0"));
    ot_venc_chn_attr venc{};
    EXPECT_NE(ss_mpi_venc_get_chn_attr(0, &venc), TD_SUCCESS);
    // The next change brings the encoder back.
    ai_set_rtsp_venc_encode_param({1, 0, 640, 512});
    EXPECT_EQ(ss_mpi_venc_get_chn_attr(0, &venc), TD_SUCCESS);
    EXPECT_EQ(venc.venc_attr.pic_width, 640u);
}

// With AI on the AI engine feeds the encoder itself: the encoder branch
// neither binds nor unbinds VPSS and VENC.
TEST_F(MediaGraph, WithAiOnTheEncoderIsNotBound) {
    get_ai_info()->ai_switch = 3;
    ASSERT_EQ(ai_media_video_init(), 0);
    EXPECT_TRUE(calls_with({"ss_mpi_sys_bind(7,0,0,8"}).empty());
    EXPECT_EQ(ss_mpi_test::leaks().binds, 2u);
    ss_mpi_test::clear_call_log();
    ai_set_rtsp_venc_encode_param({1, 0, 640, 512});
    EXPECT_TRUE(calls_with({"bind(7,0,0,8"}).empty());
    EXPECT_EQ(calls_with({"venc_create"}).size(), 1u);

    // AI off again (without the switch's own bind): the restart's unbind
    // finds nothing and is ignored, its bind joins them.
    get_ai_info()->ai_switch = 0;
    ss_mpi_test::clear_call_log();
    ai_set_rtsp_venc_encode_param({1, 0, 1280, 720});
    EXPECT_EQ(calls_with({"bind(7,0,0,8"}),
              (Lines{"ss_mpi_sys_unbind(7,0,0,8,0,0)=0xa0028005", "ss_mpi_sys_bind(7,0,0,8,0,0)=0"}));
}

// True while thread tid sleeps in a futex wait (a contended mutex).
bool blocked_on_lock(pid_t tid) { return thread_state::blocked_in(tid, {SYS_futex}); }

// The encoder restart tests the AI state and binds under the media bind
// lock: while another thread (the AI switch) holds it, the restart waits.
TEST_F(MediaGraph, EncoderRestartBindsUnderTheMediaLock) {
    ASSERT_EQ(ai_media_video_init(), 0);
    ASSERT_EQ(ai_media_video_rtsp_venc_stop(), 0);
    std::unique_lock<std::mutex> held(ai_media_venc_bind_mutex());
    std::atomic<pid_t> restart_tid{0};
    std::thread restart([&] {
        restart_tid = gettid();
        ai_media_video_rtsp_venc_start();
    });
    // The channel is made outside the lock; then the restart blocks on it.
    // Both are waited for, so that the AI switch below surely comes while
    // the restart waits, however late its thread runs.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           !(calls_with({"venc_start_recv_pic"}).size() >= 2 && restart_tid != 0 && blocked_on_lock(restart_tid))) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(calls_with({"venc_start_recv_pic"}).size(), 2u);
    EXPECT_TRUE(blocked_on_lock(restart_tid)) << "the restart never waited for the lock";
    EXPECT_TRUE(calls_with({"bind(7,0,0,8,0,0)"}).size() == 2u) << "only the start-up's bind and the stop's unbind";
    get_ai_info()->ai_switch = 3;  // the AI switch turned AI on meanwhile
    held.unlock();
    restart.join();
    EXPECT_EQ(calls_with({"ss_mpi_sys_bind(7,0,0,8"}).size(), 1u);  // no second bind
    EXPECT_EQ(ss_mpi_test::leaks().binds, 2u);
}

// ---- the feeder ----

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST_F(MediaGraph, FeederStopWithoutStartReturnsZero) {
    EXPECT_EQ(mpp_send_stream_to_vdec_stop(), 0);
    ASSERT_EQ(ai_media_video_init(), 0);
    EXPECT_EQ(mpp_send_stream_to_vdec_stop(), 0);
    EXPECT_EQ(mpp_send_stream_to_vdec_stop(), 0);  // a second stop has nothing to join
}

// H.265 frames (the decoder's codec at start-up) of n bytes: a key frame
// (VPS, then an IDR picture), a trailing picture, parameter sets alone.
std::vector<uint8_t> h265_frame(uint32_t n, std::initializer_list<uint8_t> types) {
    std::vector<uint8_t> f;
    for (uint8_t t : types) f.insert(f.end(), {0, 0, 0, 1, static_cast<uint8_t>(t << 1), 1, 0xAF});
    f.resize(n, 0x5A);
    return f;
}
std::vector<uint8_t> key_frame(uint32_t n) { return h265_frame(n, {32, 19}); }
std::vector<uint8_t> trail_frame(uint32_t n) { return h265_frame(n, {1}); }
std::vector<uint8_t> vps_frame(uint32_t n) { return h265_frame(n, {32}); }

uint32_t put(const std::vector<uint8_t>& f) {
    return write_queue_stream(0, f.data(), static_cast<uint32_t>(f.size()));
}

// Each queued frame goes to the decoder once, whole, stamped when it leaves
// the queue, with a 10 ms time-out. A refused frame is logged and dropped,
// and the pictures that follow it are held back up to the next key frame
// (they would predict from the dropped one); parameter sets still go.
TEST_F(MediaGraph, FeederSendsEachFrameOnceAndWaitsForAKeyFrameAfterARefusal) {
    ASSERT_EQ(ai_media_video_init(), 0);
    EXPECT_EQ(calls_with({"vdec_send_stream"}).size(), 0u);  // nothing queued, nothing sent
    fail("ss_mpi_vdec_send_stream", OT_ERR_VDEC_BUF_FULL, {0, 1000});
    ss_mpi_test::clear_call_log();
    OutputTap tap;
    for (const auto& f : {trail_frame(1000), trail_frame(2000), vps_frame(300), trail_frame(2500), key_frame(3000)}) {
        ASSERT_EQ(put(f), f.size());
    }
    ASSERT_TRUE(wait_until([] { return !calls_with({"vdec_send_stream(0,3000,"}).empty(); }));
    // A later frame marks the end: a resend would have come before it.
    ASSERT_EQ(put(trail_frame(500)), 500u);
    ASSERT_TRUE(wait_until([] { return !calls_with({"vdec_send_stream(0,500,"}).empty(); }));
    const Lines sent = calls_with({"vdec_send_stream", "sys_get_cur_pts"});
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0], "ss_mpi_sys_get_cur_pts()=0");
    EXPECT_EQ(sent[1], "ss_mpi_vdec_send_stream(0,1000,10)=0xa0058013");
    EXPECT_EQ(sent[2], "ss_mpi_sys_get_cur_pts()=0");
    EXPECT_EQ(sent[3].rfind("ss_mpi_vdec_send_stream(0,300,10)=", 0), 0u) << sent[3];
    EXPECT_EQ(sent[5].rfind("ss_mpi_vdec_send_stream(0,3000,10)=", 0), 0u) << sent[5];
    EXPECT_EQ(sent[7].rfind("ss_mpi_vdec_send_stream(0,500,10)=", 0), 0u) << sent[7];  // still running
    EXPECT_EQ(get_queue_stream_length(0), 0u);
    ASSERT_TRUE(tap.wait_for_line("mpp_send_vdec_stream fail !", 10));
    ASSERT_TRUE(tap.wait_for_line("frames dropped up to a key frame", 10));
    const std::string text = tap.text();
    EXPECT_NE(text.find("ss_mpi_vdec_send_stream faild 0xa0058013"), std::string::npos);
    EXPECT_NE(text.find("mpp_send_vdec_stream fail !"), std::string::npos);
    // One line for the gap: the refused frame and the two held back.
    EXPECT_EQ(link_test::count_lines(text, "frames dropped up to a key frame"), 1) << text;
    EXPECT_NE(text.find("video_send_stream: 3 frames dropped up to a key frame"), std::string::npos) << text;
}

// The queue takes every frame the decoder's stream buffer takes (1920 x
// 1080 bytes as the start-up configures the decoder), and the feeder's
// buffer holds it. A larger frame is refused with a log; what follows it
// waits for a key frame, as after any loss.
TEST_F(MediaGraph, FramesUpToTheDecodersStreamBufferReachTheDecoder) {
    ASSERT_EQ(ai_media_video_init(), 0);
    constexpr uint32_t kBound = 1920 * 1080;
    ASSERT_EQ(queue_stream_max_frame(0), kBound);
    ss_mpi_test::clear_call_log();
    OutputTap tap;
    ASSERT_EQ(put(key_frame(617130)), 617130u);  // a camera's 1080p key frame
    ASSERT_EQ(put(trail_frame(kBound)), kBound);
    ASSERT_TRUE(wait_until([] { return !calls_with({"vdec_send_stream(0,2073600,"}).empty(); }));
    EXPECT_EQ(put(trail_frame(kBound + 1)), 0u);
    for (const auto& f : {trail_frame(4000), key_frame(5000)}) ASSERT_EQ(put(f), f.size());
    ASSERT_TRUE(wait_until([] { return !calls_with({"vdec_send_stream(0,5000,"}).empty(); }));
    const Lines sent = calls_with({"vdec_send_stream"});
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "ss_mpi_vdec_send_stream(0,617130,10)=0");
    EXPECT_EQ(sent[1], "ss_mpi_vdec_send_stream(0,2073600,10)=0");
    EXPECT_EQ(sent[2].rfind("ss_mpi_vdec_send_stream(0,5000,10)=", 0), 0u) << sent[2];
    ASSERT_TRUE(tap.wait_for_line("frames dropped up to a key frame", 10));
    const std::string text = tap.text();
    EXPECT_EQ(link_test::count_lines(text, "max_size"), 1) << text;
    EXPECT_NE(text.find("queue_stream_id:0, len:2073601, max_size:2073600"), std::string::npos) << text;
    EXPECT_NE(text.find("video_send_stream: 2 frames dropped up to a key frame"), std::string::npos) << text;
}

// A stream the decoder refuses frame after frame (a picture it cannot take,
// every frame a key frame) costs the log a few lines a second, not two per
// frame; the lines let out after a pause count those held back.
TEST_F(MediaGraph, RefusedFramesDoNotFloodTheLog) {
    ASSERT_EQ(ai_media_video_init(), 0);
    fail("ss_mpi_vdec_send_stream", OT_ERR_VDEC_ILLEGAL_PARAM, {}, 1000000);
    OutputTap tap;
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    // Per kind of line, at most LOG_PACE_LINES in each period of the pace
    // that the run meets: those begun in it, and one begun before it.
    const auto bound = [&] { return LOG_PACE_LINES * (seconds() + 2); };
    const auto frame = key_frame(800);
    // Key frames until the decoder has refused many more than the lines
    // allowed, and a line has counted lines held back.
    size_t refused = 0;
    for (int i = 0; refused < 60 || refused < 2 * bound() || tap.count_in_text("more since the last line") < 1; ++i) {
        ASSERT_LT(seconds(), 30) << tap.text();
        if (get_queue_stream_length(0) < 8) put(frame);
        std::this_thread::sleep_for(2ms);
        if (i % 25 == 0) refused = calls_with({"vdec_send_stream"}).size();
    }
    ASSERT_TRUE(wait_until([] { return get_queue_stream_length(0) == 0; }));
    ASSERT_EQ(mpp_send_stream_to_vdec_stop(), 0);
    const double allowed = bound();
    const std::string text = tap.close();
    for (const char* kind : {"ss_mpi_vdec_send_stream faild", "mpp_send_vdec_stream fail !",
                             "frames dropped up to a key frame"}) {
        const int lines = link_test::count_lines(text, kind);
        EXPECT_GE(lines, 1) << kind;
        EXPECT_LE(lines, allowed) << kind << " in " << seconds() << " s";
    }
}

TEST_F(MediaGraph, FeederThreadIsNamedAndStopsOnRequest) {
    auto names = [] {
        std::vector<std::string> out;
        DIR* d = opendir("/proc/self/task");
        while (dirent* e = d ? readdir(d) : nullptr) {
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            if (std::getline(f, n)) out.push_back(n);
        }
        if (d) closedir(d);
        return out;
    };
    ASSERT_EQ(ai_media_video_init(), 0);
    auto running = names();
    EXPECT_EQ(std::count(running.begin(), running.end(), "video_send_stre"), 1);  // 15 characters kept
    EXPECT_EQ(mpp_send_stream_to_vdec_stop(), 0);
    auto after = names();
    EXPECT_EQ(std::count(after.begin(), after.end(), "video_send_stre"), 0);
}

// The feeder takes its frame buffer itself; when it cannot, it logs and
// ends, and the start reports the failure. A thread that cannot be created
// fails the start the same way. The address-space limit makes both happen
// in a child process; sanitizer builds reserve too much to run under it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
TEST_F(MediaGraph, FeederStartReportsItsFailures) {
    GTEST_SKIP() << "the address-space limit leaves no room for a sanitizer's reservations";
}
#else
long vm_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

void limit_address_space(long extra_kib) {
    const rlim_t bytes = static_cast<rlim_t>(vm_kib() + extra_kib) * 1024;
    const rlimit lim{bytes, bytes};
    setrlimit(RLIMIT_AS, &lim);
}

TEST_F(MediaGraph, FeederStartReportsItsFailures) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ai_media_video_info_t* m = get_ai_media_video_info();
    // Room for the thread's stack, not for an 8192 x 8192 frame buffer.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the log lines go where the death test looks
            m->vdec_attr.width = 8192;
            m->vdec_attr.height = 8192;
            limit_address_space(40 * 1024);
            const int r = mpp_send_stream_to_vdec_start();
            std::_Exit(r == -1 && m->vdec_send_started == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "no memory for a 100663296-byte frame buffer");
    // No room for a thread at all.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            limit_address_space(256);
            const int r = mpp_send_stream_to_vdec_start();
            std::_Exit(r == -1 && m->vdec_send_started == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "create video_send_stream fail");
}
#endif

}  // namespace
