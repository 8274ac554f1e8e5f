// Set-up layer: picture sizes, media system start, VI-VPSS modes.
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"

class SampleCommSysTest : public MpiTest {};

// The table is indexed by ot_pic_size in enum order, so entry i must stay aligned with enum value
// i. The values repeat: 720x480 and 720x576 each appear twice, under different enum names.
TEST_F(SampleCommSysTest, PictureSizeTable) {
    const ot_size expected[PIC_BUTT] = {
        {352, 288},   {640, 360},   {720, 576},   {720, 480},   {960, 576},   {1280, 720},  {1920, 1080},
        {720, 480},   {720, 576},   {800, 600},   {1024, 768},  {1280, 1024}, {1366, 768},  {1440, 900},
        {1280, 800},  {1600, 1200}, {1680, 1050}, {1920, 1200}, {640, 480},   {640, 512},   {1920, 2160},
        {2560, 1440}, {2560, 1600}, {2592, 1520}, {2592, 1944}, {2688, 1520}, {3840, 2160}, {4096, 2160},
        {3000, 3000}, {4000, 3000}, {6080, 2800}, {7680, 4320}, {3840, 8640},
    };
    // Every enum value below PIC_BUTT must map to a size. The stream message i names the failing
    // index.
    for (int i = 0; i < PIC_BUTT; ++i) {
        ot_size size{};
        ASSERT_EQ(sample_comm_sys_get_pic_size(static_cast<ot_pic_size>(i), &size), TD_SUCCESS) << i;
        EXPECT_EQ(size.width, expected[i].width) << i;
        EXPECT_EQ(size.height, expected[i].height) << i;
    }
    // The size is seeded with 1x1 so the test can show that a rejected call leaves the output
    // untouched.
    ot_size size{1, 1};
    // The table holds 33 entries, so index 33 is the first value past the end and -1 is the first
    // value before the start.
    EXPECT_EQ(sample_comm_sys_get_pic_size(static_cast<ot_pic_size>(33), &size), TD_FAILURE);
    EXPECT_EQ(sample_comm_sys_get_pic_size(static_cast<ot_pic_size>(-1), &size), TD_FAILURE);
    EXPECT_EQ(size.width, 1U);
    // A null output pointer is rejected, even for a valid size.
    EXPECT_EQ(sample_comm_sys_get_pic_size(PIC_1080P, nullptr), TD_FAILURE);
}

namespace {
// This is one common pool of 64 blocks, each 1920*1080*3/2 = 3110400 bytes. It is the same
// start-up request the VDEC tests pass to start_media.
ot_vb_cfg start_up_cfg() {
    ot_vb_cfg cfg{};
    cfg.max_pool_cnt = 256;
    cfg.common_pool[0].blk_size = 3110400;
    cfg.common_pool[0].blk_cnt = 64;
    return cfg;
}
}  // namespace

TEST_F(SampleCommSysTest, InitClearsThePreviousRunFirst) {
    ot_vb_cfg cfg = start_up_cfg();
    // The supplement argument 0x10 shows up in the log as its decimal value, 16.
    ASSERT_EQ(sample_comm_sys_init_with_vb_supplement(&cfg, 0x10), TD_SUCCESS);
    // The exits come before any configuration, so a system left running by an earlier start is
    // shut down first. Pool configuration then precedes VB init, which precedes system init.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_sys_exit()=0",
                         "ss_mpi_vb_exit()=0",
                         "ss_mpi_vb_set_conf(256)=0",
                         "ss_mpi_vb_set_supplement_conf(16)=0",
                         "ss_mpi_vb_init()=0",
                         "ss_mpi_sys_init()=0",
                     }));
    // A second start over a running system works: the exit comes first.
    ss_mpi_test::clear_call_log();
    ASSERT_EQ(sample_comm_sys_init_with_vb_supplement(&cfg, 0x10), TD_SUCCESS);
    // Exactly one VB pool is outstanding after the second start, so the restart replaced the first
    // pool instead of adding to it.
    EXPECT_EQ(ss_mpi_test::leaks().vb_pools, 1U);
    ot_vb_supplement_cfg sup{};
    ASSERT_EQ(ss_mpi_vb_get_supplement_conf(&sup), TD_SUCCESS);
    EXPECT_EQ(sup.supplement_cfg, 0x10U);
    EXPECT_TRUE(stop_media());
}

TEST_F(SampleCommSysTest, InitStopsAtTheFirstFailure) {
    // A null config is caught only after the two exit calls have already run, and nothing further
    // is logged.
    EXPECT_EQ(sample_comm_sys_init_with_vb_supplement(nullptr, 0x10), TD_FAILURE);
    EXPECT_EQ(log(), (std::vector<std::string>{"ss_mpi_sys_exit()=0", "ss_mpi_vb_exit()=0"}));

    ot_vb_cfg cfg = start_up_cfg();
    const char* steps[] = {"ss_mpi_vb_set_conf", "ss_mpi_vb_set_supplement_conf", "ss_mpi_vb_init", "ss_mpi_sys_init"};
    // Each pass injects a failure into one of the four set-up steps in turn. The call log is reset
    // and re-enabled first, so every pass starts from a fresh log.
    for (const char* step : steps) {
        ss_mpi_test::reset();
        ss_mpi_test::enable_call_log(true);
        fail(step, OT_ERR_VB_NOT_PERM);
        EXPECT_EQ(sample_comm_sys_init_with_vb_supplement(&cfg, 0x10), TD_FAILURE) << step;
        // rfind(step, 0) == 0 tests that the last logged entry begins with the failing step's
        // name.
        EXPECT_EQ(log().back().rfind(step, 0), 0U) << step;  // nothing after the failing step
    }
}

// start_media runs first so that the system calls setting and reading the VI-VPSS mode have a
// running system.
TEST_F(SampleCommSysTest, ViVpssModeOfEveryPipe) {
    start_media();
    struct {
        ot_vi_vpss_mode_type mode;
        ot_vi_vpss_mode_type pipe0;
        ot_vi_vpss_mode_type others;
    } cases[] = {
        {OT_VI_OFFLINE_VPSS_OFFLINE, OT_VI_OFFLINE_VPSS_OFFLINE, OT_VI_OFFLINE_VPSS_OFFLINE},
        {OT_VI_OFFLINE_VPSS_ONLINE, OT_VI_OFFLINE_VPSS_ONLINE, OT_VI_OFFLINE_VPSS_ONLINE},
        {OT_VI_ONLINE_VPSS_ONLINE, OT_VI_ONLINE_VPSS_ONLINE, OT_VI_OFFLINE_VPSS_OFFLINE},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sample_comm_vi_set_vi_vpss_mode(c.mode, OT_VI_VIDEO_MODE_NORM), TD_SUCCESS);
        ot_vi_vpss_mode got{};
        ASSERT_EQ(ss_mpi_sys_get_vi_vpss_mode(&got), TD_SUCCESS);
        EXPECT_EQ(got.mode[0], c.pipe0);
        for (int pipe = 1; pipe < OT_VI_MAX_PIPE_NUM; ++pipe) EXPECT_EQ(got.mode[pipe], c.others) << pipe;
    }
    // A failing video-mode call makes the whole set-up fail, even though the VI-VPSS mode call
    // before it succeeded.
    fail("ss_mpi_sys_set_vi_video_mode", OT_ERR_SYS_NOT_PERM);
    EXPECT_EQ(sample_comm_vi_set_vi_vpss_mode(OT_VI_OFFLINE_VPSS_OFFLINE, OT_VI_VIDEO_MODE_NORM), TD_FAILURE);
    // Once the VI-VPSS mode call also fails, the single log entry shows that the VI-VPSS mode is
    // set before the video mode.
    fail("ss_mpi_sys_set_vi_vpss_mode", OT_ERR_SYS_NOT_PERM);
    ss_mpi_test::clear_call_log();
    EXPECT_EQ(sample_comm_vi_set_vi_vpss_mode(OT_VI_OFFLINE_VPSS_OFFLINE, OT_VI_VIDEO_MODE_NORM), TD_FAILURE);
    EXPECT_EQ(log().size(), 1U);  // the video mode is not set after a failed VI-VPSS mode
}
