// Image operations on the engines: images and VB-block frames, the
// letterbox and its decoding, NV21 <-> BGR, region copies, grey, gradient and
// complexity, run on the media SDK stand-in and checked against OpenCV.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>

#include "ai/img_process.h"
#include "log/log_started.h"
#include "mpp/mpp_common.h"
#include "platform/mpi/mpi_fixture.h"
#include "ss_mpi_sys.h"

namespace {

// Sized for NV21 at 4:2:0: 1920 x 1088 = 2,088,960 luma bytes plus half again for the interleaved
// chroma gives 3,133,440 bytes, so one block fits a 1920 x 1080 or 1080 x 1920 frame.
constexpr td_u64 kFullHd = 1088ULL * 1920 * 3 / 2;  // either way round (1,080 rows to 1,088)
// 640 x 640 x 1.5 = 614,400 bytes, exactly what the library requests for a 640 x 640 frame (see
// the logged call below), so a pool of these holds model-input frames with no slack.
constexpr td_u64 kModel = 640ULL * 640 * 3 / 2;

// Wraps plane p of an SVP image as a cv::Mat over the same memory, so writes through the Mat
// change the image. The stride counts elements, so a row is stride x element size bytes: a U8C3
// package image 100 wide with stride 112 gives 336-byte rows. The 64-bit virtual address goes
// through uintptr_t to become a pointer.
cv::Mat mat_of(const ot_svp_img& i, int p = 0, int type = CV_8UC1) {
    const std::size_t bpp = CV_ELEM_SIZE(type);
    return cv::Mat(static_cast<int>(i.height), static_cast<int>(i.width), type,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(i.virt_addr[p])), i.stride[p] * bpp);
}
// The full-size Y plane; stride[0] is already in bytes.
cv::Mat luma_of(const ot_video_frame& f) {
    return cv::Mat(static_cast<int>(f.height), static_cast<int>(f.width), CV_8UC1, f.virt_addr[0], f.stride[0]);
}
// The interleaved chroma plane at half width and height, one two-channel sample per 2 x 2 luma
// block; channel 0 is V and channel 1 is U, matching paint(). Odd sizes truncate.
cv::Mat chroma_of(const ot_video_frame& f) {
    return cv::Mat(static_cast<int>(f.height / 2), static_cast<int>(f.width / 2), CV_8UC2, f.virt_addr[1],
                   f.stride[1]);
}

// The fill is repeatable from the seed; low is inclusive and high exclusive, so the default 0 to
// 256 covers every byte value.
cv::Mat random_mat(int rows, int cols, int type, int seed, int low = 0, int high = 256) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, low, high);
    return m;
}

// Frames come from and go back to the library's VB calls through take() and give(); held() sums
// the outstanding resources so tests can check that each path hands everything back.
class ImgProcessTest : public MpiTest {
protected:
    // An NV21 frame in its own block.
    struct frame {
        // Zero-initialised so any field the library leaves alone reads as 0.
        ot_video_frame_info info{};
        // Stays invalid until take() succeeds, and the library sets it invalid again when no block
        // is free.
        ot_vb_blk blk = OT_VB_INVALID_HANDLE;
        // A reference into info, so the plane views see the addresses the library filled in.
        ot_video_frame& f() { return info.video_frame; }
    };
    // Failures are recorded with EXPECT and not ASSERT; the frame is still returned, with an
    // invalid block, and the test goes on.
    static frame take(td_u32 w, td_u32 h, ot_pixel_format fmt = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420) {
        frame fr;
        EXPECT_EQ(ip_get_video_frame_vb_blk(&fr.info, {w, h}, fmt, &fr.blk), 0) << w << "x" << h;
        return fr;
    }
    // Afterwards the frame's addresses are cleared, as the 640 x 640 case checks.
    static void give(frame& fr) { EXPECT_EQ(ip_release_video_frame_vb_blk(&fr.info, fr.blk), TD_SUCCESS); }
    // Luma gets y; every chroma pair gets (v, u) in NV21 order, V first.
    static void paint(frame& fr, td_u8 y, td_u8 v, td_u8 u) {
        luma_of(fr.f()).setTo(y);
        chroma_of(fr.f()).setTo(cv::Scalar(v, u));
    }
    // The sum hides which kind leaked; the letterbox failure test also checks VB blocks on their
    // own.
    static size_t held() {
        const auto l = ss_mpi_test::leaks();
        return l.vb_blocks_held + l.mappings + l.mmz_blocks;
    }
};

// The width is rounded up to the alignment: 100 with 16 gives 112. Only the alignment's low 8 bits
// count, so 0x100 becomes 0 and is refused. A width of 0 or above 4096 is refused.
TEST_F(ImgProcessTest, StrideAndImageChecks) {
    EXPECT_EQ(ip_calc_stride(100, 16), 112);
    EXPECT_EQ(ip_calc_stride(100, 0x110), 112);  // the alignment's low 8 bits
    EXPECT_EQ(ip_calc_stride(100, 0x100), -1);
    EXPECT_EQ(ip_calc_stride(0, 16), -1);
    EXPECT_EQ(ip_calc_stride(4096, 16), 4096);
    EXPECT_EQ(ip_calc_stride(4097, 16), -1);

    ot_svp_img img{};
    EXPECT_EQ(ip_create_image(nullptr, OT_SVP_IMG_TYPE_U8C1, 8, 8), -1);
    EXPECT_EQ(ip_create_image(&img, OT_SVP_IMG_TYPE_U8C3_PACKAGE, 4097, 8), -1);
    EXPECT_EQ(ip_create_image(&img, static_cast<ot_svp_img_type>(16), 8, 8), -1);
    EXPECT_EQ(ip_create_image(&img, OT_SVP_IMG_TYPE_U8C1, 0, 8), -1);
    EXPECT_EQ(ip_create_image(&img, OT_SVP_IMG_TYPE_U8C1, 8, 0), -1);
    // Sizes beyond 32 bits are refused, not wrapped.
    EXPECT_EQ(ip_create_image(&img, OT_SVP_IMG_TYPE_U64C1, 4096, 200000), -1);
    // No refused call reaches the allocator. The U64C1 case would need 4096 x 200000 x 8 =
    // 6,553,600,000 bytes, above 2^32, so it must be caught before allocating.
    EXPECT_TRUE(log("ss_mpi_sys_mmz_alloc").empty());
}

// Bytes are planes x stride x height. YUV420SP at 20 x 10 has stride 32, luma 320 bytes and chroma
// half that, 480 in all, with plane 1 at 320. Package channels are interleaved, so planes 1 and 2
// start 1 and 2 bytes in. U32C1 at 255 wide rounds to 256 x 4 = 1,024 bytes.
TEST_F(ImgProcessTest, ImageLayoutsByType) {
    struct Case {
        ot_svp_img_type type;
        td_u32 width, height;
        td_u32 stride;
        td_u64 bytes;
        td_u64 plane_offset[3];
    };
    const Case cases[] = {
        {OT_SVP_IMG_TYPE_U8C3_PACKAGE, 100, 7, 112, 3 * 112 * 7, {0, 1, 2}},
        {OT_SVP_IMG_TYPE_U8C1, 176, 48, 176, 176 * 48, {0, 0, 0}},
        {OT_SVP_IMG_TYPE_YUV420SP, 20, 10, 32, 32 * 15, {0, 320, 0}},
        {OT_SVP_IMG_TYPE_U8C3_PLANAR, 17, 3, 32, 3 * 32 * 3, {0, 96, 192}},
        {OT_SVP_IMG_TYPE_S16C1, 16, 2, 16, 64, {0, 0, 0}},
        {OT_SVP_IMG_TYPE_U32C1, 255, 1, 256, 1024, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Each case sees only its own allocation in the log.
        ss_mpi_test::clear_call_log();
        ot_svp_img img{};
        ASSERT_EQ(ip_create_image(&img, c.type, c.width, c.height), 0) << c.type;
        EXPECT_TRUE(logged("ss_mpi_sys_mmz_alloc(" + std::to_string(c.bytes) + ")=0")) << c.type;
        EXPECT_EQ(img.stride[0], c.stride) << c.type;
        for (int p = 1; p < 3; ++p) {
            // An offset of 0 marks a plane the type does not use.
            if (c.plane_offset[p] == 0) continue;
            // Physical and virtual addresses must have the same plane offsets, since either may be
            // used to reach the plane.
            EXPECT_EQ(img.phys_addr[p] - img.phys_addr[0], c.plane_offset[p]) << c.type << " plane " << p;
            EXPECT_EQ(img.virt_addr[p] - img.virt_addr[0], c.plane_offset[p]) << c.type << " plane " << p;
        }
        EXPECT_EQ(ip_release_image(&img), TD_SUCCESS);
    }
    EXPECT_EQ(held(), 0U);
}

TEST_F(ImgProcessTest, VbFrameSizesByPixelFormat) {
    struct Case {
        td_u32 w, h;
        int fmt;
        td_u32 stride;
        td_u64 size;
    };
    const Case cases[] = {
        {640, 640, 28, 640, 614400},
        {100, 11, 31, 128, 128 * 12 * 3 / 2},
        {100, 10, 27, 128, 2 * 128 * 10},
        {100, 10, 53, 128, 128 * 10},
        {100, 10, 33, 256, 2 * 128 * 10},
        {100, 11, 20, 128, 128 * 11},  // 10 bits: 125 bytes, rounded to 128
        {100, 10, 18, 128, 4 * 128 * 10},
        {100, 10, 3, 128, 3 * 128 * 10},
        {30001, 10, 28, 0, 0},
        {10, 30001, 28, 0, 0},
        {0, 10, 28, 0, 0},
    };
    for (const Case& c : cases) {
        // The layout is computed without allocating; a size of 0 means the size or format is
        // refused.
        const mpp_vb_frame_layout_t l = mpp_comm_vb_frame_layout(c.w, c.h, static_cast<ot_pixel_format>(c.fmt));
        EXPECT_EQ(l.size, c.size) << c.w << "x" << c.h << " fmt " << c.fmt;
        // Stride is meaningful only for accepted layouts. The 100 x 11 case rounds the height to
        // 12 before taking 1.5 times the luma.
        if (c.size != 0) {
            EXPECT_EQ(l.stride, c.stride) << c.fmt;
        }
    }

    // One pool of a single 640 x 640 block, so the second request below must fail.
    start_media({{kModel, 1}});
    frame fr = take(640, 640);
    EXPECT_TRUE(logged("ss_mpi_vb_get_blk(-1,614400)=" + std::to_string(fr.blk)));
    const ot_video_frame& f = fr.f();
    EXPECT_EQ(f.stride[0], 640U);
    EXPECT_EQ(f.stride[1], 640U);
    EXPECT_EQ(f.phys_addr[0], ss_mpi_vb_handle_to_phys_addr(fr.blk));
    // Chroma starts 640 x 640 = 409,600 bytes after luma, in both address spaces.
    EXPECT_EQ(f.phys_addr[1] - f.phys_addr[0], 409600U);
    EXPECT_EQ(static_cast<td_u8*>(f.virt_addr[1]) - static_cast<td_u8*>(f.virt_addr[0]), 409600);
    EXPECT_EQ(f.field, OT_VIDEO_FIELD_FRAME);
    EXPECT_EQ(fr.info.pool_id, ss_mpi_vb_handle_to_pool_id(fr.blk));

    // The only block is taken: the invalid handle comes back.
    ot_video_frame_info other{};
    // Starts at 7 to show that the failed call overwrites it with the invalid handle.
    ot_vb_blk blk = 7;
    EXPECT_EQ(ip_get_video_frame_vb_blk(&other, {640, 640}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk), -1);
    EXPECT_EQ(blk, OT_VB_INVALID_HANDLE);
    // 30,001 columns is past the layout limit, so this fails before any pool is tried.
    EXPECT_EQ(ip_get_video_frame_vb_blk(&other, {30001, 2}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk), -1);
    // Releasing a frame without a block does nothing.
    EXPECT_EQ(ip_release_video_frame_vb_blk(&other, OT_VB_INVALID_HANDLE), 0);
    give(fr);
    // Release clears the frame's address.
    EXPECT_EQ(fr.f().phys_addr[0], 0U);
    EXPECT_EQ(held(), 0U);
}

// want holds the x and y offsets, the scaled width and height, then the 640 x 640 destination
// size, compared byte for byte.
struct LetterboxCase {
    td_u32 sw, sh;
    letterbox_info_t want;
};

// 1920 x 1080 scales by 640 / 1920 to 640 x 360, leaving 280 rows of border split 140 above and
// 140 below; 1080 x 1920 is the same turned sideways.
TEST_F(ImgProcessTest, LetterboxPlacesThePictureAndPadsTheRest) {
    const LetterboxCase cases[] = {
        {1920, 1080, {0, 140, 640, 360, 640, 640}},
        {1080, 1920, {140, 0, 360, 640, 640, 640}},
        {1280, 1280, {0, 0, 640, 640, 640, 640}},
        // 576 x 640 / 704 = 523.6: height and offset rounded down to even.
        {704, 576, {0, 58, 640, 522, 640, 640}},
    };
    // Besides the source and destination, the pools leave spare blocks for whatever the letterbox
    // borrows while it works.
    start_media({{kFullHd, 2}, {kModel, 4}});
    for (const LetterboxCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
        frame src = take(c.sw, c.sh), dst = take(640, 640);
        // The destination is prefilled with 1, 2, 3 so any pixel the letterbox skips shows up as
        // neither picture nor border.
        paint(src, 50, 200, 60);
        paint(dst, 1, 2, 3);
        const size_t before = held();
        letterbox_info_t info{};
        // This pad gives luma 114 and neutral chroma 128 in the border, as the loops check.
        ASSERT_EQ(ip_letterbox(&src.info, &dst.info, IP_LETTERBOX_PAD, &info), 0);
        EXPECT_EQ(std::memcmp(&info, &c.want, sizeof info), 0)
            << info.x_offset << "," << info.y_offset << "," << info.scaled_width << "," << info.scaled_height;
        // Any temporaries taken during the letterbox are returned before it ends.
        EXPECT_EQ(held(), before);
        const cv::Rect inside(static_cast<int>(c.want.x_offset), static_cast<int>(c.want.y_offset),
                              static_cast<int>(c.want.scaled_width), static_cast<int>(c.want.scaled_height));
        const cv::Mat y = luma_of(dst.f()), vu = chroma_of(dst.f());
        for (int r = 0; r < 640; ++r) {
            for (int x = 0; x < 640; ++x) {
                const int v = y.at<uchar>(r, x);
                if (inside.contains({x, r})) {
                    // Scaling a flat colour may be off by one.
                    ASSERT_NEAR(v, 50, 1) << r << "," << x;
                } else {
                    ASSERT_EQ(v, 114) << r << "," << x;
                }
            }
        }
        // 4:2:0 geometry: each chroma sample belongs wholly to the picture or
        // the border.
        for (int r = 0; r < 320; ++r) {
            for (int x = 0; x < 320; ++x) {
                const cv::Vec2b s = vu.at<cv::Vec2b>(r, x);
                // Chroma sample (x, r) covers luma columns 2x to 2x+1 and rows 2r to 2r+1. With
                // even offsets and sizes the block's top-left pixel settles the whole block.
                if (inside.contains({2 * x, 2 * r})) {
                    ASSERT_NEAR(s[0], 200, 1) << r << "," << x;
                    ASSERT_NEAR(s[1], 60, 1) << r << "," << x;
                } else {
                    ASSERT_EQ(s[0], 128) << r << "," << x;
                    ASSERT_EQ(s[1], 128) << r << "," << x;
                }
            }
        }
        give(src);
        give(dst);
    }
    EXPECT_EQ(held(), 0U);
}

TEST_F(ImgProcessTest, LetterboxRowsOfTheTableCase) {
    start_media({{kFullHd, 1}, {kModel, 2}});
    frame src = take(1920, 1080), dst = take(640, 640);
    paint(src, 80, 128, 128);
    ::testing::internal::CaptureStdout();
    // A null info is accepted with only a warning; 114 is passed directly as the pad.
    ASSERT_EQ(ip_letterbox(&src.info, &dst.info, 114, nullptr), 0);  // no information: a warning only
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("letterbox_info is NULL!"), std::string::npos) << out;
    const cv::Mat y = luma_of(dst.f());
    // The picture runs from row 140 to 140 + 360 - 1 = 499, so rows 139 and 500 are border.
    for (int r : {0, 139, 500, 639}) EXPECT_EQ(y.at<uchar>(r, 320), 114) << r;
    for (int r : {140, 499}) EXPECT_NEAR(y.at<uchar>(r, 320), 80, 1) << r;
    give(src);
    give(dst);
}

// Each case makes one library call fail. The two DMA cases fail it at different points, the border
// fill and the copy, per their notes.
TEST_F(ImgProcessTest, LetterboxFailuresGiveEveryBlockBack) {
    start_media({{kFullHd, 2}, {kModel, 3}});
    frame src = take(1920, 1080), dst = take(640, 640);
    const size_t before = held();
    const auto blocks_held = [] { return ss_mpi_test::leaks().vb_blocks_held; };
    const size_t blocks = blocks_held();
    struct Case {
        const char* call;
        td_s32 status;
        int skip;
    };
    const Case cases[] = {
        {"ss_mpi_vb_get_blk", static_cast<td_s32>(OT_VB_INVALID_HANDLE), 0},
        {"ss_mpi_vgs_end_job", static_cast<td_s32>(OT_ERR_VGS_BAD_ADDR), 0},
        {"ss_mpi_ive_dma", static_cast<td_s32>(OT_ERR_IVE_BAD_ADDR), 0},  // the border
        {"ss_mpi_ive_dma", static_cast<td_s32>(OT_ERR_IVE_BAD_ADDR), 4},  // the copy
        {"ss_mpi_ive_query", static_cast<td_s32>(OT_ERR_IVE_NOT_PERM), 1},
    };
    for (const Case& c : cases) {
        fail(c.call, c.status, {}, 1, c.skip);
        // Prefilled with 9s: a failed letterbox must leave the caller's info unwritten.
        letterbox_info_t info{9, 9, 9, 9, 9, 9};
        EXPECT_NE(ip_letterbox(&src.info, &dst.info, 114, &info), 0) << c.call << " " << c.skip;
        ss_mpi_test::clear_faults();
        // Any VB block borrowed during the letterbox is returned on every failure path.
        EXPECT_EQ(blocks_held(), blocks) << c.call << " " << c.skip;
        EXPECT_EQ(held(), before) << c.call << " " << c.skip;
        EXPECT_EQ(info.x_offset, 9U) << c.call;
    }
    // Into an RGB model input: refused before anything is taken.
    frame rgb = take(640, 640, OT_PIXEL_FORMAT_RGB_888_PLANAR);
    frame argb = take(64, 64, OT_PIXEL_FORMAT_ABGR_8888);
    ss_mpi_test::clear_call_log();
    // RGB planar and ABGR destinations are refused before any block is requested, as the empty log
    // confirms.
    EXPECT_EQ(ip_letterbox(&src.info, &rgb.info, 114, nullptr), -1);
    EXPECT_EQ(ip_letterbox(&src.info, &argb.info, 114, nullptr), -1);
    EXPECT_TRUE(log("ss_mpi_vb_get_blk").empty());
    EXPECT_EQ(ip_letterbox(nullptr, &dst.info, 114, nullptr), -1);
    give(rgb);
    give(argb);
    give(src);
    give(dst);
}

// The info is the 1920 x 1080 case: picture rows 140 to 499 of 640, full width.
TEST_F(ImgProcessTest, DecodeLetterboxMapsBoxesToTheSource) {
    const letterbox_info_t info{0, 140, 640, 360, 640, 640};
    ai_detect_box_t boxes[2]{};
    boxes[0] = {0.1F, 0.25F, 0.3F, 0.5F, 0.9F, 2.0F, {1, 2, 3, 4, 5, 6, 7, 8}, {}};
    boxes[1] = {0.2F, 0.05F, 0.4F, 0.2F, 0.8F, 1.0F, {}, {}};  // wholly in the top border
    // y1: 0.25 x 640 = 160, less 140 is 20, over 360 gives 20 / 360. y2: 320 - 140 = 180, over 360
    // is 0.5. The x values, score, class and landmarks pass through unchanged.
    ASSERT_EQ(ip_decode_letterbox(info, boxes, 2), 0);
    EXPECT_FLOAT_EQ(boxes[0].x1, 0.1F);
    EXPECT_FLOAT_EQ(boxes[0].y1, 20.0F / 360.0F);
    EXPECT_FLOAT_EQ(boxes[0].x2, 0.3F);
    EXPECT_FLOAT_EQ(boxes[0].y2, 0.5F);
    EXPECT_FLOAT_EQ(boxes[0].score, 0.9F);
    EXPECT_FLOAT_EQ(boxes[0].cls, 2.0F);
    EXPECT_FLOAT_EQ(boxes[0].landmarks[7], 8.0F);
    // 0.2 x 640 = 128 lies above row 140, so both edges clip to 0.
    EXPECT_FLOAT_EQ(boxes[1].y1, 0.0F);
    EXPECT_FLOAT_EQ(boxes[1].y2, 0.0F);

    // A box past the picture is clipped to it.
    ai_detect_box_t wide{-0.2F, 0.1F, 1.3F, 0.99F, 0, 0, {}, {}};
    ASSERT_EQ(ip_decode_letterbox(info, &wide, 1), 0);
    EXPECT_FLOAT_EQ(wide.x1, 0.0F);
    EXPECT_FLOAT_EQ(wide.x2, 1.0F);
    // 0.99 x 640 = 633.6, less 140 is 493.6, over 360 is above 1, so it clips to 1; x clips to [0,
    // 1].
    EXPECT_FLOAT_EQ(wide.y2, 1.0F);

    EXPECT_EQ(ip_decode_letterbox(info, nullptr, 1), -1);
    // No scaled picture (nothing letterboxed yet): refused, boxes untouched.
    ai_detect_box_t keep = boxes[0];
    // Zero scaled sizes would divide by zero, so the call is refused first.
    EXPECT_EQ(ip_decode_letterbox(letterbox_info_t{}, &keep, 1), -1);
    EXPECT_FLOAT_EQ(keep.y1, boxes[0].y1);
}

// The 8 x 8 picture goes into a 32 x 16 canvas at an odd offset; luma lands exactly, while chroma
// must keep whole pairs.
TEST_F(ImgProcessTest, BorderAndCopyKeepChromaPairsWhole) {
    start_media({{kModel, 2}});
    frame pic = take(8, 8), canvas = take(32, 16);
    paint(canvas, 0, 0, 0);
    luma_of(pic.f()).setTo(50);
    chroma_of(pic.f()).setTo(cv::Scalar(200, 60));
    // An odd offset: x 3, y 5.
    ASSERT_EQ(ip_copy_make_border_use_dma(&canvas.info, {3, 5}, {8, 8}, 114), 0);
    ASSERT_EQ(ip_frame_to_frame_with_offset_use_dma(&pic.info, &canvas.info, {3, 5}), 0);
    const cv::Mat y = luma_of(canvas.f()), vu = chroma_of(canvas.f());
    for (int r = 0; r < 16; ++r) {
        for (int x = 0; x < 32; ++x) {
            const bool in = x >= 3 && x < 11 && r >= 5 && r < 13;
            ASSERT_EQ(y.at<uchar>(r, x), in ? 50 : 114) << r << "," << x;
        }
    }
    // Every chroma sample is either a whole V-U pair of the picture or the
    // neutral border, never a mix or a swap.
    for (int r = 0; r < 8; ++r) {
        for (int x = 0; x < 16; ++x) {
            const cv::Vec2b s = vu.at<cv::Vec2b>(r, x);
            const bool picture = s[0] == 200 && s[1] == 60;
            const bool border = s[0] == 128 && s[1] == 128;
            ASSERT_TRUE(picture || border) << r << "," << x << ": " << int(s[0]) << "," << int(s[1]);
        }
    }
    // Chroma (row 2, column 1) covers luma rows 4 to 5 and columns 2 to 3, so the chroma offset
    // for (3, 5) rounds down to (2, 4). Chroma row 1, covering luma rows 2 to 3, stays border.
    EXPECT_EQ(vu.at<cv::Vec2b>(2, 1), cv::Vec2b(200, 60));  // the pair at x 2, row 2 starts the picture
    EXPECT_EQ(vu.at<cv::Vec2b>(1, 1), cv::Vec2b(128, 128));
    // Out of the frame: refused.
    EXPECT_EQ(ip_copy_make_border_use_dma(&canvas.info, {30, 0}, {8, 8}, 114), -1);
    EXPECT_EQ(ip_frame_to_frame_with_offset_use_dma(&pic.info, &canvas.info, {25, 0}), -1);
    give(pic);
    give(canvas);
}

TEST_F(ImgProcessTest, NvToBgrAndBackThroughTheEngine) {
    start_media({{kFullHd, 2}});
    frame fr = take(64, 32), big = take(1280, 720);
    // In gamut: every pixel converts to BGR without clipping.
    random_mat(32, 64, CV_8UC1, 4, 50, 200).copyTo(luma_of(fr.f()));
    chroma_of(fr.f()).setTo(cv::Scalar(134, 122));
    ot_svp_img bgr{};
    ASSERT_EQ(ip_create_image(&bgr, OT_SVP_IMG_TYPE_U8C3_PACKAGE, 64, 32), 0);
    ASSERT_EQ(ip_yuv420sp_nv21_to_bgr(&fr.info, &bgr), 0);
    cv::Mat want;
    cv::cvtColorTwoPlane(luma_of(fr.f()), chroma_of(fr.f()), want, cv::COLOR_YUV2BGR_NV21);
    EXPECT_EQ(cv::norm(mat_of(bgr, 0, CV_8UC3), want, cv::NORM_INF), 0.0);

    // Drawing on the copy, then back: the frame changes only where drawn.
    const cv::Mat before = luma_of(fr.f()).clone();
    // A white 4 x 4 square, drawn only on the BGR copy.
    cv::rectangle(mat_of(bgr, 0, CV_8UC3), cv::Rect(10, 10, 4, 4), cv::Scalar(255, 255, 255), -1);
    // The engine answers busy three times before the conversion is done.
    fail("ss_mpi_ive_query", OT_ERR_IVE_BUSY, {}, 3);
    ss_mpi_test::clear_call_log();
    ASSERT_EQ(ip_bgr_to_yuv420sp_nv21(&bgr, &fr.info), 0);
    // Three busy answers plus the final one: the conversion keeps polling until the job reports
    // done.
    EXPECT_EQ(log("ss_mpi_ive_query").size(), 4U);
    cv::Mat diff;
    cv::absdiff(before, luma_of(fr.f()), diff);
    // The drawn square is masked out; elsewhere the round trip may drift by one.
    diff(cv::Rect(10, 10, 4, 4)).setTo(0);
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 1.0);
    cv::absdiff(cv::Mat(16, 32, CV_8UC2, cv::Scalar(134, 122)), chroma_of(fr.f()), diff);
    // Luma square 10 to 13 maps to chroma samples 5 to 6.
    diff(cv::Rect(5, 5, 2, 2)).setTo(0);
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 1.0);
    // White comes back as luma 235, not 255.
    EXPECT_EQ(luma_of(fr.f()).at<uchar>(11, 11), 235);

    ot_svp_img wide{};
    ASSERT_EQ(ip_create_image(&wide, OT_SVP_IMG_TYPE_U8C3_PACKAGE, 1920, 1080), 0);
    ::testing::internal::CaptureStdout();
    // The sizes must match exactly; the message prints both pairs.
    EXPECT_EQ(ip_bgr_to_yuv420sp_nv21(&wide, &big.info), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("input size is not equal! w:1920 - 1280 h:1080 - 720"), std::string::npos) << out;
    // A failed conversion is -1.
    fail("ss_mpi_ive_csc", OT_ERR_IVE_BAD_ADDR);
    // An engine failure comes back as -1, not the engine's status.
    EXPECT_EQ(ip_yuv420sp_nv21_to_bgr(&fr.info, &bgr), -1);
    EXPECT_EQ(ip_release_image(&wide), TD_SUCCESS);
    EXPECT_EQ(ip_release_image(&bgr), TD_SUCCESS);
    give(fr);
    give(big);
    EXPECT_EQ(held(), 0U);
}

TEST_F(ImgProcessTest, RegionCopyAndLimits) {
    ot_svp_img src{}, dst{};
    ASSERT_EQ(ip_create_image(&src, OT_SVP_IMG_TYPE_U8C3_PACKAGE, 50, 40), 0);
    ASSERT_EQ(ip_create_image(&dst, OT_SVP_IMG_TYPE_U8C3_PACKAGE, 20, 10), 0);
    random_mat(40, 50, CV_8UC3, 5).copyTo(mat_of(src, 0, CV_8UC3));
    // 30 + 20 = 50 and 30 + 10 = 40 reach exactly the source's edges, which is still allowed.
    ASSERT_EQ(ip_bgr_package_get_roi(&src, &dst, {30, 30}, {20, 10}), 0);
    EXPECT_EQ(cv::norm(mat_of(dst, 0, CV_8UC3), mat_of(src, 0, CV_8UC3)(cv::Rect(30, 30, 20, 10)), cv::NORM_INF),
              0.0);
    EXPECT_EQ(ip_bgr_package_get_roi(&src, &dst, {31, 30}, {20, 10}), -1);  // one column past the source
    EXPECT_EQ(ip_bgr_package_get_roi(&src, &dst, {0, 0}, {20, 11}), -1);   // not the destination's size
    ot_svp_img none{};
    none.width = 20, none.height = 10;
    // A destination with no memory behind it is refused.
    EXPECT_EQ(ip_bgr_package_get_roi(&src, &none, {0, 0}, {20, 10}), -1);

    struct Case {
        ip_roi_t in;
        ip_roi_t want;
    };
    // ip_roi_limit shrinks the size to fit: 1900 + 100 goes past 1920, leaving width 20. A start
    // past the frame is moved to the edge with zero size.
    const Case cases[] = {
        {{1900, 10, 100, 50}, {1900, 10, 20, 50}},
        {{10, 1000, 50, 100}, {10, 1000, 50, 80}},
        {{2000, 1100, 10, 10}, {1920, 1080, 0, 0}},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
    };
    for (const Case& c : cases) {
        ip_roi_t r = c.in;
        ip_roi_limit(&r, 1920, 1080);
        EXPECT_EQ(std::memcmp(&r, &c.want, sizeof r), 0) << c.in.x << "," << c.in.y;
    }
    EXPECT_EQ(ip_release_image(&src), TD_SUCCESS);
    EXPECT_EQ(ip_release_image(&dst), TD_SUCCESS);
}

TEST_F(ImgProcessTest, SplitGreyGradientAgainstOpenCv) {
    const int w = 45, h = 30;
    ot_svp_img bgr{}, planar{}, grey{}, grad{}, grey_grad{};
    ASSERT_EQ(ip_create_image(&bgr, OT_SVP_IMG_TYPE_U8C3_PACKAGE, w, h), 0);
    ASSERT_EQ(ip_create_image(&planar, OT_SVP_IMG_TYPE_U8C3_PLANAR, w, h), 0);
    ASSERT_EQ(ip_create_image(&grey, OT_SVP_IMG_TYPE_U8C1, w, h), 0);
    ASSERT_EQ(ip_create_image(&grad, OT_SVP_IMG_TYPE_U8C1, w, h), 0);
    ASSERT_EQ(ip_create_image(&grey_grad, OT_SVP_IMG_TYPE_U8C1, w, h), 0);
    cv::Mat pic = random_mat(h, w, CV_8UC3, 6);
    cv::GaussianBlur(pic, pic, {5, 5}, 1.5);
    pic.copyTo(mat_of(bgr, 0, CV_8UC3));

    ASSERT_EQ(ip_bgr_package_to_planar(&bgr, &planar), 0);
    std::vector<cv::Mat> channels;
    cv::split(pic, channels);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(cv::norm(mat_of(planar, p), channels[p], cv::NORM_INF), 0.0) << p;
    // A planar image as the source is refused.
    EXPECT_EQ(ip_bgr_package_to_planar(&planar, &bgr), -1);

    ASSERT_EQ(ip_bgr_to_gray(&bgr, &grey), 0);
    cv::Mat want_grey;
    cv::cvtColor(pic, want_grey, cv::COLOR_BGR2GRAY);
    // The engine's grey may differ from OpenCV by up to two levels.
    EXPECT_LE(cv::norm(mat_of(grey), want_grey, cv::NORM_INF), 2.0);
    ot_svp_img grey2{};
    ASSERT_EQ(ip_create_image(&grey2, OT_SVP_IMG_TYPE_U8C1, w, h), 0);
    ASSERT_EQ(ip_bgr_to_gray(&planar, &grey2), 0);  // planar sources are used directly
    EXPECT_EQ(cv::norm(mat_of(grey2), mat_of(grey), cv::NORM_INF), 0.0);
    EXPECT_EQ(ip_bgr_to_gray(&grey, &grey2), -1);
    EXPECT_EQ(ip_bgr_to_gray(&bgr, &planar), -1);

    // Gradient: mean of |Gx| and |Gy| x 255 / 1,024 with replicated borders.
    ASSERT_EQ(ip_calculate_struct_tensor_H(&grey, &grad), 0);
    cv::Mat gx, gy;
    cv::Sobel(mat_of(grey), gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
    cv::Sobel(mat_of(grey), gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
    // Each |G| is scaled by 255 / 1024 and capped at 255, so |Gx| = 1024 gives 255; the two are
    // then averaged.
    cv::Mat ax = cv::min(cv::abs(gx) * 255.0 / 1024.0, 255.0), ay = cv::min(cv::abs(gy) * 255.0 / 1024.0, 255.0);
    cv::Mat want_grad = (ax + ay) / 2.0, got;
    mat_of(grad).convertTo(got, CV_32F);
    EXPECT_LE(cv::norm(got, want_grad, cv::NORM_INF), 1.0);
    // From a colour source: its grey first.
    ASSERT_EQ(ip_calculate_struct_tensor_H(&bgr, &grey_grad), 0);
    EXPECT_EQ(cv::norm(mat_of(grey_grad), mat_of(grad), cv::NORM_INF), 0.0);
    // A colour destination is refused.
    EXPECT_EQ(ip_calculate_struct_tensor_H(&grey, &bgr), -1);

    for (ot_svp_img* i : {&bgr, &planar, &grey, &grey2, &grad, &grey_grad}) EXPECT_EQ(ip_release_image(i), TD_SUCCESS);
    EXPECT_EQ(held(), 0U);
}

TEST_F(ImgProcessTest, ComplexityIsTheShareOfStrongGradients) {
    const int w = 64, h = 40;
    ot_svp_img img{};
    ASSERT_EQ(ip_create_image(&img, OT_SVP_IMG_TYPE_U8C3_PACKAGE, w, h), 0);
    cv::Mat pic = mat_of(img, 0, CV_8UC3);
    float c = -1;

    pic.setTo(cv::Scalar(90, 120, 30));
    // A flat picture has no gradient above the threshold of 15, so its share is 0.
    ASSERT_EQ(ip_calculate_image_complexity(&img, 15, &c), 0);
    EXPECT_FLOAT_EQ(c, 0.0F);

    // Stripes two pixels wide, phased so that every column, the borders
    // included, has a step beside it.
    for (int x = 0; x < w; ++x) pic.col(x).setTo(((x + 1) / 2) % 2 ? cv::Scalar::all(255) : cv::Scalar::all(0));
    ASSERT_EQ(ip_calculate_image_complexity(&img, 15, &c), 0);
    EXPECT_FLOAT_EQ(c, 1.0F);

    // A picture half flat, half stripes.
    pic(cv::Rect(0, 0, w, h / 2)).setTo(cv::Scalar::all(77));
    ASSERT_EQ(ip_calculate_image_complexity(&img, 15, &c), 0);
    // The allowance is 2.5 rows out of 40, 0.0625.
    EXPECT_NEAR(c, 0.5F, 2.5 * w / static_cast<double>(w * h));  // the rows beside the edge are strong too

    EXPECT_EQ(ip_calculate_image_complexity(&img, 15, nullptr), -1);
    ot_svp_img s16{};
    ASSERT_EQ(ip_create_image(&s16, OT_SVP_IMG_TYPE_S16C1, 8, 8), 0);
    EXPECT_EQ(ip_calculate_image_complexity(&s16, 15, &c), -1);
    // A failing engine step frees every temporary and is the result.
    fail("ss_mpi_ive_hist", OT_ERR_IVE_BAD_ADDR);
    EXPECT_EQ(ip_calculate_image_complexity(&img, 15, &c), static_cast<td_s32>(OT_ERR_IVE_BAD_ADDR));
    // Only the two images this test made remain: every temporary from the failed call was freed.
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 2U);
    EXPECT_EQ(ip_release_image(&s16), TD_SUCCESS);
    EXPECT_EQ(ip_release_image(&img), TD_SUCCESS);
}

TEST_F(ImgProcessTest, OperationsWithoutCallers) {
    start_media({{kModel, 4}});
    frame a = take(64, 64), b = take(64, 64), c = take(128, 128);
    paint(a, 10, 20, 30);
    paint(c, 0, 0, 0);
    ASSERT_EQ(ip_dma_frame_to_frame(&a.info, &b.info), 0);
    EXPECT_EQ(cv::norm(luma_of(a.f()), luma_of(b.f()), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(chroma_of(a.f()), chroma_of(b.f()), cv::NORM_INF), 0.0);
    // Frames of different sizes are refused.
    EXPECT_EQ(ip_dma_frame_to_frame(&a.info, &c.info), -1);

    // Half the size at a quarter's offset; the rest black.
    ASSERT_EQ(ip_transfer_scale_transform(&a.info, &c.info, 0.5F, 0.5F, 0.25F, 0.25F), 0);
    EXPECT_NEAR(luma_of(c.f()).at<uchar>(64, 64), 10, 1);
    EXPECT_EQ(luma_of(c.f()).at<uchar>(10, 10), 0);

    ot_svp_img p1{}, p2{};
    ASSERT_EQ(ip_create_image(&p1, OT_SVP_IMG_TYPE_U8C3_PLANAR, 16, 4), 0);
    ASSERT_EQ(ip_create_image(&p2, OT_SVP_IMG_TYPE_U8C3_PLANAR, 16, 4), 0);
    for (int p = 0; p < 3; ++p) mat_of(p1, p).setTo(p + 1);
    ASSERT_EQ(ip_rgb_planar_to_bgr_planar(&p1, &p2), 0);
    // Planes 1, 2, 3 come out reversed as 3, 2, 1.
    for (int p = 0; p < 3; ++p) EXPECT_EQ(mat_of(p2, p).at<uchar>(3, 15), 3 - p) << p;

    ot_svp_mem_info mem{};
    EXPECT_EQ(ip_create_mem_info(nullptr, 16), static_cast<td_s32>(OT_ERR_IVE_NULL_PTR));
    ASSERT_EQ(ip_create_mem_info(&mem, 49), 0);
    // The size is kept exactly as asked, 49, not rounded.
    EXPECT_EQ(mem.size, 49U);
    EXPECT_EQ(ss_mpi_sys_mmz_free(mem.phys_addr, reinterpret_cast<void*>(static_cast<uintptr_t>(mem.virt_addr))),
              TD_SUCCESS);

    // Engines this host does not have: their status, nothing left behind.
    EXPECT_EQ(ip_resize(&p1, &p2), static_cast<td_s32>(OT_ERR_IVE_NOT_SUPPORT));
    EXPECT_EQ(ip_rotation_use_vgs(&a.info, &b.info, OT_ROTATION_90), static_cast<td_s32>(OT_ERR_VGS_NOT_SUPPORT));
    ai_detect_box_t box{0.1F, 0.1F, 0.5F, 0.5F, 1, 0, {}, {}};
    EXPECT_EQ(ip_draw_bboxs_use_vgs(&c.info, &box, 1, 1920, 0xFFFFFF, 2), static_cast<td_s32>(OT_ERR_VGS_NOT_SUPPORT));
    const ot_point pts[1] = {{20, 20}};
    EXPECT_EQ(ip_draw_point_cross_use_vgs(&c.info, pts, 1, '*', 0xFF0000, 2),
              static_cast<td_s32>(OT_ERR_VGS_NOT_SUPPORT));
    // Even the refused VGS calls leave no job open.
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);  // no VGS job left open
    EXPECT_EQ(ip_release_image(&p1), TD_SUCCESS);
    EXPECT_EQ(ip_release_image(&p2), TD_SUCCESS);
    give(a);
    give(b);
    give(c);
    EXPECT_EQ(held(), 0U);
}

}  // namespace
