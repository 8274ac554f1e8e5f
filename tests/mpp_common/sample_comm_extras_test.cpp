// Set-up layer extras: picture-size index, stop signals, memory zones, the
// media system without a supplement, encoder channel attributes, more output
// modes (user timing, plain and picture-in-picture layers) and the frame
// cutters of the stream-file sender.
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "log/log_started.h"
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"

namespace {

// Returns everything f writes to standard output while it runs.
std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

// True when text occurs anywhere in out.
bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

class SampleCommExtrasTest : public MpiTest {};

}  // namespace

// The first entry of the table with that size; 1080p when none has it.
TEST_F(SampleCommExtrasTest, PictureSizeIndexIsTheFirstMatch) {
    // Each size in the enum is turned into width and height and looked up again; the round trip
    // gives back the index unless an earlier entry has the same size.
    for (int i = 0; i < PIC_BUTT; ++i) {
        ot_size size{};
        ASSERT_EQ(sample_comm_sys_get_pic_size(static_cast<ot_pic_size>(i), &size), TD_SUCCESS);
        const ot_pic_size found = sample_comm_sys_get_pic_enum(&size);
        // PIC_480P and PIC_576P have the sizes of the D1 entries, which the lookup reaches first,
        // so those two come back as PIC_D1_NTSC and PIC_D1_PAL.
        const int expected = i == PIC_480P ? PIC_D1_NTSC : (i == PIC_576P ? PIC_D1_PAL : i);
        EXPECT_EQ(found, expected) << i;
    }
    // Sizes in no entry: an arbitrary one, 1080p turned on its side, zero, and one line too many;
    // each of them, and a null pointer, gives PIC_1080P.
    const ot_size unknown[] = {{123, 45}, {1080, 1920}, {0, 0}, {1920, 1081}};
    for (const ot_size& s : unknown) EXPECT_EQ(sample_comm_sys_get_pic_enum(&s), PIC_1080P);
    EXPECT_EQ(sample_comm_sys_get_pic_enum(nullptr), PIC_1080P);
}

namespace {
// Each handled signal appends its number as two more decimal digits, so the final value records
// which signals came and in what order.
volatile std::sig_atomic_t g_signals = 0;
void record_signal(int sig) { g_signals = g_signals * 100 + sig; }
}  // namespace

TEST_F(SampleCommExtrasTest, OneHandlerForTheThreeStopSignals) {
    g_signals = 0;
    sample_sys_signal(record_signal);
    // raise returns only after the handler has run, so the three signals are recorded in this
    // order with no waiting.
    std::raise(SIGINT);
    std::raise(SIGTERM);
    std::raise(SIGQUIT);
    // With the Linux numbers 2, 15 and 3 this is (2 * 100 + 15) * 100 + 3 = 21503.
    EXPECT_EQ(g_signals, (SIGINT * 100 + SIGTERM) * 100 + SIGQUIT);
    // Restores default handling so record_signal does not catch signals in later tests.
    sample_sys_signal(SIG_DFL);
}

TEST_F(SampleCommExtrasTest, MemoryZonesForEveryChannelOfFiveModules) {
    start_media();
    ASSERT_EQ(sample_comm_sys_mem_config(), TD_SUCCESS);
    const auto calls = log("ss_mpi_sys_set_mem_cfg");
    // One set_mem_cfg call per channel of each of the five modules, so the count is the sum of
    // their maximum channel numbers.
    EXPECT_EQ(calls.size(), static_cast<std::size_t>(OT_VI_MAX_PIPE_NUM + OT_VDEC_MAX_CHN_NUM + OT_VPSS_MAX_GRP_NUM +
                                                     OT_VENC_MAX_CHN_NUM + OT_VO_MAX_LAYER_NUM));
    // One sample line per module must appear with status 0.
    for (const char* line : {"ss_mpi_sys_set_mem_cfg(16,15,0)=0", "ss_mpi_sys_set_mem_cfg(5,0,127)=0",
                             "ss_mpi_sys_set_mem_cfg(7,255,0)=0", "ss_mpi_sys_set_mem_cfg(8,0,63)=0",
                             "ss_mpi_sys_set_mem_cfg(15,2,0)=0"}) {
        EXPECT_TRUE(logged(line)) << line;
    }
    ot_mpp_chn venc{OT_ID_VENC, 0, 7};
    // Pre-filled with "x" so that an empty result shows the get wrote the buffer.
    char zone[OT_MMZ_NAME_LEN] = "x";
    ASSERT_EQ(ss_mpi_sys_get_mem_cfg(&venc, zone), TD_SUCCESS);
    EXPECT_STREQ(zone, "");  // the default zone

    // The first refusal ends the configuration.
    ss_mpi_test::clear_call_log();
    fail("ss_mpi_sys_set_mem_cfg", OT_MOD_ERR(OT_ID_SYS, OT_ERR_NO_MEM), {}, 1, 20);
    // The SDK status is folded into TD_FAILURE, and the set-up layer prints its own message.
    std::string out = captured([] { EXPECT_EQ(sample_comm_sys_mem_config(), TD_FAILURE); });
    EXPECT_TRUE(has(out, "ss_mpi_sys_set_mem_cfg ERR!")) << out;
    // 21 logged calls shows the loop stopped at the refused call, since any call after it would
    // raise the count.
    EXPECT_EQ(log("ss_mpi_sys_set_mem_cfg").size(), 21U);

    ss_mpi_test::clear_call_log();
    ASSERT_EQ(sample_comm_venc_mem_config(), TD_SUCCESS);
    // The encoder variant configures only the encoder channels.
    EXPECT_EQ(log("ss_mpi_sys_set_mem_cfg").size(), static_cast<std::size_t>(OT_VENC_MAX_CHN_NUM));
    EXPECT_TRUE(stop_media());
    // Without the media system the same call fails.
    EXPECT_EQ(sample_comm_venc_mem_config(), TD_FAILURE);  // no media system
}

TEST_F(SampleCommExtrasTest, SystemWithoutSupplementAndItsExit) {
    ot_vb_cfg cfg{};
    cfg.max_pool_cnt = 8;
    cfg.common_pool[0] = {4096, 4, OT_VB_REMAP_MODE_NONE, {}};
    ASSERT_EQ(sample_comm_sys_init(&cfg), TD_SUCCESS);
    // Init first exits the system and pools, so it starts from whatever state came before, then
    // sets the pool configuration, inits the pools and last the system.
    EXPECT_EQ(log(), (std::vector<std::string>{"ss_mpi_sys_exit()=0", "ss_mpi_vb_exit()=0", "ss_mpi_vb_set_conf(8)=0",
                                               "ss_mpi_vb_init()=0", "ss_mpi_sys_init()=0"}));
    sample_vdec_attr attr{};
    attr.type = OT_PT_H264;
    attr.width = 320;
    attr.height = 240;
    attr.frame_buf_cnt = 2;
    attr.sample_vdec_video = {OT_VIDEO_DEC_MODE_IP, 1, OT_DATA_BIT_WIDTH_8};
    ASSERT_EQ(sample_comm_vdec_init_vb_pool(1, &attr, 1), TD_SUCCESS);
    // The common pool from cfg plus the decoder's module pool.
    EXPECT_EQ(ss_mpi_test::leaks().vb_pools, 2U);

    ss_mpi_test::clear_call_log();
    sample_comm_sys_exit();
    // Exit stops the system first, then the decoder's module pool, then the pool system, leaving
    // no pool behind.
    EXPECT_EQ(log(), (std::vector<std::string>{"ss_mpi_sys_exit()=0", "ss_mpi_vb_exit_mod_common_pool(4)=0",
                                               "ss_mpi_vb_exit()=0"}));
    const auto l = ss_mpi_test::leaks();
    EXPECT_EQ(l.vb_pools + l.binds + l.module_objects, 0U);
    // A null configuration is refused.
    EXPECT_EQ(sample_comm_sys_init(nullptr), TD_FAILURE);
}

// ---- encoder channels ----

TEST_F(SampleCommExtrasTest, GopAttributesByMode) {
    // Reused across the modes below; each call fills the part its mode uses.
    ot_venc_gop_attr g{};
    ASSERT_EQ(sample_comm_venc_get_gop_attr(OT_VENC_GOP_MODE_NORMAL_P, &g), TD_SUCCESS);
    EXPECT_EQ(g.normal_p.ip_qp_delta, 2);
    ASSERT_EQ(sample_comm_venc_get_gop_attr(OT_VENC_GOP_MODE_DUAL_P, &g), TD_SUCCESS);
    EXPECT_EQ(g.gop_mode, OT_VENC_GOP_MODE_DUAL_P);
    EXPECT_EQ(g.dual_p.sp_interval, 3U);
    ASSERT_EQ(sample_comm_venc_get_gop_attr(OT_VENC_GOP_MODE_SMART_P, &g), TD_SUCCESS);
    EXPECT_EQ(g.smart_p.bg_interval, 90U);
    ASSERT_EQ(sample_comm_venc_get_gop_attr(OT_VENC_GOP_MODE_BIPRED_B, &g), TD_SUCCESS);
    EXPECT_EQ(g.bipred_b.b_frame_num, 2U);
    std::string out = captured(
        [&] { EXPECT_EQ(sample_comm_venc_get_gop_attr(OT_VENC_GOP_MODE_LOW_DELAY_B, &g), TD_FAILURE); });
    EXPECT_TRUE(has(out, "not support the gop mode !")) << out;
}

TEST_F(SampleCommExtrasTest, ChannelAttributesPerCodecAndMode) {
    sample_comm_venc_chn_param p{};
    p.frame_rate = 30;
    p.gop = 30;
    p.stats_time = 1;
    // The normal-P GOP, with ip_qp_delta 2, goes into p and from there into the channel
    // attributes.
    sample_comm_venc_get_gop_attr(OT_VENC_GOP_MODE_NORMAL_P, &p.gop_attr);
    ot_venc_chn_attr a{};

    p.type = OT_PT_H264;
    p.size = PIC_1080P;
    p.rc_mode = SAMPLE_RC_CBR;
    ASSERT_EQ(sample_comm_venc_channel_param_init(&p, &a), TD_SUCCESS);
    EXPECT_EQ(a.venc_attr.pic_width, 1920U);
    EXPECT_EQ(a.venc_attr.max_pic_height, 1080U);
    // (1920 * 1080 * 3 / 4 + 63) / 64 * 64 = 1555200, the same rule as start_venc in the graph
    // test.
    EXPECT_EQ(a.venc_attr.buf_size, 1555200U);
    EXPECT_EQ(a.venc_attr.is_by_frame, TD_TRUE);
    EXPECT_EQ(a.rc_attr.rc_mode, OT_VENC_RC_MODE_H264_CBR);
    EXPECT_EQ(a.rc_attr.h264_cbr.bit_rate, 1536U);
    EXPECT_EQ(a.rc_attr.h264_cbr.gop, 30U);
    EXPECT_EQ(a.gop_attr.normal_p.ip_qp_delta, 2);

    p.type = OT_PT_H265;
    p.size = PIC_720P;
    struct Mode {
        sample_rc rc;
        ot_venc_rc_mode code;
    };
    // Each sample_rc value maps to the H.265 mode of the same name; a is reused, so each call must
    // overwrite the mode.
    for (Mode m : {Mode{SAMPLE_RC_CBR, OT_VENC_RC_MODE_H265_CBR}, Mode{SAMPLE_RC_VBR, OT_VENC_RC_MODE_H265_VBR},
                   Mode{SAMPLE_RC_AVBR, OT_VENC_RC_MODE_H265_AVBR}, Mode{SAMPLE_RC_CVBR, OT_VENC_RC_MODE_H265_CVBR},
                   Mode{SAMPLE_RC_QVBR, OT_VENC_RC_MODE_H265_QVBR}, Mode{SAMPLE_RC_QPMAP, OT_VENC_RC_MODE_H265_QPMAP},
                   Mode{SAMPLE_RC_FIXQP, OT_VENC_RC_MODE_H265_FIXQP}}) {
        p.rc_mode = m.rc;
        ASSERT_EQ(sample_comm_venc_channel_param_init(&p, &a), TD_SUCCESS) << m.rc;
        EXPECT_EQ(a.rc_attr.rc_mode, m.code);
    }
    p.rc_mode = SAMPLE_RC_VBR;
    ASSERT_EQ(sample_comm_venc_channel_param_init(&p, &a), TD_SUCCESS);
    EXPECT_EQ(a.rc_attr.h265_vbr.max_bit_rate, 1024U + 2048U);  // the 720p VBR default at 30 fps
    p.rc_mode = SAMPLE_RC_CVBR;
    ASSERT_EQ(sample_comm_venc_channel_param_init(&p, &a), TD_SUCCESS);
    EXPECT_EQ(a.rc_attr.h265_cvbr.long_term_min_bit_rate, 512U);
    p.rc_mode = SAMPLE_RC_BUTT;
    // SAMPLE_RC_BUTT is refused.
    EXPECT_EQ(sample_comm_venc_channel_param_init(&p, &a), TD_FAILURE);

    // MJPEG has no AVBR: VBR instead, said in the log.
    p.type = OT_PT_MJPEG;
    p.rc_mode = SAMPLE_RC_AVBR;
    std::string out = captured([&] { ASSERT_EQ(sample_comm_venc_channel_param_init(&p, &a), TD_SUCCESS); });
    EXPECT_TRUE(has(out, "mjpege not support AVBR, so change rcmode to VBR!")) << out;
    EXPECT_EQ(a.rc_attr.rc_mode, OT_VENC_RC_MODE_MJPEG_VBR);

    p.type = OT_PT_JPEG;
    // rc_mode is still AVBR; JPEG takes the request without error.
    ASSERT_EQ(sample_comm_venc_channel_param_init(&p, &a), TD_SUCCESS);
    EXPECT_EQ(a.venc_attr.type, OT_PT_JPEG);
    // a still held ip_qp_delta 2 from earlier calls, so 0 shows the JPEG init rewrites the GOP
    // attributes.
    EXPECT_EQ(a.gop_attr.normal_p.ip_qp_delta, 0);

    p.type = OT_PT_MP4VIDEO;
    // MP4 video gives this particular status instead of TD_FAILURE.
    EXPECT_EQ(sample_comm_venc_channel_param_init(&p, &a), static_cast<td_s32>(0xa008800c));
    p.type = OT_PT_H264;
    p.size = PIC_BUTT;
    // PIC_BUTT has no size, and the init fails.
    EXPECT_EQ(sample_comm_venc_channel_param_init(&p, &a), TD_FAILURE);
}

TEST_F(SampleCommExtrasTest, ChannelStartAndWhatTheEncoderRefuses) {
    start_media();
    sample_comm_venc_chn_param p{};
    p.type = OT_PT_H265;
    p.size = PIC_CIF;
    p.rc_mode = SAMPLE_RC_CBR;
    p.frame_rate = 30;
    p.gop = 30;
    p.stats_time = 1;
    // Creates channel 3, closes re-encoding and starts reception, as the rate parameters and the
    // logged start call show.
    ASSERT_EQ(sample_comm_venc_start(3, &p), TD_SUCCESS);
    ot_venc_rc_param rc{};
    ASSERT_EQ(ss_mpi_venc_get_rc_param(3, &rc), TD_SUCCESS);
    EXPECT_EQ(rc.h265_cbr_param.min_qp, 32U);  // re-encoding closed with the CBR bounds
    EXPECT_TRUE(logged("ss_mpi_venc_start_recv_pic(3,-1)=0"));
    EXPECT_EQ(sample_comm_venc_stop(3), TD_SUCCESS);

    // The encoder here makes no JPEG: the creation's status comes back.
    p.type = OT_PT_JPEG;
    // The creation status is passed back unchanged and printed with the channel number.
    std::string out = captured([&] { EXPECT_EQ(sample_comm_venc_start(4, &p), OT_ERR_VENC_NOT_SUPPORT); });
    EXPECT_TRUE(has(out, "ss_mpi_venc_create_chn [4] failed with 0xa008800c! ===")) << out;

    // A failing re-encode step leaves no channel behind.
    p.type = OT_PT_H264;
    fail("ss_mpi_venc_set_rc_param", OT_MOD_ERR(OT_ID_VENC, OT_ERR_ILLEGAL_PARAM));
    // Creation is undone when the rate-parameter step fails, so no module object remains.
    EXPECT_EQ(sample_comm_venc_create(5, &p), TD_FAILURE);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
    EXPECT_TRUE(stop_media());
}

TEST_F(SampleCommExtrasTest, FilePostfixByPayload) {
    // Ten bytes fit every postfix tested: the longest, five characters, needs six with its
    // terminator.
    char postfix[10];
    struct Case {
        ot_payload_type type;
        const char* postfix;
    };
    for (Case c : {Case{OT_PT_H264, ".h264"}, Case{OT_PT_H265, ".h265"}, Case{OT_PT_JPEG, ".jpg"},
                   Case{OT_PT_MJPEG, ".mjp"}}) {
        ASSERT_EQ(sample_comm_venc_get_file_postfix(c.type, postfix, sizeof(postfix)), TD_SUCCESS);
        EXPECT_STREQ(postfix, c.postfix);
    }
    EXPECT_EQ(sample_comm_venc_get_file_postfix(OT_PT_MP4VIDEO, postfix, sizeof(postfix)), TD_FAILURE);
    // ".h264" needs six bytes with its terminator, one more than the five offered.
    EXPECT_EQ(sample_comm_venc_get_file_postfix(OT_PT_H264, postfix, 5), TD_FAILURE);  // no room for ".h264"
}

// ---- more output modes ----

namespace {

// NV21 stores the full-size luma plane first, one byte per pixel, so (x, y) is at y * width + x;
// the cast makes the multiply run in size_t.
td_u8 luma_at(const ss_mpi_test::vo_screen& s, td_u32 x, td_u32 y) { return s.nv21[static_cast<std::size_t>(y) * s.width + x]; }

// Black luma in BT.601 limited range.
constexpr td_u8 kBlack = 16;
constexpr td_u8 kRedLuma = 82;  // 0xFF0000 in BT.601 limited range

}  // namespace

TEST_F(SampleCommExtrasTest, DefaultOutputAndUserTimingTables) {
    ot_vo_sync_info t{};
    // Entries 0 and 1 of the timing table give 1920 x 1080 and 1280 active width; indexes 2 and -1
    // are outside it.
    ASSERT_EQ(vo_get_dev_timing(0, &t), TD_SUCCESS);
    EXPECT_EQ(t.hact, 1920);
    EXPECT_EQ(t.vact, 1080);
    ASSERT_EQ(vo_get_dev_timing(1, &t), TD_SUCCESS);
    EXPECT_EQ(t.hact, 1280);
    EXPECT_EQ(vo_get_dev_timing(2, &t), TD_FAILURE);
    ot_vo_user_sync_info u{};
    ASSERT_EQ(vo_get_dev_user_sync_info(1, &u), TD_SUCCESS);
    EXPECT_EQ(u.pix_clk_khz, 74250U);
    EXPECT_EQ(vo_get_dev_user_sync_info(-1, &u), TD_FAILURE);
    // Starting BT.1120 with a null configuration still reports success.
    EXPECT_EQ(sample_comm_vo_bt1120_start(nullptr), TD_SUCCESS);

    start_media();
    mpp_vo_config_t c{};
    ASSERT_EQ(sample_comm_vo_get_def_config(&c), TD_SUCCESS);
    EXPECT_EQ(c.bg_color, 0U);
    EXPECT_EQ(c.intf_sync, OT_VO_OUT_1080P60);
    // The user timing of the table drives the device.
    c.intf_sync = OT_VO_OUT_USER;
    // With OT_VO_OUT_USER the device takes its timing from the user table, and the screen then
    // reads 1920 x 1080 at 60.
    ASSERT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);
    ss_mpi_test::vo_screen screen;
    ASSERT_TRUE(ss_mpi_test::vo_snapshot(0, &screen));
    EXPECT_EQ(screen.width, 1920U);
    EXPECT_EQ(screen.height, 1080U);
    td_u32 rate = 0;
    ASSERT_EQ(ss_mpi_vo_get_dev_frame_rate(0, &rate), TD_SUCCESS);
    EXPECT_EQ(rate, 60U);
    ASSERT_EQ(sample_comm_vo_stop_vo(&c), TD_SUCCESS);
    EXPECT_TRUE(stop_media());
}

// A picture-in-picture layer shows on top of the video layer and goes with
// its stop; plain layers start their windows and undo the layer when one
// window fails.
TEST_F(SampleCommExtrasTest, PictureInPictureAndPlainLayers) {
    start_media();
    mpp_vo_config_t c{};
    ASSERT_EQ(sample_comm_vo_get_def_config(&c), TD_SUCCESS);
    c.vo_intf_type = OT_VO_INTF_BT1120;
    c.bg_color = 0xFF0000;
    c.disp_rect = {0, 0, 960, 540};  // the video layer covers the top left quarter
    c.image_size = {960, 540};
    // The device starts with a red background and a video layer over the top left quarter.
    ASSERT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);

    sample_comm_vo_layer_config pip{};
    ASSERT_EQ(sample_comm_vo_get_def_layer_config(&pip), TD_SUCCESS);
    pip.display_rect = {1280, 720, 640, 360};
    pip.image_size = {640, 360};
    // The picture-in-picture rectangle covers x 1280 to 1919 and y 720 to 1079, so (1500, 900)
    // lies in it and (1500, 200) lies in neither layer.
    ASSERT_EQ(sample_comm_vo_start_pip(0, &pip), TD_SUCCESS);
    ss_mpi_test::vo_screen screen;
    ASSERT_TRUE(ss_mpi_test::vo_snapshot(0, &screen));
    EXPECT_EQ(luma_at(screen, 100, 100), kBlack);      // video layer
    EXPECT_EQ(luma_at(screen, 1500, 900), kBlack);     // picture in picture
    // The red background shows where no layer covers the screen.
    EXPECT_EQ(luma_at(screen, 1500, 200), kRedLuma);   // background
    EXPECT_TRUE(logged("ss_mpi_vo_bind_layer(2,0)=0"));
    EXPECT_TRUE(logged("ss_mpi_vo_enable_chn(2,0)=0"));
    // The device cannot go while a layer bound to it shows.
    EXPECT_EQ(sample_comm_vo_stop_layer_chn(&pip), TD_SUCCESS);  // layer 0 stopped by hand
    // The picture-in-picture layer is still bound to device 0, so disabling the device is refused.
    EXPECT_EQ(ss_mpi_vo_disable(0), OT_ERR_VO_NOT_PERM);

    pip.vo_layer = 0;
    // Afterwards both points read red: neither layer shows any more.
    ASSERT_EQ(sample_comm_vo_stop_pip(0, &pip), TD_SUCCESS);
    ASSERT_TRUE(ss_mpi_test::vo_snapshot(0, &screen));
    EXPECT_EQ(luma_at(screen, 1500, 900), kRedLuma);
    EXPECT_EQ(luma_at(screen, 100, 100), kRedLuma);

    // A plain layer of four windows; the third window failing undoes it.
    sample_comm_vo_layer_config plain{};
    ASSERT_EQ(sample_comm_vo_get_def_layer_config(&plain), TD_SUCCESS);
    // Four windows in one layer.
    plain.vo_mode = VO_MODE_4MUX;
    ss_mpi_test::clear_call_log();
    fail("ss_mpi_vo_enable_chn", OT_MOD_ERR(OT_ID_VO, OT_ERR_NOT_PERM), {0, 2});
    // The layer start passes back the window's status and disables the layer it had enabled.
    EXPECT_EQ(sample_comm_vo_start_layer_chn(&plain), OT_MOD_ERR(OT_ID_VO, OT_ERR_NOT_PERM));
    EXPECT_TRUE(logged("ss_mpi_vo_disable_video_layer(0)=0"));
    // With no failure left, the same start succeeds and enables windows 0 to 3.
    ASSERT_EQ(sample_comm_vo_start_layer_chn(&plain), TD_SUCCESS);
    for (int w = 0; w < 4; ++w) EXPECT_TRUE(logged("ss_mpi_vo_enable_chn(0," + std::to_string(w) + ")=0"));
    ot_vo_chn_attr w3{};
    ASSERT_EQ(ss_mpi_vo_get_chn_attr(0, 3, &w3), TD_SUCCESS);
    // In the four-window mode window 3 starts at (960, 540).
    EXPECT_EQ(w3.rect.x, 960);
    EXPECT_EQ(w3.rect.y, 540);
    ASSERT_EQ(sample_comm_vo_stop_layer_chn(&plain), TD_SUCCESS);

    // With every layer stopped the device can be disabled, and no module object remains.
    EXPECT_EQ(ss_mpi_vo_disable(0), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
    // Only the picture-in-picture layer joins devices.
    EXPECT_EQ(ss_mpi_vo_bind_layer(1, 0), OT_MOD_ERR(OT_ID_VO, OT_ERR_NOT_SUPPORT));
    EXPECT_TRUE(stop_media());
}
