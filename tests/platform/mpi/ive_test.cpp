// The image engine: DMA copies and fills, NV21 <-> BGR, add, Sobel,
// 16-to-8-bit, threshold, histogram and the completion query, checked
// against OpenCV's own operations; what has no caller answers "not
// supported".
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <vector>

#include "mpi_fixture.h"
#include "platform/mpi/src/color.h"
#include "ss_mpi_ive.h"
#include "ss_mpi_sys.h"

namespace {

// An MMZ block freed at the end of the test.
struct mmz {
    td_phys_addr_t phys = 0;
    td_u8* virt = nullptr;
    td_u32 len = 0;
    // A failed allocation is only reported through EXPECT_EQ, so the object is still built and the
    // test goes on; the block is released only by the destructor.
    explicit mmz(td_u32 n) : len(n) {
        void* v = nullptr;
        EXPECT_EQ(ss_mpi_sys_mmz_alloc(&phys, &v, nullptr, nullptr, n), TD_SUCCESS);
        virt = static_cast<td_u8*>(v);
    }
    ~mmz() { ss_mpi_sys_mmz_free(phys, virt); }
    // Copying is deleted so that only one object ever frees a given block; image holds it through
    // a unique_ptr for the same reason.
    mmz(const mmz&) = delete;
    mmz& operator=(const mmz&) = delete;
};

// An image in its own block: every plane `stride` pixels wide.
struct image {
    ot_svp_img img{};
    std::unique_ptr<mmz> mem;
    // Lays all planes out back to back in one block, each plane bpp * stride * rows bytes, with
    // stride counted in pixels. For YUV420SP at 64 x 48 with stride 80, plane 0 is 80 * 48 = 3840
    // bytes and plane 1 starts at 3840 with 80 * 24 = 1920 bytes, 5760 in total. S16C1 doubles and
    // U8C3_PACKAGE triples the bytes of its single plane.
    image(ot_svp_img_type type, td_u32 w, td_u32 h, td_u32 stride) {
        img.type = type;
        img.width = w;
        img.height = h;
        td_u64 bpp = 1, rows[3] = {h, 0, 0};
        int planes = 1;
        switch (type) {
            // The comma operator sets both the plane count and the row count of the extra planes
            // in one statement.
            case OT_SVP_IMG_TYPE_YUV420SP: planes = 2, rows[1] = h / 2; break;
            case OT_SVP_IMG_TYPE_U8C3_PLANAR: planes = 3, rows[1] = rows[2] = h; break;
            case OT_SVP_IMG_TYPE_S16C1: bpp = 2; break;
            case OT_SVP_IMG_TYPE_U8C3_PACKAGE: bpp = 3; break;
            default: break;
        }
        td_u64 total = 0, offset[3] = {};
        for (int p = 0; p < planes; ++p) {
            offset[p] = total;
            total += bpp * stride * rows[p];
        }
        mem = std::make_unique<mmz>(static_cast<td_u32>(total));
        for (int p = 0; p < planes; ++p) {
            // Every plane gets the same stride in pixels; the physical and virtual addresses share
            // each plane's offset.
            img.stride[p] = stride;
            img.phys_addr[p] = mem->phys + offset[p];
            img.virt_addr[p] = reinterpret_cast<td_u64>(mem->virt + offset[p]);
        }
    }
    // Plane p as a matrix over the image's memory.
    cv::Mat mat(int p = 0, int cv_type = CV_8UC1, int rows = -1) const {
        // For CV_8UC2 the plane is read as V-U byte pairs, so there are half as many columns and
        // the step stays stride bytes. Otherwise the step is stride times the element size, e.g.
        // CV_16SC1 with stride 48 gives 96 bytes. Chroma callers pass rows = h / 2 because the
        // default row count is the full height.
        const int r = rows < 0 ? static_cast<int>(img.height) : rows;
        const int cols = cv_type == CV_8UC2 ? static_cast<int>(img.width / 2) : static_cast<int>(img.width);
        const std::size_t step = img.stride[p] * (cv_type == CV_8UC2 ? 1 : CV_ELEM_SIZE(cv_type));
        return cv::Mat(r, cols, cv_type, reinterpret_cast<void*>(img.virt_addr[p]), step);
    }
};

// Describes w x h bytes that begin `offset` bytes into m, with rows `stride` bytes apart.
ot_svp_data data_of(const mmz& m, td_u64 offset, td_u32 stride, td_u32 w, td_u32 h) {
    return ot_svp_data{m.phys + offset, reinterpret_cast<td_u64>(m.virt + offset), stride, w, h, 0};
}

cv::Mat random_mat(int rows, int cols, int type, int seed) {
    // The fixed seed makes every run see the same picture; each channel is uniform over 0..255.
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// A smooth colour picture: gradients and a block on the 2 x 2 chroma grid,
// no clipping anywhere.
cv::Mat smooth_bgr(int rows, int cols) {
    // Each channel stays well inside 0..255, e.g. blue runs from 40 up to just under 210. The
    // block's corner and size are rounded down to even numbers, so at 96 x 64 it covers x 24..71
    // and y 16..47 and its edges fall on the 2 x 2 chroma grid.
    cv::Mat m(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(40 + x * 170 / cols),
                                              static_cast<uchar>(30 + y * 190 / rows),
                                              static_cast<uchar>(200 - (x + y) * 150 / (rows + cols)));
        }
    }
    m(cv::Rect((cols / 4) & ~1, (rows / 4) & ~1, (cols / 2) & ~1, (rows / 2) & ~1)).setTo(cv::Scalar(60, 180, 90));
    return m;
}

td_s32 wait(ot_ive_handle h) {
    // Blocks until the task is done and returns only the query's status; the done flag is not
    // checked.
    td_bool done = TD_FALSE;
    return ss_mpi_ive_query(h, &done, TD_TRUE);
}

class IveTest : public MpiTest {};

TEST_F(IveTest, DirectCopyHonoursBothStrides) {
    mmz src(40 * 10), dst(64 * 10);
    for (td_u32 i = 0; i < src.len; ++i) src.virt[i] = static_cast<td_u8>(i * 7 + 1);
    std::memset(dst.virt, 0xEE, dst.len);
    // 30-byte rows are copied from stride 40 to stride 64, so each destination row's byte 30 must
    // keep its 0xEE fill.
    ot_svp_data s = data_of(src, 0, 40, 30, 10), d = data_of(dst, 0, 64, 30, 10);
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_DIRECT_COPY;
    ot_ive_handle h = -1;
    ASSERT_EQ(ss_mpi_ive_dma(&h, &s, &d, &ctrl, TD_TRUE), TD_SUCCESS);
    EXPECT_EQ(wait(h), TD_SUCCESS);
    for (int r = 0; r < 10; ++r) {
        EXPECT_EQ(std::memcmp(dst.virt + r * 64, src.virt + r * 40, 30), 0) << r;
        EXPECT_EQ(dst.virt[r * 64 + 30], 0xEE) << "past the width";
    }
    // A destination that ends inside the rows is refused.
    d = data_of(dst, 64 * 1, 64, 30, 10);
    EXPECT_EQ(ss_mpi_ive_dma(&h, &s, &d, &ctrl, TD_TRUE), OT_ERR_IVE_BAD_ADDR);
}

TEST_F(IveTest, IntervalCopyTakesOneByteOfEveryThree) {
    const td_u32 w = 20, h = 6;
    mmz src(3 * 32 * h), dst(32 * h * 3);
    for (td_u32 i = 0; i < src.len; ++i) src.virt[i] = static_cast<td_u8>(i);
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_INTERVAL_COPY;
    // With segments of 3 bytes and elements of 1 byte, the copy keeps the first byte of every 3;
    // shifting the source start by c picks channel c.
    ctrl.hor_seg_size = 3;
    ctrl.elem_size = 1;
    ctrl.ver_seg_rows = 1;
    // The three channels of a packed picture into three planes; the last
    // channel starts two bytes in and still ends inside the block.
    for (td_u32 c = 0; c < 3; ++c) {
        // Source rows are 3 * w = 60 bytes at stride 96; destination plane c starts 32 * h = 192
        // bytes after plane c - 1.
        ot_svp_data s = data_of(src, c, 3 * 32, 3 * w, h), d = data_of(dst, c * 32 * h, 32, w, h);
        ot_ive_handle hd = -1;
        ASSERT_EQ(ss_mpi_ive_dma(&hd, &s, &d, &ctrl, TD_FALSE), TD_SUCCESS) << c;
    }
    for (td_u32 c = 0; c < 3; ++c) {
        for (td_u32 r = 0; r < h; ++r) {
            for (td_u32 x = 0; x < w; ++x) {
                ASSERT_EQ(dst.virt[c * 32 * h + r * 32 + x], src.virt[r * 96 + 3 * x + c]) << c << "," << r << "," << x;
            }
        }
    }
}

TEST_F(IveTest, FillRepeatsTheEightBytePattern) {
    mmz m(16 * 4);
    std::memset(m.virt, 0x11, m.len);
    // The destination starts at row 1, column 2 and covers 11 bytes of 2 rows; everything around
    // it must keep its 0x11.
    ot_svp_data d = data_of(m, 16 + 2, 16, 11, 2);
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_SET_8BYTE;
    ctrl.val = 0x0807060504030201ULL;
    ot_ive_handle h = -1;
    ASSERT_EQ(ss_mpi_ive_dma(&h, nullptr, &d, &ctrl, TD_TRUE), TD_SUCCESS);
    for (int r = 0; r < 4; ++r) {
        for (int x = 0; x < 16; ++x) {
            const bool inside = (r == 1 || r == 2) && x >= 2 && x < 13;
            // The pattern restarts at each row's first byte and begins with val's low byte, giving
            // 1, 2, ... 8, 1, 2, 3 across the 11 columns.
            const int want = inside ? (x - 2) % 8 + 1 : 0x11;
            ASSERT_EQ(m.virt[r * 16 + x], want) << r << "," << x;
        }
    }
}

TEST_F(IveTest, NvToBgrMatchesOpenCvAndSizesMustMatch) {
    const int w = 64, h = 48;
    // The source stride (80) and destination stride (64) differ on purpose, so the conversion must
    // follow each image's own stride.
    image yuv(OT_SVP_IMG_TYPE_YUV420SP, w, h, 80), bgr(OT_SVP_IMG_TYPE_U8C3_PACKAGE, w, h, 64);
    random_mat(h, w, CV_8UC1, 1).copyTo(yuv.mat(0));
    random_mat(h / 2, w / 2, CV_8UC2, 2).copyTo(yuv.mat(1, CV_8UC2, h / 2));
    ot_ive_csc_ctrl ctrl{OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_RGB};
    ot_ive_handle hd = -1;
    ASSERT_EQ(ss_mpi_ive_csc(&hd, &yuv.img, &bgr.img, &ctrl, TD_TRUE), TD_SUCCESS);
    cv::Mat want;
    cv::cvtColorTwoPlane(yuv.mat(0), yuv.mat(1, CV_8UC2, h / 2), want, cv::COLOR_YUV2BGR_NV21);
    // NORM_INF of 0 demands exact equality with OpenCV's NV21 conversion, not just closeness.
    EXPECT_EQ(cv::norm(bgr.mat(0, CV_8UC3), want, cv::NORM_INF), 0.0);

    // An output two rows short must be refused before anything is written.
    image small(OT_SVP_IMG_TYPE_U8C3_PACKAGE, w, h - 2, 64);
    EXPECT_EQ(ss_mpi_ive_csc(&hd, &yuv.img, &small.img, &ctrl, TD_TRUE), OT_ERR_IVE_ILLEGAL_PARAM);
    // Modes and layouts without a caller.
    image planar(OT_SVP_IMG_TYPE_U8C3_PLANAR, w, h, 64);
    EXPECT_EQ(ss_mpi_ive_csc(&hd, &yuv.img, &planar.img, &ctrl, TD_TRUE), OT_ERR_IVE_NOT_SUPPORT);
    ot_ive_csc_ctrl video{OT_IVE_CSC_MODE_VIDEO_BT601_YUV_TO_RGB};
    EXPECT_EQ(ss_mpi_ive_csc(&hd, &yuv.img, &bgr.img, &video, TD_TRUE), OT_ERR_IVE_NOT_SUPPORT);
}

// NV21 of in-gamut content survives the way to BGR and back within 1.
TEST_F(IveTest, NvToBgrAndBackKeepsTheColours) {
    const int w = 96, h = 64;
    const cv::Mat pic = smooth_bgr(h, w);
    cv::Mat y0(h, w, CV_8UC1), vu0(h / 2, w / 2, CV_8UC2);
    // The NV21 source comes from the library's own converter, so the round trip is library to
    // engine to engine.
    ss_mpi_core::bgr_to_nv21(pic.data, static_cast<uint32_t>(pic.step), w, h, y0.data, static_cast<uint32_t>(y0.step),
                             vu0.data, static_cast<uint32_t>(vu0.step));
    image yuv(OT_SVP_IMG_TYPE_YUV420SP, w, h, 96), bgr(OT_SVP_IMG_TYPE_U8C3_PACKAGE, w, h, 112),
        back(OT_SVP_IMG_TYPE_YUV420SP, w, h, 128);
    y0.copyTo(yuv.mat(0));
    vu0.copyTo(yuv.mat(1, CV_8UC2, h / 2));
    ot_ive_handle hd = -1;
    ot_ive_csc_ctrl to_bgr{OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_RGB}, to_yuv{OT_IVE_CSC_MODE_PIC_BT601_RGB_TO_YUV};
    ASSERT_EQ(ss_mpi_ive_csc(&hd, &yuv.img, &bgr.img, &to_bgr, TD_TRUE), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_ive_csc(&hd, &bgr.img, &back.img, &to_yuv, TD_TRUE), TD_SUCCESS);
    EXPECT_LE(cv::norm(back.mat(0), y0, cv::NORM_INF), 1.0);
    EXPECT_LE(cv::norm(back.mat(1, CV_8UC2, h / 2), vu0, cv::NORM_INF), 1.0);
    // The colours themselves come through the round trip closely too.
    EXPECT_LE(cv::norm(bgr.mat(0, CV_8UC3), pic, cv::NORM_INF), 6.0);
}

// The way back: each 2x2 block gives one V-U pair, V first (BT.601, limited
// range), checked against the textbook formulas.
TEST_F(IveTest, BgrToNv21AveragesEachBlockForItsChroma) {
    const cv::Mat pic = random_mat(4, 4, CV_8UC3, 9);
    cv::Mat y(4, 4, CV_8UC1), vu(2, 2, CV_8UC2);
    ss_mpi_core::bgr_to_nv21(pic.data, static_cast<uint32_t>(pic.step), 4, 4, y.data, static_cast<uint32_t>(y.step),
                             vu.data, static_cast<uint32_t>(vu.step));
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const cv::Vec3b p = pic.at<cv::Vec3b>(r, c);
            // Coefficients summing to 219 map 0..255 onto 16..235; white gives 16 + 219 = 235.
            const double want = 16 + (65.481 * p[2] + 128.553 * p[1] + 24.966 * p[0]) / 255;
            EXPECT_NEAR(y.at<uchar>(r, c), want, 1.0);
        }
    }
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            double b = 0, g = 0, rr = 0;
            for (int k = 0; k < 4; ++k) {
                const cv::Vec3b p = pic.at<cv::Vec3b>(2 * r + k / 2, 2 * c + k % 2);
                b += p[0] / 4.0, g += p[1] / 4.0, rr += p[2] / 4.0;
            }
            const double v = 128 + (112.0 * rr - 93.786 * g - 18.214 * b) / 255;
            const double u = 128 + (-37.797 * rr - 74.203 * g + 112.0 * b) / 255;
            // Element 0 of each pair is V, which is what makes the output NV21 rather than NV12.
            EXPECT_NEAR(vu.at<cv::Vec2b>(r, c)[0], v, 1.0);
            EXPECT_NEAR(vu.at<cv::Vec2b>(r, c)[1], u, 1.0);
        }
    }
}

// The conversion back one pixel at a time, as documented: fixed-point
// BT.601 limited range, each V-U pair from the rounded 2x2 average.
void bgr_to_nv21_by_pixel(const cv::Mat& pic, cv::Mat& y, cv::Mat& vu) {
    // The clamp keeps shifted sums inside a byte; for white the luma is ((66 + 129 + 25) * 255 +
    // 128) >> 8 = 219, plus 16 gives 235.
    auto clamp8 = [](int v) { return static_cast<uchar>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
    for (int r = 0; r < pic.rows; ++r) {
        for (int c = 0; c < pic.cols; ++c) {
            const cv::Vec3b p = pic.at<cv::Vec3b>(r, c);
            y.at<uchar>(r, c) = clamp8(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
        }
    }
    // Chroma is written only for whole 2 x 2 blocks, so for an odd height or width the last chroma
    // row or byte keeps whatever was there; the test below expects the library to leave it alone
    // too.
    for (int r = 0; r + 1 < pic.rows; r += 2) {
        for (int c = 0; c + 1 < pic.cols; c += 2) {
            // The starting value 2 rounds the four-pixel sum to nearest before the shift by 2;
            // e.g. 1 + 1 + 2 + 2 = 6 gives (6 + 2) >> 2 = 2.
            int b = 2, g = 2, rr = 2;
            for (int k = 0; k < 4; ++k) {
                const cv::Vec3b p = pic.at<cv::Vec3b>(r + k / 2, c + k % 2);
                b += p[0], g += p[1], rr += p[2];
            }
            b >>= 2, g >>= 2, rr >>= 2;
            // Two pixels share one V-U pair, so pair c / 2 sits at byte c of the chroma row.
            uchar* d = vu.ptr<uchar>(r / 2) + c;
            d[0] = clamp8(((112 * rr - 94 * g - 18 * b + 128) >> 8) + 128);
            d[1] = clamp8(((-38 * rr - 74 * g + 112 * b + 128) >> 8) + 128);
        }
    }
}

// The vectorised conversion gives the bytes of the pixel-by-pixel one on
// random pictures of every width around its 16- and 32-pixel steps (odd
// sizes included), on the extremes, and on full frames; bytes past the
// picture in each row stay untouched.
TEST_F(IveTest, BgrToNv21MatchesThePixelByPixelConversion) {
    std::vector<cv::Size> sizes;
    // Heights cycle 1..5 with the width (e.g. width 4 gets height 5), so small odd heights are
    // covered together with every width up to 100.
    for (int w = 1; w <= 100; ++w) sizes.emplace_back(w, 1 + w % 5);
    for (cv::Size s : {cv::Size(64, 1), cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(33, 17)}) sizes.push_back(s);
    int seed = 100;
    for (const cv::Size s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        for (int fill = 0; fill < 3; ++fill) {
            // Random, all black, all white (the ends of every sum).
            cv::Mat pic = fill == 0 ? random_mat(s.height, s.width, CV_8UC3, ++seed)
                                    : cv::Mat(s.height, s.width, CV_8UC3, cv::Scalar::all(fill == 1 ? 0 : 255));
            const int pad = 7;
            // Seven padding bytes of 0xA5 per row, present in the expected copies too, make any
            // write past the picture fail the comparison.
            cv::Mat y(s.height, s.width + pad, CV_8UC1, cv::Scalar(0xA5)),
                vu((s.height + 1) / 2, s.width + pad, CV_8UC1, cv::Scalar(0xA5));
            cv::Mat want_y = y.clone(), want_vu = vu.clone();
            bgr_to_nv21_by_pixel(pic, want_y, want_vu);
            // The widest steps this CPU has, and the baseline steps.
            for (auto convert : {&ss_mpi_core::bgr_to_nv21, &ss_mpi_core::bgr_to_nv21_baseline}) {
                y.setTo(0xA5);
                vu.setTo(0xA5);
                convert(pic.data, static_cast<uint32_t>(pic.step), s.width, s.height, y.data,
                        static_cast<uint32_t>(y.step), vu.data, static_cast<uint32_t>(vu.step));
                ASSERT_EQ(cv::norm(y, want_y, cv::NORM_INF), 0.0) << "fill " << fill;
                ASSERT_EQ(cv::norm(vu, want_vu, cv::NORM_INF), 0.0) << "fill " << fill;
            }
        }
    }
}

TEST_F(IveTest, AddWeighsAndSaturates) {
    const int w = 8, h = 2;
    image a(OT_SVP_IMG_TYPE_U8C1, w, h, 16), b(OT_SVP_IMG_TYPE_U8C1, w, h, 16), d(OT_SVP_IMG_TYPE_U8C1, w, h, 32);
    const uchar av[8] = {0, 10, 100, 200, 255, 255, 1, 128};
    const uchar bv[8] = {0, 20, 50, 100, 255, 0, 3, 128};
    for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; ++x) a.mat().at<uchar>(r, x) = av[x], b.mat().at<uchar>(r, x) = bv[x];
    }
    struct weights {
        td_u16 x, y;
    };
    // Weights count in units of 1 / 65536. 32768 twice averages the inputs. 65535 with 19595 sums
    // past 1, so 255 with 255 gives about 331, which must saturate to 255.
    for (const weights wt : {weights{32768, 32768}, weights{65535, 19595}, weights{7471, 38469}}) {
        ot_ive_add_ctrl ctrl{wt.x, wt.y};
        ot_ive_handle hd = -1;
        ASSERT_EQ(ss_mpi_ive_add(&hd, &a.img, &b.img, &d.img, &ctrl, TD_TRUE), TD_SUCCESS);
        for (int x = 0; x < w; ++x) {
            const double exact = (wt.x * av[x] + wt.y * bv[x]) / 65536.0;
            // Only row 1 is checked; the 0.5 tolerance accepts rounding of the exact weighted sum
            // either way.
            EXPECT_NEAR(d.mat().at<uchar>(1, x), std::min(255.0, exact), 0.5 + 1e-9) << wt.x << " " << x;
        }
    }
}

TEST_F(IveTest, SobelWithReplicatedBordersMatchesOpenCv) {
    const int w = 37, h = 23;
    image src(OT_SVP_IMG_TYPE_U8C1, w, h, 48), gx(OT_SVP_IMG_TYPE_S16C1, w, h, 48),
        gy(OT_SVP_IMG_TYPE_S16C1, w, h, 64);
    random_mat(h, w, CV_8UC1, 3).copyTo(src.mat());
    ot_ive_sobel_ctrl ctrl{};
    ctrl.out_ctrl = OT_IVE_SOBEL_OUT_CTRL_BOTH;
    const td_s8 k[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    // Places the 3 x 3 kernel at the centre of the 5 x 5 mask: entry i goes to row i / 3 + 1,
    // column i % 3 + 1, e.g. i = 0 to index 6. Only the horizontal kernel is given, yet gy must
    // match OpenCV's vertical derivative.
    for (int i = 0; i < 9; ++i) ctrl.mask[(i / 3 + 1) * 5 + i % 3 + 1] = k[i];
    ot_ive_handle hd = -1;
    ASSERT_EQ(ss_mpi_ive_sobel(&hd, &src.img, &gx.img, &gy.img, &ctrl, TD_TRUE), TD_SUCCESS);
    cv::Mat wx, wy;
    cv::Sobel(src.mat(), wx, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
    cv::Sobel(src.mat(), wy, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
    EXPECT_EQ(cv::norm(gx.mat(0, CV_16SC1), wx, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(gy.mat(0, CV_16SC1), wy, cv::NORM_INF), 0.0);
    // Only the horizontal output: the vertical one is neither needed nor touched.
    ctrl.out_ctrl = OT_IVE_SOBEL_OUT_CTRL_HOR;
    // Passing null for the vertical output must be accepted when only the horizontal one is asked
    // for.
    EXPECT_EQ(ss_mpi_ive_sobel(&hd, &src.img, &gx.img, nullptr, &ctrl, TD_TRUE), TD_SUCCESS);
}

TEST_F(IveTest, SixteenToEightThresholdAndHistogram) {
    const int w = 6, h = 1;
    image s16(OT_SVP_IMG_TYPE_S16C1, w, h, 16), u8(OT_SVP_IMG_TYPE_U8C1, w, h, 16), bin(OT_SVP_IMG_TYPE_U8C1, w, h, 16);
    const td_s16 in[6] = {0, 1020, -1020, 60, -64, 32767};
    for (int x = 0; x < w; ++x) s16.mat(0, CV_16SC1).at<td_s16>(0, x) = in[x];
    ot_ive_16bit_to_8bit_ctrl c8{OT_IVE_16BIT_TO_8BIT_MODE_S16_TO_U8_ABS, 1024, 255, 0};
    ot_ive_handle hd = -1;
    ASSERT_EQ(ss_mpi_ive_16bit_to_8bit(&hd, &s16.img, &u8.img, &c8, TD_TRUE), TD_SUCCESS);
    // These values equal |x| * 255 / 1024, cut down to a whole number and capped at 255: 60 gives
    // 14.94 and so 14, -64 gives 15, and 32767 caps at 255.
    const uchar want8[6] = {0, 254, 254, 14, 15, 255};
    for (int x = 0; x < w; ++x) EXPECT_EQ(u8.mat().at<uchar>(0, x), want8[x]) << x;

    ot_ive_threshold_ctrl ct{};
    ct.mode = OT_IVE_THRESHOLD_MODE_BINARY;
    ct.low_threshold = 15;
    ct.min_val = 0;
    ct.max_val = 255;
    ASSERT_EQ(ss_mpi_ive_threshold(&hd, &u8.img, &bin.img, &ct, TD_TRUE), TD_SUCCESS);
    const uchar want_bin[6] = {0, 255, 255, 0, 0, 255};  // 15 is not above 15
    for (int x = 0; x < w; ++x) EXPECT_EQ(bin.mat().at<uchar>(0, x), want_bin[x]) << x;

    mmz hist(1024);
    // 256 bins of 4 bytes fill the 1024-byte block.
    ot_svp_mem_info hm{hist.phys, reinterpret_cast<td_u64>(hist.virt), 1024};
    ASSERT_EQ(ss_mpi_ive_hist(&hd, &bin.img, &hm, TD_TRUE), TD_SUCCESS);
    std::vector<td_u32> bins(256);
    std::memcpy(bins.data(), hist.virt, 1024);
    EXPECT_EQ(bins[0], 3U);
    EXPECT_EQ(bins[255], 3U);
    EXPECT_EQ(bins[15], 0U);

    // Modes nothing uses.
    c8.mode = OT_IVE_16BIT_TO_8BIT_MODE_S16_TO_S8;
    EXPECT_EQ(ss_mpi_ive_16bit_to_8bit(&hd, &s16.img, &u8.img, &c8, TD_TRUE), OT_ERR_IVE_NOT_SUPPORT);
    ct.mode = OT_IVE_THRESHOLD_MODE_TRUNC;
    EXPECT_EQ(ss_mpi_ive_threshold(&hd, &u8.img, &bin.img, &ct, TD_TRUE), OT_ERR_IVE_NOT_SUPPORT);
}

TEST_F(IveTest, QueryFinishesAndBusyComesFromFaults) {
    td_bool done = TD_FALSE;
    // A handle with no task behind it counts as finished.
    EXPECT_EQ(ss_mpi_ive_query(3, &done, TD_TRUE), TD_SUCCESS);
    EXPECT_EQ(done, TD_TRUE);
    EXPECT_EQ(ss_mpi_ive_query(3, nullptr, TD_TRUE), OT_ERR_IVE_NULL_PTR);
    // The next two queries answer busy and the third succeeds again, as the calls below expect.
    fail("ss_mpi_ive_query", OT_ERR_IVE_BUSY, {}, 2);
    EXPECT_EQ(ss_mpi_ive_query(3, &done, TD_TRUE), OT_ERR_IVE_BUSY);
    EXPECT_EQ(ss_mpi_ive_query(3, &done, TD_TRUE), OT_ERR_IVE_BUSY);
    EXPECT_EQ(ss_mpi_ive_query(3, &done, TD_TRUE), TD_SUCCESS);
}

TEST_F(IveTest, ResizeAndCorrelationAreNotSupported) {
    image a(OT_SVP_IMG_TYPE_U8C1, 64, 64, 64), b(OT_SVP_IMG_TYPE_U8C1, 64, 64, 64);
    mmz work(64);
    ot_ive_resize_ctrl rc{};
    rc.mode = OT_IVE_RESIZE_MODE_LINEAR;
    rc.mem = ot_svp_mem_info{work.phys, reinterpret_cast<td_u64>(work.virt), 64};
    rc.num = 1;
    ot_ive_handle hd = -1;
    // Valid arguments still meet not-supported for resize and correlation.
    EXPECT_EQ(ss_mpi_ive_resize(&hd, &a.img, &b.img, &rc, TD_TRUE), OT_ERR_IVE_NOT_SUPPORT);
    ot_svp_mem_info out{work.phys, reinterpret_cast<td_u64>(work.virt), 64};
    EXPECT_EQ(ss_mpi_ive_ncc(&hd, &a.img, &b.img, &out, TD_TRUE), OT_ERR_IVE_NOT_SUPPORT);
    // Argument checks still come first.
    EXPECT_EQ(ss_mpi_ive_ncc(&hd, nullptr, &b.img, &out, TD_TRUE), OT_ERR_IVE_NULL_PTR);
}

}  // namespace
