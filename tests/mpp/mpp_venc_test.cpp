// Streaming encoder wrappers: module parameters, the channel's rate control
// by payload type and mode, GOP, the steps of the start and their failures.
#include <vector>

#include "mpp/mpp_venc/mpp_venc.h"
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"

// The fixture adds nothing to MpiTest.
class MppVencTest : public MpiTest {};

namespace {

std::vector<td_u32> rc_words(const ot_venc_chn_attr& a, std::size_t n) {
    // The rate-control attributes are a union, so each mode's struct starts at h264_cbr's address.
    // Reading its first n 32-bit words compares any mode's leading fields in one way, for example
    // {30, 1, 30, 30, 1536} for CBR.
    const auto* w = reinterpret_cast<const td_u32*>(&a.rc_attr.h264_cbr);
    return std::vector<td_u32>(w, w + n);
}

ot_venc_chn_attr chn_attr(ot_venc_chn chn = 0) {
    // A failed read gives back a zeroed attribute, because EXPECT lets the helper continue.
    ot_venc_chn_attr a{};
    EXPECT_EQ(ss_mpi_venc_get_chn_attr(chn, &a), TD_SUCCESS);
    return a;
}

}  // namespace

TEST_F(MppVencTest, ModuleParametersOfBothCodecs) {
    start_media();
    ASSERT_EQ(mpp_comm_config_venc(), 0);
    // The module types are logged as 3 and then 2. For each, get comes before set, and the log
    // shows that H.265 is configured first.
    EXPECT_EQ(log(), (std::vector<std::string>{"ss_mpi_venc_get_mod_param(3)=0", "ss_mpi_venc_set_mod_param(3)=0",
                                               "ss_mpi_venc_get_mod_param(2)=0", "ss_mpi_venc_set_mod_param(2)=0"}));
    for (ot_venc_mod_type t : {OT_VENC_MOD_H265, OT_VENC_MOD_H264}) {
        ot_venc_mod_param m{};
        m.mod_type = t;
        ASSERT_EQ(ss_mpi_venc_get_mod_param(&m), TD_SUCCESS);
        // Both module types read back one_stream_buf 1 and mini_buf_mode 0 through the
        // h264_mod_param member.
        EXPECT_EQ(m.h264_mod_param.one_stream_buf, 1u);
        EXPECT_EQ(m.h264_mod_param.mini_buf_mode, 0u);
    }

    // The first failure ends it.
    ss_mpi_test::clear_call_log();
    // The failure is tied to the set call logged with 3, which is the first one. Configuration
    // therefore returns nonzero before the second module type is even read.
    fail("ss_mpi_venc_set_mod_param", OT_ERR_VENC_NOT_PERM, {3});
    EXPECT_NE(mpp_comm_config_venc(), 0);
    EXPECT_TRUE(log("ss_mpi_venc_get_mod_param(2)").empty());
}

// {payload, mode} -> rate-control code and words. CBR for both codecs and
// VBR, AVBR, CVBR for H.265 are filled here; the rest come from the set-up
// layer's defaults for 1920 x 1080 at 30 frames per second.
TEST_F(MppVencTest, RateControlByPayloadAndMode) {
    // `payload` 96 selects the H.264 codes and 265 the H.265 ones. `mode` 0 to 6 picks CBR, VBR,
    // AVBR, CVBR, QVBR, QPMAP and FIXQP in that order. Where the two codecs differ, for example
    // VBR ending in 4096 for H.264 and 1536 for H.265, one value comes from this layer and the
    // other from the defaults.
    struct Case {
        int32_t payload;
        int32_t mode;
        ot_venc_rc_mode code;
        std::vector<td_u32> words;
    };
    const Case cases[] = {
        {96, 0, OT_VENC_RC_MODE_H264_CBR, {30, 1, 30, 30, 1536}},
        {96, 1, OT_VENC_RC_MODE_H264_VBR, {30, 1, 30, 30, 4096}},
        {96, 2, OT_VENC_RC_MODE_H264_AVBR, {30, 1, 30, 30, 4096}},
        {96, 3, OT_VENC_RC_MODE_H264_CVBR, {30, 1, 30, 30, 3072, 1, 1, 3072, 1024}},
        {96, 4, OT_VENC_RC_MODE_H264_QVBR, {30, 1, 30, 30, 4096}},
        {96, 5, OT_VENC_RC_MODE_H264_QPMAP, {30, 1, 30, 30}},
        {96, 6, OT_VENC_RC_MODE_H264_FIXQP, {30, 30, 30, 25, 30, 32}},
        {265, 0, OT_VENC_RC_MODE_H265_CBR, {30, 1, 30, 30, 1536}},
        {265, 1, OT_VENC_RC_MODE_H265_VBR, {30, 1, 30, 30, 1536}},
        {265, 2, OT_VENC_RC_MODE_H265_AVBR, {30, 1, 30, 30, 1536}},
        {265, 3, OT_VENC_RC_MODE_H265_CVBR, {30, 1, 30, 30, 1536, 1, 1, 1536, 768}},
        {265, 4, OT_VENC_RC_MODE_H265_QVBR, {30, 1, 30, 30, 4096}},
        {265, 5, OT_VENC_RC_MODE_H265_QPMAP, {30, 1, 30, 30, 0}},
        {265, 6, OT_VENC_RC_MODE_H265_FIXQP, {30, 30, 30, 25, 30, 32}},
    };
    start_media();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.payload) + " mode " + std::to_string(c.mode));
        rtsp_venc_param_t p{};
        p.payload_type = c.payload;
        p.rc_mode = c.mode;
        // Every field other than the payload and mode is left zero, so the rest of the channel
        // comes from defaults.
        ASSERT_EQ(mpp_comm_venc_start(0, p), 0);
        const ot_venc_chn_attr a = chn_attr();
        EXPECT_EQ(a.venc_attr.type, static_cast<ot_payload_type>(c.payload));
        EXPECT_EQ(a.rc_attr.rc_mode, c.code);
        EXPECT_EQ(rc_words(a, c.words.size()), c.words);
        // The channel is stopped after each case so the next case can create channel 0 again.
        ASSERT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);
    }
}

TEST_F(MppVencTest, ChannelAttributesFollowThePictureSize) {
    start_media();
    struct Case {
        int32_t pic_size;
        td_u32 w, h, buf;
    };
    // Picture size 6 gives 1920 x 1080, 5 gives 1280 x 720, and 19 gives 640 x 512. In each case
    // the buffer is three quarters of width times height; for example 1920 * 1080 * 3 / 4 =
    // 1555200.
    for (Case c : {Case{6, 1920, 1080, 1555200}, Case{5, 1280, 720, 691200}, Case{19, 640, 512, 245760}}) {
        rtsp_venc_param_t p{};
        p.pic_size = c.pic_size;
        p.codec_attr = 1;
        ASSERT_EQ(mpp_comm_venc_start(0, p), 0);
        // Width, height and statistics time are written back into the caller's parameters, so `p`
        // is seen changed after the call.
        EXPECT_EQ(p.width, static_cast<int32_t>(c.w));
        EXPECT_EQ(p.height, static_cast<int32_t>(c.h));
        EXPECT_EQ(p.stats_time, 1);
        const ot_venc_chn_attr a = chn_attr();
        EXPECT_EQ(a.venc_attr.pic_width, c.w);
        EXPECT_EQ(a.venc_attr.max_pic_width, c.w);
        EXPECT_EQ(a.venc_attr.pic_height, c.h);
        EXPECT_EQ(a.venc_attr.max_pic_height, c.h);
        EXPECT_EQ(a.venc_attr.buf_size, c.buf);
        EXPECT_EQ(a.venc_attr.is_by_frame, TD_TRUE);
        EXPECT_EQ(a.venc_attr.h265_attr.rcn_ref_share_buf_en, 1u);
        EXPECT_EQ(a.venc_attr.h265_attr.frame_buf_ratio, 100u);
        // Zeroed parameters give a normal-P GOP with an I/P QP delta of 2.
        EXPECT_EQ(a.gop_attr.gop_mode, OT_VENC_GOP_MODE_NORMAL_P);
        EXPECT_EQ(a.gop_attr.normal_p.ip_qp_delta, 2);
        ASSERT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);
    }
}

// Smart P: the statistics time is the long-term interval over the GOP, and
// goes back into the parameters; the three GOP words keep their order.
TEST_F(MppVencTest, GopWordsAndStatisticsTime) {
    start_media();
    rtsp_venc_param_t p{};
    // The three GOP words map in order onto the smart-P background interval, background QP delta
    // and VI QP delta.
    p.gop_attr = {OT_VENC_GOP_MODE_SMART_P, {60, 4, 2}};
    ASSERT_EQ(mpp_comm_venc_start(0, p), 0);
    // A background interval of 60 gives a statistics time of 2, and the rate control sees the same
    // value.
    EXPECT_EQ(p.stats_time, 2);
    ot_venc_chn_attr a = chn_attr();
    EXPECT_EQ(a.rc_attr.h265_cbr.stats_time, 2u);
    EXPECT_EQ(a.gop_attr.gop_mode, OT_VENC_GOP_MODE_SMART_P);
    EXPECT_EQ(a.gop_attr.smart_p.bg_interval, 60u);
    EXPECT_EQ(a.gop_attr.smart_p.bg_qp_delta, 4);
    EXPECT_EQ(a.gop_attr.smart_p.vi_qp_delta, 2);
    ASSERT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);

    // For dual P, the same three words become the SP interval and the SP and I/P QP deltas. An
    // interval of 10 yields a statistics time of 1.
    p.gop_attr = {OT_VENC_GOP_MODE_DUAL_P, {10, 3, 1}};
    ASSERT_EQ(mpp_comm_venc_start(0, p), 0);
    EXPECT_EQ(p.stats_time, 1);
    a = chn_attr();
    EXPECT_EQ(a.gop_attr.dual_p.sp_interval, 10u);
    EXPECT_EQ(a.gop_attr.dual_p.sp_qp_delta, 3);
    EXPECT_EQ(a.gop_attr.dual_p.ip_qp_delta, 1);
}

TEST_F(MppVencTest, UnknownModeOrPayloadCreatesNothing) {
    start_media();
    rtsp_venc_param_t p{};
    p.rc_mode = 7;
    // Rate-control mode 7 is outside the table and gives -1.
    EXPECT_EQ(mpp_comm_venc_start(0, p), -1);
    p.rc_mode = 0;
    // Payload 26 gives OT_ERR_VENC_NOT_SUPPORT. Its unsigned value is compared with the literal so
    // the returned bits are checked as well.
    p.payload_type = 26;
    EXPECT_EQ(mpp_comm_venc_start(0, p), OT_ERR_VENC_NOT_SUPPORT);
    EXPECT_EQ(static_cast<td_u32>(mpp_comm_venc_start(0, p)), 0xa008800cU);
    p.payload_type = 265;
    p.pic_size = 33;
    // An unknown picture size gives -1. None of the three rejections reaches any ss_mpi_venc_
    // call.
    EXPECT_EQ(mpp_comm_venc_start(0, p), -1);
    EXPECT_TRUE(log("ss_mpi_venc_").empty());
}

TEST_F(MppVencTest, FrameRatePairOnlyWhenAsked) {
    start_media();
    rtsp_venc_param_t p{};
    ASSERT_EQ(mpp_comm_venc_start(0, p), 0);
    // With frame_rate_ctrl left at 0, the channel parameters are never written.
    EXPECT_TRUE(log("ss_mpi_venc_set_chn_param").empty());
    ASSERT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);

    p.frame_rate_ctrl = 1;
    ASSERT_EQ(mpp_comm_venc_start(0, p), 0);
    ot_venc_chn_param cp{};
    ASSERT_EQ(ss_mpi_venc_get_chn_param(0, &cp), TD_SUCCESS);
    // With frame_rate_ctrl on, the source and destination rates read back as 27 and 30.
    EXPECT_EQ(cp.frame_rate.src_frame_rate, 27);
    EXPECT_EQ(cp.frame_rate.dst_frame_rate, 30);

    // The rate pair can be reset on a running channel. Channel 5 was never created, so the same
    // call returns OT_ERR_VENC_UNEXIST.
    EXPECT_EQ(mpp_comm_venc_frame_rate_ctl(0, 15, 10), 0);
    ASSERT_EQ(ss_mpi_venc_get_chn_param(0, &cp), TD_SUCCESS);
    EXPECT_EQ(cp.frame_rate.src_frame_rate, 15);
    EXPECT_EQ(cp.frame_rate.dst_frame_rate, 10);
    EXPECT_EQ(mpp_comm_venc_frame_rate_ctl(5, 15, 10), OT_ERR_VENC_UNEXIST);
}

// A failed creation leaves no channel, a failed re-encode step destroys the
// channel it made, a failed start leaves the channel made but not receiving.
TEST_F(MppVencTest, FailedSteps) {
    start_media();
    rtsp_venc_param_t p{};
    fail("ss_mpi_venc_create_chn", OT_ERR_VENC_NO_MEM);
    // The creation status is passed through, and no module object remains.
    EXPECT_EQ(mpp_comm_venc_start(0, p), OT_ERR_VENC_NO_MEM);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0u);

    fail("ss_mpi_venc_set_rc_param", OT_ERR_VENC_NOT_PERM);
    // A failed rate-control step returns TD_FAILURE rather than the SDK's status, after destroying
    // the channel it made.
    EXPECT_EQ(mpp_comm_venc_start(0, p), TD_FAILURE);
    EXPECT_TRUE(logged("ss_mpi_venc_destroy_chn(0)=0"));
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0u);

    ss_mpi_test::clear_call_log();
    fail("ss_mpi_venc_start_recv_pic", OT_ERR_VENC_NOT_PERM);
    // A failed start of receiving gives -1, but the channel still answers get_chn_attr and was not
    // destroyed. Stopping it is left to the caller.
    EXPECT_EQ(mpp_comm_venc_start(0, p), -1);
    ot_venc_chn_attr a{};
    EXPECT_EQ(ss_mpi_venc_get_chn_attr(0, &a), TD_SUCCESS);
    EXPECT_FALSE(logged("ss_mpi_venc_destroy_chn(0)=0"));
    ASSERT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);

    p.frame_rate_ctrl = 1;
    // With frame rate control on, a refused channel parameter write also gives -1.
    fail("ss_mpi_venc_set_chn_param", OT_ERR_VENC_NOT_PERM);
    EXPECT_EQ(mpp_comm_venc_start(0, p), -1);
}
