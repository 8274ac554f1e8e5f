// Set-up layer: decoder buffer sizes, pool plans, the module pool, channel
// attributes and low delay.
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"
#include "platform/mpi/src/mpi_core.h"

namespace core = ss_mpi_core;

// The low-delay flag is state that outlives a single test, so TearDown clears it before the base
// fixture tears down. Without this, one test that enables it would change later results.
class SampleCommVdecTest : public MpiTest {
protected:
    void TearDown() override {
        sample_comm_vdec_set_lowdelay_en(TD_FALSE);
        MpiTest::TearDown();
    }
};

namespace {

// The helper builds a compat-mode video request with two display frames. By default it asks for 5
// frame buffers, 2 reference frames, IP decoding and 8-bit samples.
sample_vdec_attr video(ot_payload_type type, td_u32 w, td_u32 h, td_u32 frames = 5, td_u32 refs = 2,
                       ot_video_dec_mode dec_mode = OT_VIDEO_DEC_MODE_IP,
                       ot_data_bit_width bits = OT_DATA_BIT_WIDTH_8) {
    sample_vdec_attr a{};
    a.type = type;
    a.mode = OT_VDEC_SEND_MODE_COMPAT;
    a.width = w;
    a.height = h;
    a.frame_buf_cnt = frames;
    a.display_frame_num = 2;
    a.sample_vdec_video = {dec_mode, refs, bits};
    return a;
}

// The helper builds a picture request with 3 frame buffers and an alpha of 255. The send mode is
// left zeroed.
sample_vdec_attr picture(ot_payload_type type, td_u32 w, td_u32 h, ot_pixel_format format) {
    sample_vdec_attr a{};
    a.type = type;
    a.width = w;
    a.height = h;
    a.frame_buf_cnt = 3;
    a.sample_vdec_picture = {format, 255};
    return a;
}

// The helper sizes one channel through a one-element array.
sample_vdec_buf sizes(const sample_vdec_attr& a) {
    sample_vdec_buf b{};
    sample_comm_vdec_cal_vb_size(1, &a, 1, &b);
    return b;
}

// A pool is one entry of a planned pool table, as a block size and count. The defaulted == lets
// whole plans be compared as vectors.
struct pool {
    td_u64 size;
    td_u32 count;
    bool operator==(const pool&) const = default;
};

// The helper runs the two planning steps in order, sizing and then pool configuration, over every
// request. It returns the first max_pool_cnt entries of the table. The optional result receives
// the configuration call's return code, so an over-limit plan can be seen even when the table
// comes back partial.
std::vector<pool> plan(std::vector<sample_vdec_attr> attrs, td_s32* result = nullptr) {
    std::vector<sample_vdec_buf> buf(attrs.size());
    auto n = static_cast<td_u32>(attrs.size());
    sample_comm_vdec_cal_vb_size(n, attrs.data(), n, buf.data());
    ot_vb_cfg cfg{};
    td_s32 r = sample_comm_vdec_config_vb_pool(n, attrs.data(), n, buf.data(), &cfg);
    if (result != nullptr) *result = r;
    std::vector<pool> out;
    for (td_u32 i = 0; i < cfg.max_pool_cnt; ++i)
        out.push_back({cfg.common_pool[i].blk_size, cfg.common_pool[i].blk_cnt});
    return out;
}

}  // namespace

TEST_F(SampleCommVdecTest, BufferSizes) {
    struct {
        sample_vdec_attr attr;
        td_u32 pic;
        td_u32 tmv;
    } cases[] = {
        {video(OT_PT_H265, 1920, 1080), 3146496, 130560},
        {video(OT_PT_H264, 1920, 1080), 3146496, 0},  // decode mode 1: no TMV
        {video(OT_PT_H264, 1920, 1080, 5, 2, OT_VIDEO_DEC_MODE_IPB), 3146496, 522240},
        // 10-bit H.265 adds 2 bits per pixel of the aligned picture.
        {video(OT_PT_H265, 1920, 1080, 5, 2, OT_VIDEO_DEC_MODE_IP, OT_DATA_BIT_WIDTH_10),
         3146496 + 1920 * 2 / 8 * 1088 * 3 / 2, 130560},
        {video(OT_PT_H265, 8192, 8192), (8192 * 8192 + 128 * 8192 / 4) * 3 / 2, 128 * 128 * 256},
        {video(OT_PT_H265, 8193, 1080), 0, 0},
        {video(OT_PT_H264, 1080, 8193), 0, 0},
        {video(OT_PT_MP4VIDEO, 1920, 1080), 3146496, 0},
        {video(OT_PT_MP4VIDEO, 4097, 1080), 0, 0},
        {picture(OT_PT_JPEG, 1920, 1080, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420), 1920 * 1088 * 3 / 2, 0},
        {picture(OT_PT_MJPEG, 1920, 1080, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422), 1920 * 1088 * 2, 0},
        {picture(OT_PT_JPEG, 16384, 16384, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420), 16384U * 16384 * 3 / 2, 0},
        {picture(OT_PT_JPEG, 16385, 16, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420), 0, 0},
    };
    for (const auto& c : cases) {
        sample_vdec_buf b = sizes(c.attr);
        EXPECT_EQ(b.pic_buf_size, c.pic) << c.attr.type << " " << c.attr.width << "x" << c.attr.height;
        EXPECT_EQ(b.tmv_buf_size, c.tmv) << c.attr.type << " " << c.attr.width << "x" << c.attr.height;
    }
}

TEST_F(SampleCommVdecTest, PoolPlans) {
    // Pictures first, then the TMV buffers (reference frames + 1 each).
    EXPECT_EQ(plan({video(OT_PT_H265, 1920, 1080, 5, 2)}), (std::vector<pool>{{3146496, 5}, {130560, 3}}));
    EXPECT_EQ(plan({video(OT_PT_H264, 1920, 1080, 5, 2)}), (std::vector<pool>{{3146496, 5}}));
    // Equal sizes merge, whichever codec asked.
    EXPECT_EQ(plan({video(OT_PT_H265, 1920, 1080, 5, 2), video(OT_PT_H264, 1280, 720, 4, 1),
                    video(OT_PT_H264, 1920, 1080, 3, 2), video(OT_PT_H265, 1920, 1080, 2, 4)}),
              (std::vector<pool>{{3146496, 10}, {1391040, 4}, {130560, 8}}));
}

TEST_F(SampleCommVdecTest, PlanCountsOnlyTheRequestsInUse) {
    std::vector<sample_vdec_attr> attrs = {video(OT_PT_H265, 1920, 1080, 5, 2), video(OT_PT_H264, 1280, 720)};
    sample_vdec_buf buf[2]{};
    ot_vb_cfg cfg{};
    // One channel of a two-entry array.
    sample_comm_vdec_cal_vb_size(1, attrs.data(), 2, buf);
    ASSERT_EQ(sample_comm_vdec_config_vb_pool(1, attrs.data(), 2, buf, &cfg), TD_SUCCESS);
    EXPECT_EQ(cfg.max_pool_cnt, 2U);
    // Two channels, but an array of one.
    sample_comm_vdec_cal_vb_size(2, attrs.data(), 1, buf);
    ASSERT_EQ(sample_comm_vdec_config_vb_pool(2, attrs.data(), 1, buf, &cfg), TD_SUCCESS);
    EXPECT_EQ(cfg.max_pool_cnt, 2U);
}

// The pool table holds at most 16 entries, and exceeding it makes pool configuration fail.
TEST_F(SampleCommVdecTest, PlanNeedingMoreThanSixteenPoolsFails) {
    // Nine distinct H.265 sizes need nine picture and nine TMV pools.
    std::vector<sample_vdec_attr> attrs;
    // Widths 640, 704, ... 1152 give nine distinct sizes. Each H.265 size needs a picture pool and
    // a TMV pool, 18 in all.
    for (td_u32 i = 0; i < 9; ++i) attrs.push_back(video(OT_PT_H265, 640 + 64 * i, 480));
    td_s32 r = TD_SUCCESS;
    plan(attrs, &r);
    EXPECT_EQ(r, TD_FAILURE);
    // Eight fit exactly.
    attrs.pop_back();
    auto pools = plan(attrs, &r);
    EXPECT_EQ(r, TD_SUCCESS);
    EXPECT_EQ(pools.size(), 16U);
    // Seventeen distinct picture sizes fail in the picture pass already.
    std::vector<sample_vdec_attr> many;
    // H.264 in IP mode needs no TMV, so only 17 distinct picture pools exceed the limit.
    for (td_u32 i = 0; i < 17; ++i) many.push_back(video(OT_PT_H264, 640 + 64 * i, 480));
    plan(many, &r);
    EXPECT_EQ(r, TD_FAILURE);
}

TEST_F(SampleCommVdecTest, ModulePoolOfTheStartUpRequest) {
    // start_media receives the same 64 common blocks of 3110400 bytes as the system tests.
    start_media({{3110400, 64}});
    sample_vdec_attr attr = video(OT_PT_H265, 1920, 1080, 5, 2);
    // The 128 passed is the array size, and only the first of the one channel's entries is read.
    // The log shows the module pool cycle: exit, configure with the two planned pools, then init.
    ASSERT_EQ(sample_comm_vdec_init_vb_pool(1, &attr, 128), TD_SUCCESS);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_vb_exit_mod_common_pool(4)=0",
                         "ss_mpi_vb_set_mod_pool_cfg(4,2)=0",
                         "ss_mpi_vb_init_mod_common_pool(4)=0",
                     }));
    // The module pools follow the same plan as PoolPlans: 5 picture blocks and 2+1 TMV blocks.
    auto pools = core::vb_mod_pools(OT_VB_UID_VDEC);
    ASSERT_EQ(pools.size(), 2U);
    EXPECT_EQ(pools[0].blk_size, 3146496U);
    EXPECT_EQ(pools[0].blk_cnt, 5U);
    EXPECT_EQ(pools[1].blk_size, 130560U);
    EXPECT_EQ(pools[1].blk_cnt, 3U);
    // Again: the old module pool goes first.
    ASSERT_EQ(sample_comm_vdec_init_vb_pool(1, &attr, 128), TD_SUCCESS);
    EXPECT_EQ(core::vb_mod_pools(OT_VB_UID_VDEC).size(), 2U);
}

TEST_F(SampleCommVdecTest, BadRequestsFailBeforeAnyPoolChanges) {
    start_media();
    sample_vdec_attr attr = video(OT_PT_H265, 1920, 1080, 5, 2);
    // A valid first call sets up two module pools that the rejected calls below must leave in
    // place.
    ASSERT_EQ(sample_comm_vdec_init_vb_pool(1, &attr, 1), TD_SUCCESS);
    ss_mpi_test::clear_call_log();
    std::vector<sample_vdec_attr> attrs(129, attr);
    // An array size of 129 is over the accepted 128.
    EXPECT_EQ(sample_comm_vdec_init_vb_pool(1, attrs.data(), 129), TD_FAILURE);
    EXPECT_EQ(sample_comm_vdec_init_vb_pool(1, nullptr, 1), TD_FAILURE);
    std::vector<sample_vdec_attr> distinct;
    for (td_u32 i = 0; i < 9; ++i) distinct.push_back(video(OT_PT_H265, 640 + 64 * i, 480));
    // Nine distinct H.265 sizes plan 18 pools, over the limit of 16.
    EXPECT_EQ(sample_comm_vdec_init_vb_pool(9, distinct.data(), 9), TD_FAILURE);
    // All three rejections happen before any VB call, so the log is empty and the earlier pools
    // survive.
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(core::vb_mod_pools(OT_VB_UID_VDEC).size(), 2U);
}

TEST_F(SampleCommVdecTest, ModulePoolFailures) {
    start_media();
    sample_vdec_attr attr = video(OT_PT_H265, 1920, 1080, 5, 2);
    fail("ss_mpi_vb_set_mod_pool_cfg", OT_ERR_VB_NOT_PERM);
    // A failed configure step's error code is returned to the caller unchanged.
    EXPECT_EQ(sample_comm_vdec_init_vb_pool(1, &attr, 1), OT_ERR_VB_NOT_PERM);
    ss_mpi_test::clear_call_log();
    fail("ss_mpi_vb_init_mod_common_pool", OT_ERR_VB_NO_BUF);
    // A failed module-pool init instead returns TD_FAILURE. The pool is exited again afterwards,
    // as the fourth log entry shows.
    EXPECT_EQ(sample_comm_vdec_init_vb_pool(1, &attr, 1), TD_FAILURE);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_vb_exit_mod_common_pool(4)=0",
                         "ss_mpi_vb_set_mod_pool_cfg(4,2)=0",
                         "ss_mpi_vb_init_mod_common_pool(4)=0xa0018011",
                         "ss_mpi_vb_exit_mod_common_pool(4)=0",
                     }));
}

TEST_F(SampleCommVdecTest, ChannelAttributes) {
    ot_vdec_chn_attr a{};
    sample_vdec_attr h265 = video(OT_PT_H265, 1920, 1080, 5, 2);
    ASSERT_EQ(sample_comm_vdec_config_attr(&a, &h265), TD_SUCCESS);
    EXPECT_EQ(a.type, OT_PT_H265);
    EXPECT_EQ(a.mode, OT_VDEC_SEND_MODE_COMPAT);
    EXPECT_EQ(a.pic_width, 1920U);
    EXPECT_EQ(a.pic_height, 1080U);
    // The stream buffer is sized as width * height, one byte per pixel.
    EXPECT_EQ(a.stream_buf_size, 1920U * 1080U);
    EXPECT_EQ(a.frame_buf_cnt, 5U);
    EXPECT_EQ(a.frame_buf_size, 3146496U);
    EXPECT_EQ(a.video_attr.ref_frame_num, 2U);
    // H.265 always enables temporal MVP, while H.264 enables it only in IPB mode.
    EXPECT_EQ(a.video_attr.temporal_mvp_en, TD_TRUE);

    sample_vdec_attr h264 = video(OT_PT_H264, 1920, 1080, 5, 2, OT_VIDEO_DEC_MODE_IP);
    ASSERT_EQ(sample_comm_vdec_config_attr(&a, &h264), TD_SUCCESS);
    EXPECT_EQ(a.video_attr.temporal_mvp_en, TD_FALSE);
    h264.sample_vdec_video.dec_mode = OT_VIDEO_DEC_MODE_IPB;
    ASSERT_EQ(sample_comm_vdec_config_attr(&a, &h264), TD_SUCCESS);
    EXPECT_EQ(a.video_attr.temporal_mvp_en, TD_TRUE);

    sample_vdec_attr jpeg = picture(OT_PT_JPEG, 1920, 1080, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422);
    jpeg.mode = OT_VDEC_SEND_MODE_STREAM;
    ASSERT_EQ(sample_comm_vdec_config_attr(&a, &jpeg), TD_SUCCESS);
    // A JPEG request asking for stream mode is switched to frame mode, and its reference-frame
    // count is zeroed.
    EXPECT_EQ(a.mode, OT_VDEC_SEND_MODE_FRAME);  // whole pictures
    EXPECT_EQ(a.frame_buf_size, 1920U * 1088U * 2U);
    EXPECT_EQ(a.video_attr.ref_frame_num, 0U);

    sample_vdec_attr huge = video(OT_PT_H265, 8200, 1080);
    // An oversized picture is still accepted. It just gets a frame buffer size of zero, matching
    // the zero from sizing.
    ASSERT_EQ(sample_comm_vdec_config_attr(&a, &huge), TD_SUCCESS);
    EXPECT_EQ(a.frame_buf_size, 0U);
    EXPECT_EQ(sample_comm_vdec_config_attr(nullptr, &huge), TD_FAILURE);
}

TEST_F(SampleCommVdecTest, LowDelayOnlyWhileTheFlagIsSet) {
    start_media();
    ot_vdec_mod_param mod{};
    ASSERT_EQ(ss_mpi_vdec_get_mod_param(&mod), TD_SUCCESS);
    ot_vdec_chn_attr a{};
    sample_vdec_attr h265 = video(OT_PT_H265, 1920, 1080, 5, 2);
    ASSERT_EQ(sample_comm_vdec_config_attr(&a, &h265), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vdec_create_chn(0, &a), TD_SUCCESS);
    ss_mpi_test::clear_call_log();

    // With the flag clear, configuring low delay succeeds without making any VDEC call.
    EXPECT_EQ(sample_comm_vdec_get_lowdelay_en(), TD_FALSE);
    EXPECT_EQ(sample_comm_config_ldy_attr(0), TD_SUCCESS);
    EXPECT_TRUE(log().empty());

    sample_comm_vdec_set_lowdelay_en(TD_TRUE);
    ASSERT_EQ(sample_comm_config_ldy_attr(0), TD_SUCCESS);
    ot_low_delay_info ld{};
    ASSERT_EQ(ss_mpi_vdec_get_low_delay_attr(0, &ld), TD_SUCCESS);
    EXPECT_EQ(ld.enable, TD_TRUE);
    // Once the flag is set, low delay is enabled with a line count of 16 and the channel is put
    // into preview display mode.
    EXPECT_EQ(ld.line_cnt, 16U);
    ot_video_display_mode dm = OT_VIDEO_DISPLAY_MODE_PLAYBACK;
    ASSERT_EQ(ss_mpi_vdec_get_display_mode(0, &dm), TD_SUCCESS);
    EXPECT_EQ(dm, OT_VIDEO_DISPLAY_MODE_PREVIEW);

    fail("ss_mpi_vdec_set_display_mode", OT_ERR_VDEC_NOT_PERM);
    // The display-mode call's error is returned unchanged. Channel 9 was never created, so it
    // fails with OT_ERR_VDEC_UNEXIST.
    EXPECT_EQ(sample_comm_config_ldy_attr(0), OT_ERR_VDEC_NOT_PERM);
    EXPECT_EQ(sample_comm_config_ldy_attr(9), OT_ERR_VDEC_UNEXIST);
}
