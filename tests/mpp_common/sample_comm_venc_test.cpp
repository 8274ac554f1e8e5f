// Set-up layer: encoder rate-control defaults, GOP attributes, re-encode
// settings and the channel stop.
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"

// Inherits the MpiTest fixture, whose start_media, fail, log, logged and call-log helpers the
// tests below use against the MPI layer.
class SampleCommVencTest : public MpiTest {};

namespace {

// Copies the first n td_u32 words of the rate-control union, read from its h264_cbr member
// whatever the mode. One comparison then covers every mode's struct through the four leading words
// they share. An n larger than the union would read past it.
std::vector<td_u32> words(const ot_venc_chn_attr& a, std::size_t n) {
    // The reinterpret_cast treats the union's fields as consecutive td_u32 words. A field of
    // another width would shift every later word.
    const auto* w = reinterpret_cast<const td_u32*>(&a.rc_attr.h264_cbr);
    return std::vector<td_u32>(w, w + n);
}

using init5 = td_s32 (*)(ot_venc_chn_attr*, td_u32, td_u32, td_u32, ot_pic_size);

}  // namespace

// Every init gets gop 30, stats time 1 and source rate 30. Only the picture size changes the
// mode's own words. For example, VBR gives 1024 at 480 and 4096 at 1080p, and the CVBR rows carry
// five own words instead of one.
TEST_F(SampleCommVencTest, RateControlWordsAt30Fps) {
    struct {
        const char* name;
        init5 init;
        ot_pic_size size;
        ot_venc_rc_mode mode;
        // The length of this list also sets how many words words() reads. Fields past it are not
        // checked.
        std::vector<td_u32> words;  // gop, stats, src, dst, then the mode's own
    } cases[] = {
        {"vbr 360p", sample_comm_venc_h264_vbr_param_init, PIC_360P, OT_VENC_RC_MODE_H264_VBR, {30, 1, 30, 30, 2048}},
        {"vbr 480", sample_comm_venc_h264_vbr_param_init, PIC_D1_NTSC, OT_VENC_RC_MODE_H264_VBR, {30, 1, 30, 30, 1024}},
        {"vbr 720p", sample_comm_venc_h264_vbr_param_init, PIC_720P, OT_VENC_RC_MODE_H264_VBR, {30, 1, 30, 30, 3072}},
        {"vbr 1080p", sample_comm_venc_h264_vbr_param_init, PIC_1080P, OT_VENC_RC_MODE_H264_VBR, {30, 1, 30, 30, 4096}},
        {"avbr 2592x1944",
         sample_comm_venc_h264_avbr_param_init,
         PIC_2592X1944,
         OT_VENC_RC_MODE_H264_AVBR,
         {30, 1, 30, 30, 6144}},
        {"avbr 4k",
         sample_comm_venc_h264_avbr_param_init,
         PIC_3840X2160,
         OT_VENC_RC_MODE_H264_AVBR,
         {30, 1, 30, 30, 10240}},
        {"avbr 4000x3000",
         sample_comm_venc_h264_avbr_param_init,
         PIC_4000X3000,
         OT_VENC_RC_MODE_H264_AVBR,
         {30, 1, 30, 30, 15360}},
        {"avbr 8k",
         sample_comm_venc_h264_avbr_param_init,
         PIC_7680X4320,
         OT_VENC_RC_MODE_H264_AVBR,
         {30, 1, 30, 30, 25600}},
        {"cvbr 360p",
         sample_comm_venc_h264_cvbr_param_init,
         PIC_360P,
         OT_VENC_RC_MODE_H264_CVBR,
         {30, 1, 30, 30, 26624, 1, 1, 17408, 5120}},
        {"cvbr 480",
         sample_comm_venc_h264_cvbr_param_init,
         PIC_D1_NTSC,
         OT_VENC_RC_MODE_H264_CVBR,
         {30, 1, 30, 30, 1536, 1, 1, 1536, 256}},
        {"cvbr 720p",
         sample_comm_venc_h264_cvbr_param_init,
         PIC_720P,
         OT_VENC_RC_MODE_H264_CVBR,
         {30, 1, 30, 30, 2048, 1, 1, 1536, 512}},
        {"cvbr 1080p",
         sample_comm_venc_h264_cvbr_param_init,
         PIC_1080P,
         OT_VENC_RC_MODE_H264_CVBR,
         {30, 1, 30, 30, 3072, 1, 1, 3072, 1024}},
        {"cvbr 640x512",
         sample_comm_venc_h264_cvbr_param_init,
         PIC_640X512,
         OT_VENC_RC_MODE_H264_CVBR,
         {30, 1, 30, 30, 4096, 1, 1, 2560, 512}},
        {"cvbr 2592x1944",
         sample_comm_venc_h264_cvbr_param_init,
         PIC_2592X1944,
         OT_VENC_RC_MODE_H264_CVBR,
         {30, 1, 30, 30, 7168, 1, 1, 6144, 2048}},
        {"cvbr 4k",
         sample_comm_venc_h264_cvbr_param_init,
         PIC_3840X2160,
         OT_VENC_RC_MODE_H264_CVBR,
         {30, 1, 30, 30, 13312, 1, 1, 10240, 3072}},
        {"cvbr 4000x3000",
         sample_comm_venc_h264_cvbr_param_init,
         PIC_4000X3000,
         OT_VENC_RC_MODE_H264_CVBR,
         {30, 1, 30, 30, 17408, 1, 1, 15360, 4096}},
        {"cvbr 8k",
         sample_comm_venc_h264_cvbr_param_init,
         PIC_7680X4320,
         OT_VENC_RC_MODE_H264_CVBR,
         {30, 1, 30, 30, 29696, 1, 1, 20480, 5120}},
        {"qvbr 480",
         sample_comm_venc_h264_qvbr_param_init,
         PIC_D1_NTSC,
         OT_VENC_RC_MODE_H264_QVBR,
         {30, 1, 30, 30, 1536}},
        {"qvbr 720p",
         sample_comm_venc_h264_qvbr_param_init,
         PIC_720P,
         OT_VENC_RC_MODE_H264_QVBR,
         {30, 1, 30, 30, 3072}},
        {"qvbr 1080p",
         sample_comm_venc_h264_qvbr_param_init,
         PIC_1080P,
         OT_VENC_RC_MODE_H264_QVBR,
         {30, 1, 30, 30, 4096}},
        {"h265 qvbr 640x512",
         sample_comm_venc_h265_qvbr_param_init,
         PIC_640X512,
         OT_VENC_RC_MODE_H265_QVBR,
         {30, 1, 30, 30, 17408}},
        {"h265 qvbr 8k",
         sample_comm_venc_h265_qvbr_param_init,
         PIC_7680X4320,
         OT_VENC_RC_MODE_H265_QVBR,
         {30, 1, 30, 30, 25600}},
    };
    // Each row starts from a zero-initialised attribute, so nothing carries over from the previous
    // init.
    for (const auto& c : cases) {
        ot_venc_chn_attr a{};
        // The row name is streamed into every failure message, because all rows run inside the one
        // test.
        ASSERT_EQ(c.init(&a, 30, 1, 30, c.size), TD_SUCCESS) << c.name;
        EXPECT_EQ(a.rc_attr.rc_mode, c.mode) << c.name;
        EXPECT_EQ(words(a, c.words.size()), c.words) << c.name;
    }
}

// Comparing with the 30 fps table: at 60 fps and stats time 3, CVBR 1080p moves from 3072 to 5120
// in the fifth and eighth words and from 1 to 3 in the sixth. The last word stays 1024.
TEST_F(SampleCommVencTest, BitRatesScaleWithTheFrameRate) {
    // One attribute serves both calls. The nine CVBR words matching exactly shows the second init
    // rewrites them all rather than keeping the VBR values.
    ot_venc_chn_attr a{};
    // 1024 x 25 / 30 = 853 (integer division), then + 2048.
    ASSERT_EQ(sample_comm_venc_h264_vbr_param_init(&a, 25, 2, 25, PIC_720P), TD_SUCCESS);
    // Words are gop 25, stats 2, then source and destination 25 taken from the third argument, and
    // then the scaled bit rate.
    EXPECT_EQ(words(a, 5), (std::vector<td_u32>{25, 2, 25, 25, 2901}));
    ASSERT_EQ(sample_comm_venc_h264_cvbr_param_init(&a, 60, 3, 60, PIC_1080P), TD_SUCCESS);
    EXPECT_EQ(words(a, 9), (std::vector<td_u32>{60, 3, 60, 60, 5120, 3, 1, 5120, 1024}));
}

TEST_F(SampleCommVencTest, QpMapAndFixedQp) {
    ot_venc_chn_attr a{};
    // Arguments are gop 30, frame rate 25 and stats time 2, so the words come back as 30, 2, 25,
    // 25.
    ASSERT_EQ(sample_comm_venc_h264_qpmap_param_init(&a, 30, 25, 2), TD_SUCCESS);
    EXPECT_EQ(a.rc_attr.rc_mode, OT_VENC_RC_MODE_H264_QPMAP);
    EXPECT_EQ(words(a, 4), (std::vector<td_u32>{30, 2, 25, 25}));
    // A nonzero value is planted in qpmap_mode. The fifth word reading 0 afterwards shows the
    // H.265 QP-map init writes that field.
    a.rc_attr.h265_qpmap.qpmap_mode = 9;
    ASSERT_EQ(sample_comm_venc_h265_qpmap_param_init(&a, 30, 25, 2), TD_SUCCESS);
    EXPECT_EQ(a.rc_attr.rc_mode, OT_VENC_RC_MODE_H265_QPMAP);
    EXPECT_EQ(words(a, 5), (std::vector<td_u32>{30, 2, 25, 25, 0}));
    ASSERT_EQ(sample_comm_venc_h264_fixqp_param_init(&a, 30, 25), TD_SUCCESS);
    EXPECT_EQ(a.rc_attr.rc_mode, OT_VENC_RC_MODE_H264_FIXQP);
    // The fixed-QP words start with gop 30 and the 25 fps source and destination rates, followed
    // by the values the init sets.
    EXPECT_EQ(words(a, 6), (std::vector<td_u32>{30, 25, 25, 25, 30, 32}));
    ASSERT_EQ(sample_comm_venc_h265_fixqp_param_init(&a, 30, 25), TD_SUCCESS);
    EXPECT_EQ(a.rc_attr.rc_mode, OT_VENC_RC_MODE_H265_FIXQP);
    // A null attribute is rejected with TD_FAILURE.
    EXPECT_EQ(sample_comm_venc_h265_fixqp_param_init(nullptr, 30, 25), TD_FAILURE);
}

TEST_F(SampleCommVencTest, GopAttributes) {
    ot_venc_gop_attr bipred{};
    bipred.gop_mode = OT_VENC_GOP_MODE_BIPRED_B;
    // Fields are set in declaration order, so b_qp_delta is 3 and ip_qp_delta 4, as the checks
    // below read them.
    bipred.bipred_b = {2, 3, 4};
    ot_venc_chn_attr a{};
    // Baseline with bipredictive B frames on H.264 is raised to main. A high profile at 167 is
    // left as it was.
    a.venc_attr.profile = OT_VENC_H264_PROFILE_BASELINE;
    ASSERT_EQ(sample_comm_venc_set_gop_attr(OT_PT_H264, &a, &bipred), TD_SUCCESS);
    EXPECT_EQ(a.gop_attr.gop_mode, OT_VENC_GOP_MODE_BIPRED_B);
    EXPECT_EQ(a.gop_attr.bipred_b.ip_qp_delta, 4);
    EXPECT_EQ(a.venc_attr.profile, static_cast<td_u32>(OT_VENC_H264_PROFILE_MAIN));
    a.venc_attr.profile = OT_VENC_H264_PROFILE_HIGH;
    ASSERT_EQ(sample_comm_venc_set_gop_attr(OT_PT_H264, &a, &bipred), TD_SUCCESS);
    EXPECT_EQ(a.venc_attr.profile, static_cast<td_u32>(OT_VENC_H264_PROFILE_HIGH));
    // H.265 main profile is 0 too, and keeps it.
    a.venc_attr.profile = 0;
    ASSERT_EQ(sample_comm_venc_set_gop_attr(OT_PT_H265, &a, &bipred), TD_SUCCESS);
    EXPECT_EQ(a.venc_attr.profile, 0U);
    // Pictures have no GOP: mode and first word 0, the rest left as it was.
    ASSERT_EQ(sample_comm_venc_set_gop_attr(OT_PT_JPEG, &a, &bipred), TD_SUCCESS);
    EXPECT_EQ(a.gop_attr.gop_mode, OT_VENC_GOP_MODE_NORMAL_P);
    EXPECT_EQ(a.gop_attr.normal_p.ip_qp_delta, 0);
    // b_qp_delta still holding 3 from the bipred call shows the JPEG path does not zero the whole
    // GOP union.
    EXPECT_EQ(a.gop_attr.bipred_b.b_qp_delta, 3);
}

namespace {

// Builds a 1080p channel that ss_mpi_venc_create_chn accepts. buf_size 1555200 is 1920 × 1080 × 3
// / 4.
ot_venc_chn_attr channel(ot_payload_type type, ot_venc_rc_mode mode) {
    ot_venc_chn_attr a{};
    a.venc_attr.type = type;
    a.venc_attr.max_pic_width = a.venc_attr.pic_width = 1920;
    a.venc_attr.max_pic_height = a.venc_attr.pic_height = 1080;
    a.venc_attr.buf_size = 1555200;
    a.venc_attr.is_by_frame = TD_TRUE;
    a.venc_attr.h264_attr = {TD_FALSE, 100};
    a.rc_attr.rc_mode = mode;
    // Fixed-QP modes get the fixed-QP layout. Every other mode, including the H.265 and AVBR ones,
    // is filled through the h264_cbr layout, which relies on the shared leading words.
    if (mode == OT_VENC_RC_MODE_H264_FIXQP || mode == OT_VENC_RC_MODE_H265_FIXQP) {
        a.rc_attr.h264_fixqp = {30, 30, 30, 25, 30, 32};
    } else {
        a.rc_attr.h264_cbr = {30, 1, 30, 30, 1536};
    }
    return a;
}

}  // namespace

// CBR and VBR channels get their QP bounds rewritten with re-encoding set to 0, and the H.264 and
// H.265 CBR bounds differ. AVBR and fixed-QP channels get no set_rc_param call and read back with
// max_reencode_times 2.
TEST_F(SampleCommVencTest, CloseReencodeByRateControlMode) {
    start_media();
    struct {
        ot_payload_type type;
        ot_venc_rc_mode mode;
        ot_venc_rc_qp_param expected;
        bool written;
    } cases[] = {
        {OT_PT_H264, OT_VENC_RC_MODE_H264_CBR, {48, 12, 48, 12, 0, TD_FALSE}, true},
        {OT_PT_H265, OT_VENC_RC_MODE_H265_CBR, {51, 20, 51, 32, 0, TD_FALSE}, true},
        {OT_PT_H264, OT_VENC_RC_MODE_H264_VBR, {51, 0, 51, 0, 0, TD_FALSE}, true},
        {OT_PT_H265, OT_VENC_RC_MODE_H265_VBR, {51, 0, 51, 0, 0, TD_FALSE}, true},
        {OT_PT_H265, OT_VENC_RC_MODE_H265_AVBR, {51, 0, 51, 0, 2, TD_FALSE}, false},
        {OT_PT_H264, OT_VENC_RC_MODE_H264_FIXQP, {51, 0, 51, 0, 2, TD_FALSE}, false},
    };
    for (const auto& c : cases) {
        ot_venc_chn_attr a = channel(c.type, c.mode);
        // Channel 0 is created anew per row and destroyed at the end of the row, so the next row's
        // create does not collide.
        ASSERT_EQ(ss_mpi_venc_create_chn(0, &a), TD_SUCCESS) << c.mode;
        // Clearing the log here leaves only the calls made by close_reencode for logged() to
        // inspect.
        ss_mpi_test::clear_call_log();
        EXPECT_EQ(sample_comm_venc_close_reencode(0), TD_SUCCESS) << c.mode;
        ot_venc_rc_param p{};
        ASSERT_EQ(ss_mpi_venc_get_rc_param(0, &p), TD_SUCCESS);
        // The QP fields are read through the h264_cbr_param member for every mode, relying on the
        // parameter union sharing that layout.
        const ot_venc_rc_qp_param& q = p.h264_cbr_param;
        EXPECT_EQ(q.max_i_qp, c.expected.max_i_qp) << c.mode;
        EXPECT_EQ(q.min_i_qp, c.expected.min_i_qp) << c.mode;
        EXPECT_EQ(q.max_qp, c.expected.max_qp) << c.mode;
        EXPECT_EQ(q.min_qp, c.expected.min_qp) << c.mode;
        EXPECT_EQ(q.max_reencode_times, c.expected.max_reencode_times) << c.mode;
        EXPECT_EQ(logged("ss_mpi_venc_set_rc_param(0)=0"), c.written) << c.mode;
        ASSERT_EQ(ss_mpi_venc_destroy_chn(0), TD_SUCCESS);
    }
}

TEST_F(SampleCommVencTest, CloseReencodeFailures) {
    start_media();
    // With no channel, reading the rate-control parameters fails, and the function reports
    // TD_FAILURE.
    EXPECT_EQ(sample_comm_venc_close_reencode(0), TD_FAILURE);  // no channel
    ot_venc_chn_attr a = channel(OT_PT_H265, OT_VENC_RC_MODE_H265_CBR);
    ASSERT_EQ(ss_mpi_venc_create_chn(0, &a), TD_SUCCESS);
    // Failing the read and then the write in turn shows that an error at either step makes the
    // function return TD_FAILURE, not the MPI error code.
    for (const char* step : {"ss_mpi_venc_get_rc_param", "ss_mpi_venc_set_rc_param"}) {
        fail(step, OT_ERR_VENC_NOT_PERM);
        EXPECT_EQ(sample_comm_venc_close_reencode(0), TD_FAILURE) << step;
    }
}

TEST_F(SampleCommVencTest, StopGoesOnToDestroyAfterAFailedStop) {
    start_media();
    ot_venc_chn_attr a = channel(OT_PT_H265, OT_VENC_RC_MODE_H265_CBR);
    ASSERT_EQ(ss_mpi_venc_create_chn(0, &a), TD_SUCCESS);
    // Starting reception gives the first stop a channel that is actually receiving.
    ot_venc_start_param start{-1};
    ASSERT_EQ(ss_mpi_venc_start_recv_pic(0, &start), TD_SUCCESS);
    ss_mpi_test::clear_call_log();
    EXPECT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);
    // Stop always runs stop_chn then destroy_chn in that order, here both succeeding.
    EXPECT_EQ(log(), (std::vector<std::string>{"ss_mpi_venc_stop_chn(0)=0", "ss_mpi_venc_destroy_chn(0)=0"}));

    ASSERT_EQ(ss_mpi_venc_create_chn(0, &a), TD_SUCCESS);
    ss_mpi_test::clear_call_log();
    fail("ss_mpi_venc_stop_chn", OT_ERR_VENC_NOT_PERM);
    // The failed stop_chn is not returned. Stop goes on to destroy and reports the destroy's
    // result.
    EXPECT_EQ(sample_comm_venc_stop(0), TD_SUCCESS);  // it was not receiving: the destroy works
    EXPECT_EQ(log().size(), 2U);
    // The channel is already gone, so destroy fails and so does stop.
    EXPECT_EQ(sample_comm_venc_stop(0), TD_FAILURE);  // nothing left to destroy
    // After both stops, no channel or other module object remains.
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}
