// The screen (VO) and the scale jobs (VGS).
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/mpi/engines_fixture.h"
#include "platform/mpi/src/color.h"
#include "ss_mpi_vgs.h"

namespace {

// A w x h NV21 picture: a luma ramp and a chroma pattern, so that any shift
// or swap shows.
clips::nv21 pattern(int w, int h) {
    clips::nv21 p{w, h, clips::bytes(static_cast<std::size_t>(w) * h * 3 / 2)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) p.data[static_cast<std::size_t>(y) * w + x] = static_cast<td_u8>(16 + (x + 3 * y) % 220);
    }
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w; x += 2) {
            td_u8* vu = p.data.data() + p.luma_size() + static_cast<std::size_t>(y) * w + x;
            vu[0] = static_cast<td_u8>(60 + (x / 2) % 130);  // V
            vu[1] = static_cast<td_u8>(190 - y % 130);       // U
        }
    }
    return p;
}

// An NV21 picture of one colour.
clips::nv21 solid(int w, int h, td_u8 y, td_u8 v, td_u8 u) {
    clips::nv21 p{w, h, clips::bytes(static_cast<std::size_t>(w) * h, y)};
    for (std::size_t i = 0; i < p.luma_size() / 2; i += 2) {
        p.data.push_back(v);
        p.data.push_back(u);
    }
    return p;
}

}  // namespace

// The media graph's HDMI output: a 1280 x 720 scaler channel bound to the
// one window of a layer displayed at (320, 180) on the 1920 x 1080 screen.
// The picture lands there unchanged; the rest of the screen is the
// background colour.
TEST_F(EnginesTest, ScreenShowsA720pSourceCentredOn1080p) {
    constexpr int kW = 1280, kH = 720;
    start_engines(nv21_size(kW, kH), 4);
    start_vpss(0, 0, kW, kH, 0);
    start_screen({320, 180, kW, kH}, {kW, kH});
    const ot_mpp_chn vpss{OT_ID_VPSS, 0, 0};
    const ot_mpp_chn vo{OT_ID_VO, 0, 0};
    ASSERT_EQ(ss_mpi_sys_bind(&vpss, &vo), TD_SUCCESS);

    const clips::nv21 pic = pattern(kW, kH);
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, nv21_size(kW, kH), nullptr);
    ot_video_frame_info f = frame_in(blk, kW, kH, &pic, 1);
    ASSERT_EQ(ss_mpi_vpss_send_frame(0, &f, kWait), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    ASSERT_TRUE(eventually([] { return ss_mpi_test::vo_frame_count(0, 0) == 1; }));

    ss_mpi_test::vo_screen screen;
    ASSERT_TRUE(ss_mpi_test::vo_snapshot(0, &screen));
    ASSERT_EQ(screen.width, 1920U);
    ASSERT_EQ(screen.height, 1080U);
    ASSERT_EQ(screen.nv21.size(), 1920U * 1080 * 3 / 2);
    const td_u8* y = screen.nv21.data();
    const td_u8* vu = y + 1920 * 1080;
    // Blue background (BT.601, limited range): Y 41, V 110, U 240.
    int wrong_inside = 0, wrong_outside = 0;
    for (int r = 0; r < 1080; ++r) {
        for (int c = 0; c < 1920; ++c) {
            const bool inside = r >= 180 && r < 180 + kH && c >= 320 && c < 320 + kW;
            const td_u8 want = inside ? pic.luma()[(r - 180) * kW + (c - 320)] : 41;
            (inside ? wrong_inside : wrong_outside) += y[r * 1920 + c] != want ? 1 : 0;
        }
    }
    for (int r = 0; r < 540; ++r) {
        for (int c = 0; c < 1920; c += 2) {
            const bool inside = r >= 90 && r < 90 + kH / 2 && c >= 320 && c < 320 + kW;
            const td_u8* got = vu + r * 1920 + c;
            const td_u8* want = inside ? pic.chroma() + (r - 90) * kW + (c - 320) : nullptr;
            const bool ok = inside ? got[0] == want[0] && got[1] == want[1] : got[0] == 110 && got[1] == 240;
            (inside ? wrong_inside : wrong_outside) += ok ? 0 : 1;
        }
    }
    EXPECT_EQ(wrong_inside, 0);
    EXPECT_EQ(wrong_outside, 0);
    EXPECT_EQ(y[180 * 1920 + 320], pic.luma()[0]);
    EXPECT_EQ(y[179 * 1920 + 319], 41);

    // A disabled window shows nothing; the frame goes back.
    ASSERT_EQ(ss_mpi_vo_disable_chn(0, 0), TD_SUCCESS);
    ASSERT_TRUE(ss_mpi_test::vo_snapshot(0, &screen));
    EXPECT_EQ(screen.nv21[540 * 1920 + 960], 16);  // the layer's black
    ASSERT_EQ(ss_mpi_sys_unbind(&vpss, &vo), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vo_disable_video_layer(0), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vo_disable(0), TD_SUCCESS);
    EXPECT_FALSE(ss_mpi_test::vo_snapshot(0, &screen));
    stop_vpss(0, 0);
    EXPECT_EQ(ss_mpi_test::leaks().vb_blocks_held, 0U);
}

class ScaleJobTest : public EnginesTest {
protected:
    void SetUp() override {
        EnginesTest::SetUp();
        start_engines(64 * 48 * 3, 4);
    }

    // A frame of w x h in a fresh block: NV21 or three-plane RGB.
    static ot_video_frame_info frame(ot_vb_blk* blk, td_u32 w, td_u32 h, ot_pixel_format fmt) {
        *blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 64 * 48 * 3, nullptr);
        ot_video_frame_info f = frame_in(*blk, w, h, nullptr, 0);
        f.video_frame.pixel_format = fmt;
        if (fmt == OT_PIXEL_FORMAT_RGB_888_PLANAR) f.video_frame.phys_addr[1] = 0;  // planes follow plane 0
        return f;
    }

    static td_s32 scale(const ot_video_frame_info& in, const ot_video_frame_info& out) {
        ot_vgs_handle job = -1;
        if (td_s32 r = ss_mpi_vgs_begin_job(&job); r != TD_SUCCESS) return r;
        ot_vgs_task_attr task{};
        task.img_in = in;
        task.img_out = out;
        if (td_s32 r = ss_mpi_vgs_add_scale_task(job, &task, OT_VGS_SCALE_COEF_NORM); r != TD_SUCCESS) {
            ss_mpi_vgs_cancel_job(job);
            return r;
        }
        return ss_mpi_vgs_end_job(job);
    }

    static const td_u8* host(const ot_video_frame& f, int plane, td_u64 offset = 0) {
        return static_cast<const td_u8*>(f.virt_addr[0]) + (f.phys_addr[plane] - f.phys_addr[0]) + offset;
    }
};

// Pure red (BT.601 limited: Y 81, V 240, U 90) scaled down keeps its colour
// in NV21 and comes out as R 255, G 0, B 0 in three-plane RGB.
TEST_F(ScaleJobTest, ScalesNv21IntoNv21AndPlanarRgb) {
    ot_vb_blk b_in, b_nv21, b_rgb;
    ot_video_frame_info in = frame(&b_in, 64, 48, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    const clips::nv21 red = solid(64, 48, 81, 240, 90);
    in = frame_in(b_in, 64, 48, &red, 0);
    ot_video_frame_info nv21 = frame(&b_nv21, 32, 24, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    ot_video_frame_info rgb = frame(&b_rgb, 32, 24, OT_PIXEL_FORMAT_RGB_888_PLANAR);
    ASSERT_EQ(scale(in, nv21), TD_SUCCESS);
    ASSERT_EQ(scale(in, rgb), TD_SUCCESS);

    const clips::nv21 small = clips::from_frame(nv21.video_frame);
    for (std::size_t i = 0; i < small.luma_size(); ++i) ASSERT_NEAR(small.data[i], 81, 1) << i;
    for (std::size_t i = 0; i < small.luma_size() / 2; i += 2) {
        ASSERT_NEAR(small.chroma()[i], 240, 1) << i;
        ASSERT_NEAR(small.chroma()[i + 1], 90, 1) << i;
    }
    // Planes R, G, B, each stride x 24 (rows rounded up to even).
    const ot_video_frame& v = rgb.video_frame;
    const td_u64 plane = static_cast<td_u64>(v.stride[0]) * 24;
    const td_u8* r = host(v, 0);
    const td_u8* g = host(v, 0, plane);
    const td_u8* b = host(v, 0, 2 * plane);
    for (td_u32 row = 0; row < 24; ++row) {
        for (td_u32 x = 0; x < 32; ++x) {
            const td_u64 at = row * v.stride[0] + x;
            ASSERT_GE(r[at], 250) << row << "," << x;
            ASSERT_LE(g[at], 5) << row << "," << x;
            ASSERT_LE(b[at], 5) << row << "," << x;
        }
    }
    for (ot_vb_blk blk : {b_in, b_nv21, b_rgb}) EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
}

TEST_F(ScaleJobTest, RefusesOddSizesUnknownFormatsAndGoneMemory) {
    ot_vb_blk b_in, b_out;
    ot_video_frame_info in = frame(&b_in, 64, 48, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    ot_video_frame_info out = frame(&b_out, 32, 24, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    ot_video_frame_info odd = out;
    odd.video_frame.width = 31;
    EXPECT_EQ(scale(in, odd), OT_ERR_VGS_ILLEGAL_PARAM);
    ot_video_frame_info argb = out;
    argb.video_frame.pixel_format = OT_PIXEL_FORMAT_ARGB_8888;
    EXPECT_EQ(scale(in, argb), OT_ERR_VGS_ILLEGAL_PARAM);
    ot_video_frame_info rgb_in = in;
    rgb_in.video_frame.pixel_format = OT_PIXEL_FORMAT_RGB_888_PLANAR;  // not a source format
    EXPECT_EQ(scale(rgb_in, out), OT_ERR_VGS_ILLEGAL_PARAM);
    EXPECT_EQ(ss_mpi_vgs_end_job(12345), OT_ERR_VGS_UNEXIST);
    EXPECT_EQ(ss_mpi_vgs_cancel_job(12345), OT_ERR_VGS_UNEXIST);

    // The source goes back to its pool between the task and the job's end.
    ot_vgs_handle job = -1;
    ASSERT_EQ(ss_mpi_vgs_begin_job(&job), TD_SUCCESS);
    ot_vgs_task_attr task{};
    task.img_in = in;
    task.img_out = out;
    ASSERT_EQ(ss_mpi_vgs_add_scale_task(job, &task, OT_VGS_SCALE_COEF_NORM), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 1U);  // the open job
    ASSERT_EQ(ss_mpi_vb_release_blk(b_in), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_vgs_end_job(job), OT_ERR_VGS_BAD_ADDR);
    EXPECT_EQ(ss_mpi_vgs_end_job(job), OT_ERR_VGS_UNEXIST);  // a job ends once
    EXPECT_EQ(ss_mpi_vgs_add_scale_task(job, &task, OT_VGS_SCALE_COEF_NORM), OT_ERR_VGS_UNEXIST);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
    EXPECT_EQ(ss_mpi_vb_release_blk(b_out), TD_SUCCESS);
}

// The scale jobs' filter against its host reference, byte for byte: each
// plane is OpenCV's area interpolation of the source plane (every output
// pixel the mean of the source area it covers, as a hardware scaler sums its
// taps; the same size is a copy), and three-plane RGB is that picture
// through the image engine's conversion. Whole-number factors (the camera's
// 1080p and 720p into the letterbox's 640 x 360), a fractional one, and an
// NV12 source into NV21.
class AreaScaleTest : public ScaleJobTest {
protected:
    void SetUp() override {
        EnginesTest::SetUp();
        start_engines(nv21_size(1920, 1080) * 2, 4);
    }
    static cv::Mat luma(const ot_video_frame& f) {
        return cv::Mat(static_cast<int>(f.height), static_cast<int>(f.width), CV_8UC1, f.virt_addr[0], f.stride[0]);
    }
    static cv::Mat chroma(const ot_video_frame& f) {
        return cv::Mat(static_cast<int>(f.height / 2), static_cast<int>(f.width / 2), CV_8UC2, f.virt_addr[1],
                       f.stride[1]);
    }
};

TEST_F(AreaScaleTest, PlanesAreTheAreaMeansOfTheSource) {
    struct {
        td_u32 w, h, ow, oh;
        bool nv12;
    } cases[] = {
        {1920, 1080, 640, 360, false}, {1280, 720, 640, 360, false}, {704, 576, 640, 522, false},
        {640, 360, 640, 360, false},   {1280, 720, 640, 360, true},
    };
    int seed = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.ow) + "x" +
                     std::to_string(c.oh) + (c.nv12 ? " NV12" : ""));
        clips::nv21 pic{static_cast<int>(c.w), static_cast<int>(c.h),
                        clips::bytes(static_cast<std::size_t>(c.w) * c.h * 3 / 2)};
        cv::Mat all(1, static_cast<int>(pic.data.size()), CV_8UC1, pic.data.data());
        cv::RNG(++seed).fill(all, cv::RNG::UNIFORM, 0, 256);
        ot_vb_blk b_in, b_out, b_rgb;
        b_in = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, nv21_size(c.w, c.h), nullptr);
        b_out = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, nv21_size(c.ow, c.oh), nullptr);
        b_rgb = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, nv21_size(c.ow, c.oh) * 2, nullptr);
        ot_video_frame_info in = frame_in(b_in, c.w, c.h, &pic, 0);
        if (c.nv12) in.video_frame.pixel_format = OT_PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        ot_video_frame_info out = frame_in(b_out, c.ow, c.oh, nullptr, 0);
        ot_video_frame_info rgb = frame_in(b_rgb, c.ow, c.oh, nullptr, 0);
        rgb.video_frame.pixel_format = OT_PIXEL_FORMAT_RGB_888_PLANAR;
        rgb.video_frame.phys_addr[1] = 0;  // planes follow plane 0
        ASSERT_EQ(scale(in, out), TD_SUCCESS);
        ASSERT_EQ(scale(in, rgb), TD_SUCCESS);

        const cv::Size osize(static_cast<int>(c.ow), static_cast<int>(c.oh));
        cv::Mat want_y, want_vu;
        cv::resize(luma(in.video_frame), want_y, osize, 0, 0, cv::INTER_AREA);
        cv::resize(chroma(in.video_frame), want_vu, osize / 2, 0, 0, cv::INTER_AREA);
        if (c.nv12) {
            const int swap[] = {0, 1, 1, 0};
            cv::Mat swapped(want_vu.size(), CV_8UC2);
            cv::mixChannels(&want_vu, 1, &swapped, 1, swap, 2);
            want_vu = swapped;
        }
        EXPECT_EQ(cv::norm(luma(out.video_frame), want_y, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(chroma(out.video_frame), want_vu, cv::NORM_INF), 0.0);

        // Planes R, G, B, each stride x height, one after the other.
        cv::Mat want_bgr(osize, CV_8UC3);
        ss_mpi_core::nv21_to_bgr(want_y.data, static_cast<uint32_t>(want_y.step), want_vu.data,
                                 static_cast<uint32_t>(want_vu.step), c.ow, c.oh, want_bgr.data,
                                 static_cast<uint32_t>(want_bgr.step));
        const ot_video_frame& v = rgb.video_frame;
        const std::size_t plane = static_cast<std::size_t>(v.stride[0]) * c.oh;
        auto* base = static_cast<td_u8*>(v.virt_addr[0]);
        for (int k = 0; k < 3; ++k) {
            cv::Mat got(osize, CV_8UC1, base + k * plane, v.stride[0]), want;
            cv::extractChannel(want_bgr, want, 2 - k);
            EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "plane " << k;
        }
        for (ot_vb_blk blk : {b_in, b_out, b_rgb}) EXPECT_EQ(ss_mpi_vb_release_blk(blk), TD_SUCCESS);
    }
}
