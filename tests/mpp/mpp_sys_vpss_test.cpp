// Media system and scaler wrappers: binds, start-up and exit of the media
// system, the graph's scaler group, low delay, output size, crops and the
// operations the running system does not use.
#include <vector>

#include "link/link_test_util.h"
#include "mpp/mpp_sys/mpp_sys.h"
#include "mpp/mpp_vpss/mpp_vpss.h"
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"

using link_test::StdoutCapture;

class MppSysTest : public MpiTest {};
class MppVpssTest : public MpiTest {};

namespace {
// Binds (5,0,0) to (7,0,0). The call log prints the source and then the destination, in that
// order.
constexpr mpp_bind_t kVdecToVpss{{5, 0, 0}, {7, 0, 0}};
const td_bool kChn0[MPP_VPSS_CHN_NUM] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
// Only channel 0 is enabled, at 1280 x 720. The other channels keep zero sizes.
const ot_size kSizes[MPP_VPSS_CHN_NUM] = {{1280, 720}, {0, 0}, {0, 0}, {0, 0}};
}  // namespace

TEST_F(MppSysTest, BindAndUnbindLogTheirFailures) {
    start_media();
    EXPECT_EQ(mpp_comm_sys_bind(kVdecToVpss), 0);
    {
        // The inner scope keeps this capture to the failing bind, so the capture for the unbind
        // below starts empty.
        StdoutCapture out;
        EXPECT_EQ(mpp_comm_sys_bind(kVdecToVpss), -1);  // that destination has its source
        EXPECT_NE(out.text().find("[SYS-ERROR]"), std::string::npos);
        EXPECT_NE(out.text().find("ss_mpi_sys_bind.ret:0xa0028004 !"), std::string::npos);
    }
    EXPECT_EQ(mpp_comm_sys_unbind(kVdecToVpss), 0);
    StdoutCapture out;
    EXPECT_EQ(mpp_comm_sys_unbind(kVdecToVpss), -1);
    EXPECT_NE(out.text().find("ss_mpi_sys_unbind.ret:0xa0028005 !"), std::string::npos);
    // The log records all four calls with their results. This shows the wrappers pass each failure
    // code through before returning -1.
    EXPECT_EQ(log("ss_mpi_sys_"),
              (std::vector<std::string>{"ss_mpi_sys_bind(5,0,0,7,0,0)=0", "ss_mpi_sys_bind(5,0,0,7,0,0)=0xa0028004",
                                        "ss_mpi_sys_unbind(5,0,0,7,0,0)=0",
                                        "ss_mpi_sys_unbind(5,0,0,7,0,0)=0xa0028005"}));
}

TEST_F(MppSysTest, InitSetsPoolsSystemAndViModes) {
    mpp_sys_init_param_t p{};
    p.vb_cfg.max_pool_cnt = 4;
    p.vb_cfg.common_pool[0] = {4096, 2, OT_VB_REMAP_MODE_NONE, {}};
    p.supplement_config = 0x10;
    p.vi_vpss_mode = OT_VI_ONLINE_VPSS_OFFLINE;
    p.vi_video_mode = OT_VI_VIDEO_MODE_ADVANCED;
    // Init hands on the pool configuration, the supplement configuration and both VI modes. Each
    // setting is read back through the fake below.
    ASSERT_EQ(mpp_comm_sys_init(&p), 0);
    ot_vi_vpss_mode mode{};
    ASSERT_EQ(ss_mpi_sys_get_vi_vpss_mode(&mode), TD_SUCCESS);
    EXPECT_EQ(mode.mode[0], OT_VI_ONLINE_VPSS_OFFLINE);
    ot_vi_video_mode video{};
    ASSERT_EQ(ss_mpi_sys_get_vi_video_mode(&video), TD_SUCCESS);
    EXPECT_EQ(video, OT_VI_VIDEO_MODE_ADVANCED);
    ot_vb_supplement_cfg sup{};
    ASSERT_EQ(ss_mpi_vb_get_supplement_conf(&sup), TD_SUCCESS);
    EXPECT_EQ(sup.supplement_cfg, 0x10u);

    // After a reset, first a failing system init and then a failing VI-VPSS mode setting each make
    // the whole init return -1.
    ss_mpi_test::reset();
    fail("ss_mpi_sys_init", OT_ERR_SYS_NOT_PERM);
    EXPECT_EQ(mpp_comm_sys_init(&p), -1);
    fail("ss_mpi_sys_set_vi_vpss_mode", OT_ERR_SYS_NOT_PERM);
    EXPECT_EQ(mpp_comm_sys_init(&p), -1);
}

TEST_F(MppSysTest, DeinitStopsAtTheFirstFailure) {
    start_media();
    fail("ss_mpi_sys_exit", OT_ERR_SYS_BUSY);
    // The system exit comes before any pool call, so its failure stops deinit before any
    // ss_mpi_vb_ call is made.
    EXPECT_EQ(mpp_comm_sys_deinit(), -1);
    EXPECT_TRUE(log("ss_mpi_vb_").empty());
    ss_mpi_test::clear_call_log();
    // A block still held keeps the pools: the exit of the pools fails.
    const ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 1024, nullptr);
    ASSERT_NE(blk, OT_VB_INVALID_HANDLE);
    // Deinit can be run again after a failure. Here it gets as far as the pool exit, which is the
    // last call made and the one that fails.
    EXPECT_EQ(mpp_comm_sys_deinit(), -1);
    EXPECT_EQ(log().back(), "ss_mpi_vb_exit()=0xa0018041");
    ASSERT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    // Once the block is back, the same deinit succeeds and no pool is left.
    EXPECT_EQ(mpp_comm_sys_deinit(), 0);
    EXPECT_EQ(ss_mpi_test::leaks().vb_pools, 0u);
}

TEST_F(MppSysTest, UnusedSystemHelpers) {
    mpp_sys_init_param_t p{};
    // These are the default configuration's values as the test expects them: two common pools of 8
    // blocks each, the third pool empty, and room for 128 pools.
    mpp_get_default_vb_cfg(&p);
    EXPECT_EQ(p.vb_cfg.max_pool_cnt, 128u);
    EXPECT_EQ(p.vb_cfg.common_pool[0].blk_size, 12493440u);
    EXPECT_EQ(p.vb_cfg.common_pool[0].blk_cnt, 8u);
    EXPECT_EQ(p.vb_cfg.common_pool[1].blk_size, 4177920u);
    EXPECT_EQ(p.vb_cfg.common_pool[1].blk_cnt, 8u);
    EXPECT_EQ(p.vb_cfg.common_pool[2].blk_cnt, 0u);
    EXPECT_EQ(p.supplement_config, 17u);
    ASSERT_EQ(mpp_comm_sys_init(&p), 0);
    EXPECT_EQ(mpp_comm_sys_deinit(), 0);
    // The media system with no pools.
    ss_mpi_test::clear_call_log();
    // This init sets a pool configuration with no pools before starting the system. A failing pool
    // init then makes it return -1.
    EXPECT_EQ(mpp_sys_init(), 0);
    EXPECT_TRUE(logged("ss_mpi_vb_set_conf(0)=0"));
    EXPECT_TRUE(logged("ss_mpi_sys_init()=0"));
    fail("ss_mpi_vb_init", OT_ERR_VB_NOT_PERM);
    EXPECT_EQ(mpp_sys_init(), -1);
}

TEST_F(MppVpssTest, GroupWithItsEnabledChannelsAndLowDelay) {
    start_media();
    const td_bool enable[MPP_VPSS_CHN_NUM] = {TD_TRUE, TD_FALSE, TD_TRUE, TD_FALSE};
    const ot_size sizes[MPP_VPSS_CHN_NUM] = {{1280, 720}, {640, 360}, {640, 512}, {0, 0}};
    // Channel 1 has a size but is not enabled, so it is never set. Only channels 0 and 2 get
    // attributes and low delay.
    ASSERT_EQ(mpp_common_start_vpss(3, enable, sizes), 0);
    ot_vpss_grp_attr g{};
    ASSERT_EQ(ss_mpi_vpss_get_grp_attr(3, &g), TD_SUCCESS);
    // The group's maximum is 1920 x 1080 whatever the channel sizes are.
    EXPECT_EQ(g.max_width, 1920u);
    EXPECT_EQ(g.max_height, 1080u);
    for (ot_vpss_chn c : {0, 2}) {
        ot_vpss_chn_attr a{};
        ASSERT_EQ(ss_mpi_vpss_get_chn_attr(3, c, &a), TD_SUCCESS);
        EXPECT_EQ(a.width, sizes[c].width);
        EXPECT_EQ(a.height, sizes[c].height);
        EXPECT_EQ(a.depth, 1u);
        EXPECT_EQ(a.compress_mode, OT_COMPRESS_MODE_NONE);
        ot_low_delay_info ld{};
        ASSERT_EQ(ss_mpi_vpss_get_low_delay_attr(3, c, &ld), TD_SUCCESS);
        EXPECT_EQ(ld.enable, TD_TRUE);
        EXPECT_EQ(ld.line_cnt, 300u);
    }
    EXPECT_TRUE(logged("ss_mpi_vpss_set_chn_attr(3,2)=0"));
    EXPECT_FALSE(logged("ss_mpi_vpss_set_chn_attr(3,1)=0"));
    EXPECT_FALSE(logged("ss_mpi_vpss_get_low_delay_attr(3,1)=0"));

    // A low-delay failure does not fail the start.
    fail("ss_mpi_vpss_set_low_delay_attr", OT_ERR_VPSS_NOT_PERM);
    EXPECT_EQ(mpp_common_start_vpss(4, kChn0, kSizes), 0);
    // Group 9 was never created, so setting low delay directly on it fails.
    EXPECT_EQ(mpp_comm_vpss_set_low_delay(9, 0), -1);
    fail("ss_mpi_vpss_create_grp", OT_ERR_VPSS_NOT_PERM);
    EXPECT_EQ(mpp_common_start_vpss(5, kChn0, kSizes), -1);
}

TEST_F(MppVpssTest, FixResolution) {
    start_media();
    ASSERT_EQ(mpp_common_start_vpss(0, kChn0, kSizes), 0);
    // Only the width and height change; the depth of 1 set at start stays.
    ASSERT_EQ(mpp_common_vpss_fix_resolution(0, 0, PIC_640X512), 0);
    ot_vpss_chn_attr a{};
    ASSERT_EQ(ss_mpi_vpss_get_chn_attr(0, 0, &a), TD_SUCCESS);
    EXPECT_EQ(a.width, 640u);
    EXPECT_EQ(a.height, 512u);
    EXPECT_EQ(a.depth, 1u);  // the rest stays

    ot_vpss_ext_chn_attr ext{};
    // The default extended channel is 3840 x 2160 with a source frame rate of -1. The test then
    // binds it to channel 0 before starting it as channel 4.
    mpp_common_vpss_get_default_ext_chn_attr(&ext);
    EXPECT_EQ(ext.width, 3840u);
    EXPECT_EQ(ext.height, 2160u);
    EXPECT_EQ(ext.pixel_format, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    EXPECT_EQ(ext.frame_rate.src_frame_rate, -1);
    ext.bind_chn = 0;
    ASSERT_EQ(mpp_common_vpss_start_ext_chn(0, 4, &ext), 0);
    // For an extended channel the size goes through the extended attribute calls, as the logged
    // set_ext_chn_attr shows.
    ASSERT_EQ(mpp_common_vpss_fix_resolution(0, 4, PIC_720P), 0);
    ASSERT_EQ(ss_mpi_vpss_get_ext_chn_attr(0, 4, &ext), TD_SUCCESS);
    EXPECT_EQ(ext.width, 1280u);
    EXPECT_EQ(ext.height, 720u);
    EXPECT_TRUE(logged("ss_mpi_vpss_set_ext_chn_attr(0,4)=0"));

    EXPECT_EQ(mpp_common_vpss_fix_resolution(0, 0, 33), -1);  // no such picture size
    EXPECT_EQ(mpp_common_vpss_fix_resolution(0, 1, PIC_720P), -1);  // channel never set
    // Disabling the extended channel a second time still returns 0.
    EXPECT_EQ(mpp_common_vpss_disable_chn(0, 4), 0);
    EXPECT_EQ(mpp_common_vpss_disable_chn(0, 4), 0);
}

// A centred crop of 1/ratio of the picture, in thousandths.
TEST_F(MppVpssTest, RatioCrop) {
    start_media();
    ASSERT_EQ(mpp_common_start_vpss(0, kChn0, kSizes), 0);
    struct Case {
        int ratio;
        td_s32 offset;
        td_u32 size;
    };
    // A ratio r gives a side of 1000 / r and an offset of (1000 - side) / 2, in integers. For r =
    // 3 the side is 333 and the offset is 667 / 2 = 333. For r = 4 the side is 250 and the offset
    // is 375.
    for (Case c : {Case{1, 0, 1000}, Case{2, 250, 500}, Case{4, 375, 250}, Case{3, 333, 333}}) {
        ASSERT_EQ(mpp_common_vpss_ratio_crop(0, c.ratio), 0) << c.ratio;
        ot_crop_info crop{};
        ASSERT_EQ(ss_mpi_vpss_get_grp_crop(0, &crop), TD_SUCCESS);
        EXPECT_EQ(crop.enable, TD_TRUE);
        EXPECT_EQ(crop.crop_coord, OT_COORD_RATIO);
        EXPECT_EQ(crop.crop_rect.x, c.offset) << c.ratio;
        EXPECT_EQ(crop.crop_rect.y, c.offset) << c.ratio;
        EXPECT_EQ(crop.crop_rect.width, c.size) << c.ratio;
        EXPECT_EQ(crop.crop_rect.height, c.size) << c.ratio;
    }
    ss_mpi_test::clear_call_log();
    // A ratio of zero or below is rejected before any MPI call, so the log stays empty.
    EXPECT_EQ(mpp_common_vpss_ratio_crop(0, 0), -1);
    EXPECT_EQ(mpp_common_vpss_ratio_crop(0, -3), -1);
    EXPECT_TRUE(log().empty());
}

TEST_F(MppVpssTest, AbsoluteCropsAndRotation) {
    start_media();
    ASSERT_EQ(mpp_common_start_vpss(0, kChn0, kSizes), 0);
    const ot_rect r{16, 8, 640, 360};
    // An absolute crop keeps the rectangle in pixels, marked OT_COORD_ABS, unlike the ratio crop.
    ASSERT_EQ(mpp_common_vpss_abs_crop(0, &r), 0);
    ot_crop_info crop{};
    ASSERT_EQ(ss_mpi_vpss_get_grp_crop(0, &crop), TD_SUCCESS);
    EXPECT_EQ(crop.crop_coord, OT_COORD_ABS);
    EXPECT_EQ(crop.crop_rect.width, 640u);
    ASSERT_EQ(mpp_common_vpss_chn_abs_crop(0, 0, &r), 0);
    ASSERT_EQ(ss_mpi_vpss_get_chn_crop(0, 0, &crop), TD_SUCCESS);
    EXPECT_EQ(crop.enable, TD_TRUE);
    EXPECT_EQ(crop.crop_rect.x, 16);
    EXPECT_EQ(mpp_common_vpss_abs_crop(0, nullptr), -1);
    ASSERT_EQ(mpp_common_vpss_fixed_rotation(0, 0, OT_ROTATION_180), 0);
    ot_rotation rot{};
    ASSERT_EQ(ss_mpi_vpss_get_chn_rotation(0, 0, &rot), TD_SUCCESS);
    EXPECT_EQ(rot, OT_ROTATION_180);
    // Group 7 was never created, so the rotation call on it fails.
    EXPECT_EQ(mpp_common_vpss_fixed_rotation(7, 0, OT_ROTATION_90), -1);
}

// Group 0 fed by VI pipe 0, and back down without leftovers.
TEST_F(MppVpssTest, VideoInputGroup) {
    start_media();
    // Creates group 0 with channel 0 at 3840 x 2160 and binds it from (16,0,0).
    ASSERT_EQ(mpp_vpss_init(), 0);
    EXPECT_TRUE(logged("ss_mpi_sys_bind(16,0,0,7,0,0)=0"));
    ot_vpss_chn_attr a{};
    ASSERT_EQ(ss_mpi_vpss_get_chn_attr(0, 0, &a), TD_SUCCESS);
    EXPECT_EQ(a.width, 3840u);
    EXPECT_EQ(a.height, 2160u);
    // Stop undoes the bind and the group, leaving no binds and no module objects.
    EXPECT_EQ(mpp_vpss_stop(), 0);
    EXPECT_TRUE(logged("ss_mpi_sys_unbind(16,0,0,7,0,0)=0"));
    EXPECT_EQ(ss_mpi_test::leaks().binds, 0u);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0u);
}
