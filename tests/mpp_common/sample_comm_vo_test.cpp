// Set-up layer: HDMI output start and stop, window layouts, interface timings.
#include "mpp_common/sample_comm.h"
#include "platform/mpi/mpi_fixture.h"

// SetUp starts the media system before each test. TearDown turns the process-wide HDMI RGB flag
// back off, so a test that sets it does not change later tests.
class SampleCommVoTest : public MpiTest {
protected:
    void SetUp() override {
        MpiTest::SetUp();
        start_media();
    }
    void TearDown() override {
        sample_comm_vo_set_hdmi_rgb_mode(TD_FALSE);
        MpiTest::TearDown();
    }

    // The system's HDMI output configuration.
    static mpp_vo_config_t config() {
        // Every test starts from this full-HD HDMI setup and changes only the fields it exercises.
        mpp_vo_config_t c{};
        c.vo_dev = 0;
        c.vo_intf_type = OT_VO_INTF_HDMI;
        c.intf_sync = OT_VO_OUT_1080P60;
        c.pic_size = PIC_1080P;
        c.bg_color = 0xFF;
        c.pix_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        // A rectangle covering the whole 1080p screen is replaced by the timing's size, as the
        // 720p timing test shows. A smaller rectangle is kept.
        c.disp_rect = {0, 0, 1920, 1080};
        c.image_size = {1920, 1080};
        // Read back later as the layer's display_buf_len.
        c.dis_buf_len = 3;
        c.vo_mode = VO_MODE_1MUX;
        return c;
    }

    // Reads back the rectangle of windows 0 to count−1 on layer 0. A failed read is reported with
    // its index, and a zero rectangle is pushed so the vector still has count entries.
    static std::vector<ot_rect> windows(td_u32 count) {
        std::vector<ot_rect> out;
        for (td_u32 i = 0; i < count; ++i) {
            ot_vo_chn_attr a{};
            EXPECT_EQ(ss_mpi_vo_get_chn_attr(0, static_cast<ot_vo_chn>(i), &a), TD_SUCCESS) << i;
            out.push_back(a.rect);
        }
        return out;
    }
};

namespace {
// Compares all four fields, position and size.
bool same_rect(const ot_rect& a, const ot_rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
}  // namespace

TEST_F(SampleCommVoTest, FullHdOutputAtSixtyHertz) {
    mpp_vo_config_t c = config();
    ASSERT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);
    ot_vo_video_layer_attr layer{};
    ASSERT_EQ(ss_mpi_vo_get_video_layer_attr(0, &layer), TD_SUCCESS);
    EXPECT_TRUE(same_rect(layer.display_rect, {0, 0, 1920, 1080}));
    EXPECT_EQ(layer.img_size.width, 1920U);
    EXPECT_EQ(layer.img_size.height, 1080U);
    // The frame rate comes from the 1080P60 timing.
    EXPECT_EQ(layer.display_frame_rate, 60U);
    EXPECT_EQ(layer.display_buf_len, 3U);
    auto w = windows(1);
    EXPECT_TRUE(same_rect(w[0], {0, 0, 1920, 1080}));
    ot_vo_chn_attr none{};
    // One-window mode configures only window 0, so window 1 reports OT_ERR_VO_NOT_CONFIG.
    EXPECT_EQ(ss_mpi_vo_get_chn_attr(0, 1, &none), OT_ERR_VO_NOT_CONFIG);  // one window only
    ot_hdmi_attr hdmi{};
    ASSERT_EQ(ss_mpi_hdmi_get_attr(OT_HDMI_ID_0, &hdmi), TD_SUCCESS);
    EXPECT_EQ(hdmi.video_format, OT_HDMI_VIDEO_FORMAT_1080P_60);
    EXPECT_EQ(static_cast<int>(hdmi.video_format), 0);
    EXPECT_TRUE(logged("ss_mpi_hdmi_start(0)=0"));
    // Device, layer, window, and HDMI initialised, open and started.
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 6U);

    ss_mpi_test::clear_call_log();
    ASSERT_EQ(sample_comm_vo_stop_vo(&c), TD_SUCCESS);
    // Teardown runs in reverse of start-up. HDMI is stopped, closed and deinitialised first, then
    // the window, the layer and the device are disabled.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_hdmi_stop(0)=0",
                         "ss_mpi_hdmi_close(0)=0",
                         "ss_mpi_hdmi_deinit()=0",
                         "ss_mpi_vo_disable_chn(0,0)=0",
                         "ss_mpi_vo_disable_video_layer(0)=0",
                         "ss_mpi_vo_disable(0)=0",
                     }));
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(SampleCommVoTest, SmallerPictureKeepsItsRectangleAndSize) {
    mpp_vo_config_t c = config();
    c.disp_rect = {320, 180, 1280, 720};
    c.image_size = {1280, 720};
    ASSERT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);
    ot_vo_video_layer_attr layer{};
    ASSERT_EQ(ss_mpi_vo_get_video_layer_attr(0, &layer), TD_SUCCESS);
    // The layer keeps the offset rectangle, while the window is placed relative to the 1280x720
    // image, at 0,0 and filling it.
    EXPECT_TRUE(same_rect(layer.display_rect, {320, 180, 1280, 720}));
    EXPECT_EQ(layer.img_size.width, 1280U);
    EXPECT_EQ(layer.img_size.height, 720U);
    EXPECT_TRUE(same_rect(windows(1)[0], {0, 0, 1280, 720}));
}

TEST_F(SampleCommVoTest, FullHdRectangleFollowsTheTiming) {
    // A 720p timing with the default rectangle: the layer takes the timing's size.
    mpp_vo_config_t c = config();
    c.intf_sync = OT_VO_OUT_720P50;
    ASSERT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);
    ot_vo_video_layer_attr layer{};
    ASSERT_EQ(ss_mpi_vo_get_video_layer_attr(0, &layer), TD_SUCCESS);
    EXPECT_TRUE(same_rect(layer.display_rect, {0, 0, 1280, 720}));
    EXPECT_EQ(layer.img_size.width, 1280U);
    // 50 is taken from the 720P50 timing.
    EXPECT_EQ(layer.display_frame_rate, 50U);
    ot_hdmi_attr hdmi{};
    ASSERT_EQ(ss_mpi_hdmi_get_attr(OT_HDMI_ID_0, &hdmi), TD_SUCCESS);
    EXPECT_EQ(hdmi.video_format, OT_HDMI_VIDEO_FORMAT_720P_50);
}

TEST_F(SampleCommVoTest, InterfaceTimings) {
    struct {
        ot_vo_intf_sync sync;
        td_u32 w, h, fps;
    } cases[] = {
        {OT_VO_OUT_PAL, 720, 576, 25},
        {OT_VO_OUT_1080I60, 1920, 1080, 30},
        {OT_VO_OUT_1080P60, 1920, 1080, 60},
        {OT_VO_OUT_1400x1050_60, 1400, 1050, 60},
        {OT_VO_OUT_3840x2160_50, 3840, 2160, 50},
        {OT_VO_OUT_7680x4320_30, 7680, 4320, 30},
        {OT_VO_OUT_1080x1920_60, 1080, 1920, 60},
        {OT_VO_OUT_USER, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Outputs start at 1, so the USER row shows that all three are written as 0.
        td_u32 w = 1, h = 1, fps = 1;
        ASSERT_EQ(sample_comm_vo_get_width_height(c.sync, &w, &h, &fps), TD_SUCCESS) << c.sync;
        EXPECT_EQ(w, c.w) << c.sync;
        EXPECT_EQ(h, c.h) << c.sync;
        EXPECT_EQ(fps, c.fps) << c.sync;
    }
    // OT_VO_OUT_BUTT has no entry and fails.
    td_u32 w = 0, h = 0, fps = 0;
    EXPECT_EQ(sample_comm_vo_get_width_height(OT_VO_OUT_BUTT, &w, &h, &fps), TD_FAILURE);
}

TEST_F(SampleCommVoTest, WindowLayouts) {
    ot_vo_video_layer_attr layer{};
    // Only img_size is set, because get_chn_attr divides that area into the grid.
    layer.img_size = {1920, 1080};
    struct {
        sample_vo_mode mode;
        td_u32 count;
        td_u32 index;
        // Each window sits at column index % columns and row index / columns. For example, 9MUX
        // index 8 is column 2, row 2 of 640x360 cells, giving 1280,720. In 2X4, index 7 is column
        // 1, row 3 of 960x270 cells, giving 960,810.
        ot_rect rect;
    } cases[] = {
        {VO_MODE_1MUX, 1, 0, {0, 0, 1920, 1080}},
        {VO_MODE_2MUX, 2, 1, {960, 0, 960, 540}},
        {VO_MODE_4MUX, 4, 3, {960, 540, 960, 540}},
        {VO_MODE_9MUX, 9, 8, {1280, 720, 640, 360}},
        {VO_MODE_16MUX, 16, 5, {480, 270, 480, 270}},
        {VO_MODE_49MUX, 49, 8, {274, 154, 274, 154}},
        {VO_MODE_25MUX, 25, 6, {384, 216, 384, 216}},
        {VO_MODE_36MUX, 36, 7, {320, 180, 320, 180}},
        // 1080 / 8 = 135: odd heights and offsets are made even.
        {VO_MODE_64MUX, 64, 9, {240, 134, 240, 134}},
        {VO_MODE_2X4, 8, 7, {960, 810, 960, 270}},
    };
    for (const auto& c : cases) {
        sample_vo_wnd_info info{};
        ASSERT_EQ(sample_comm_vo_get_wnd_info(c.mode, &info), TD_SUCCESS) << c.mode;
        EXPECT_EQ(info.wnd_num, c.count) << c.mode;
        ot_vo_chn_attr a{};
        // The window count and grid come from info, and the cell size from the layer's image size.
        ASSERT_EQ(sample_comm_vo_get_chn_attr(&info, &layer, c.index, &a), TD_SUCCESS);
        EXPECT_TRUE(same_rect(a.rect, c.rect))
            << c.mode << ": " << a.rect.x << "," << a.rect.y << " " << a.rect.width << "x" << a.rect.height;
    }
    sample_vo_wnd_info info{};
    // VO_MODE_BUTT is rejected.
    EXPECT_EQ(sample_comm_vo_get_wnd_info(VO_MODE_BUTT, &info), TD_FAILURE);
}

TEST_F(SampleCommVoTest, SixteenWindowsOnTheScreen) {
    mpp_vo_config_t c = config();
    c.vo_mode = VO_MODE_16MUX;
    ASSERT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);
    auto w = windows(16);
    // The last of 16 windows is column 3, row 3 of 480x270 cells: 3 × 480 = 1440 and 3 × 270 =
    // 810.
    EXPECT_TRUE(same_rect(w[15], {1440, 810, 480, 270}));
    ASSERT_EQ(sample_comm_vo_stop_vo(&c), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(SampleCommVoTest, FailuresUndoTheLayerAndTheDevice) {
    mpp_vo_config_t c = config();
    // A failed window enable returns the MPI error itself. It ends with the layer and then the
    // device disabled, and HDMI is never initialised.
    fail("ss_mpi_vo_enable_chn", OT_ERR_VO_NOT_PERM);
    EXPECT_EQ(sample_comm_vo_start_vo(&c), OT_ERR_VO_NOT_PERM);
    auto l = log();
    ASSERT_GE(l.size(), 2U);
    EXPECT_EQ(l[l.size() - 2], "ss_mpi_vo_disable_video_layer(0)=0");
    EXPECT_EQ(l.back(), "ss_mpi_vo_disable(0)=0");
    EXPECT_FALSE(logged("ss_mpi_hdmi_init()=0"));

    ss_mpi_test::clear_call_log();
    // A failure while setting the layer happens before the layer is enabled, so only the device is
    // disabled afterwards.
    fail("ss_mpi_vo_set_video_layer_attr", OT_ERR_VO_ILLEGAL_PARAM);
    EXPECT_EQ(sample_comm_vo_start_vo(&c), OT_ERR_VO_ILLEGAL_PARAM);
    EXPECT_EQ(log().back(), "ss_mpi_vo_disable(0)=0");

    // A failed device enable is reported as TD_FAILURE rather than its error code, and nothing is
    // left behind.
    fail("ss_mpi_vo_enable", OT_ERR_VO_NOT_PERM);
    EXPECT_EQ(sample_comm_vo_start_vo(&c), TD_FAILURE);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);

    // An unknown timing is refused by the device.
    c.intf_sync = OT_VO_OUT_BUTT;
    EXPECT_EQ(sample_comm_vo_start_vo(&c), TD_FAILURE);
    // Null configurations are rejected by both start and stop.
    EXPECT_EQ(sample_comm_vo_start_vo(nullptr), TD_FAILURE);
    EXPECT_EQ(sample_comm_vo_stop_vo(nullptr), TD_FAILURE);
}

TEST_F(SampleCommVoTest, HdmiFailureLeavesTheOutputStanding) {
    mpp_vo_config_t c = config();
    fail("ss_mpi_hdmi_set_attr", OT_ERR_HDMI_ILLEGAL_PARAM);
    // The HDMI failure does not fail start-up. The video output stays up but HDMI is not started.
    EXPECT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);
    EXPECT_FALSE(logged("ss_mpi_hdmi_start(0)=0"));
    // Stopping goes on past HDMI steps that fail.
    fail("ss_mpi_hdmi_stop", OT_ERR_HDMI_NOT_PERM);
    // A failing HDMI stop is passed over. The remaining HDMI steps and the VO teardown run, and
    // success is returned.
    EXPECT_EQ(sample_comm_vo_stop_vo(&c), TD_SUCCESS);
    EXPECT_TRUE(logged("ss_mpi_hdmi_deinit()=0"));
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
}

TEST_F(SampleCommVoTest, StopEndsAtTheFirstFailingStep) {
    mpp_vo_config_t c = config();
    c.vo_intf_type = OT_VO_INTF_BT1120;  // no HDMI
    ASSERT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);
    EXPECT_FALSE(logged("ss_mpi_hdmi_init()=0"));
    fail("ss_mpi_vo_disable_video_layer", OT_ERR_VO_NOT_PERM);
    ss_mpi_test::clear_call_log();
    // VO teardown steps, unlike the HDMI ones, return the first failure's code and stop there.
    EXPECT_EQ(sample_comm_vo_stop_vo(&c), OT_ERR_VO_NOT_PERM);
    EXPECT_EQ(log().back(), "ss_mpi_vo_disable_video_layer(0)=0xa00f800d");
}

TEST_F(SampleCommVoTest, RgbModeSetsTheHdmiColourMatrix) {
    mpp_vo_config_t c = config();
    // This flag is global. Started with it set, the HDMI parameters carry the colour matrix value
    // checked below.
    sample_comm_vo_set_hdmi_rgb_mode(TD_TRUE);
    ASSERT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);
    ot_vo_hdmi_param p{};
    ASSERT_EQ(ss_mpi_vo_get_hdmi_param(0, &p), TD_SUCCESS);
    EXPECT_EQ(static_cast<int>(p.csc.csc_matrix), 19);
}

TEST_F(SampleCommVoTest, UserTimingTakesTheDeviceFrameRate) {
    mpp_vo_config_t c = config();
    c.intf_sync = OT_VO_OUT_USER;
    c.sync_info.hact = 1920;
    c.sync_info.vact = 1080;
    // A user timing needs its active size and user sync parameters filled in here, because no
    // preset supplies them.
    c.user_sync = {0, 148500, 1, TD_FALSE};
    c.dev_frame_rate = 48;
    c.disp_rect = {0, 0, 1280, 720};
    c.image_size = {1280, 720};
    c.vo_intf_type = OT_VO_INTF_BT1120;
    ASSERT_EQ(sample_comm_vo_start_vo(&c), TD_SUCCESS);
    // The configured device frame rate is applied to the device, and the layer's display frame
    // rate follows it.
    EXPECT_TRUE(logged("ss_mpi_vo_set_dev_frame_rate(0,48)=0"));
    ot_vo_video_layer_attr layer{};
    ASSERT_EQ(ss_mpi_vo_get_video_layer_attr(0, &layer), TD_SUCCESS);
    EXPECT_EQ(layer.display_frame_rate, 48U);
}
