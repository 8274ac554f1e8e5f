#include "color.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <cstddef>

namespace ss_mpi_core {

void nv21_to_bgr(const uint8_t* y, uint32_t y_stride, const uint8_t* vu, uint32_t vu_stride,
                 uint32_t width, uint32_t height, uint8_t* bgr, uint32_t bgr_stride) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    cv::Mat ym(h, w, CV_8UC1, const_cast<uint8_t*>(y), y_stride);
    cv::Mat vum(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(vu), vu_stride);
    cv::Mat out(h, w, CV_8UC3, bgr, bgr_stride);
    cv::cvtColorTwoPlane(ym, vum, out, cv::COLOR_YUV2BGR_NV21);
}

namespace {

// Fixed-point BT.601 (limited range), the inverse of the decoder's matrix.
// Every intermediate value fits 16 bits: the luma sum is at most 56,228
// (unsigned), each chroma sum lies within +-28,688 (signed), and the results
// lie in 16..235 and 16..240, so no clamping is ever needed.
inline uint8_t luma(int b, int g, int r) { return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline uint8_t chroma_v(int b, int g, int r) {
    return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}
inline uint8_t chroma_u(int b, int g, int r) {
    return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}

void luma_pixels(const uint8_t* s, uint8_t* d, uint32_t from, uint32_t to) {
    for (uint32_t c = from; c < to; ++c) d[c] = luma(s[3 * c], s[3 * c + 1], s[3 * c + 2]);
}

// V-U pairs of columns [from, to) (from even) of two rows, each from the
// rounded 2 x 2 average of its channels.
void chroma_pairs(const uint8_t* s0, const uint8_t* s1, uint8_t* d, uint32_t from, uint32_t to) {
    for (uint32_t c = from; c + 1 < to; c += 2) {
        const uint8_t* a = s0 + 3 * c;
        const uint8_t* b = s1 + 3 * c;
        const int bb = (a[0] + a[3] + b[0] + b[3] + 2) >> 2;
        const int gg = (a[1] + a[4] + b[1] + b[4] + 2) >> 2;
        const int rr = (a[2] + a[5] + b[2] + b[5] + 2) >> 2;
        d[c] = chroma_v(bb, gg, rr);
        d[c + 1] = chroma_u(bb, gg, rr);
    }
}

#if CV_SIMD128
constexpr uint32_t kLanes = 16;  // pixels per step

// Luma of 16 pixels given as 16-bit halves.
inline cv::v_uint8x16 luma16(const cv::v_uint16x8 (&b)[2], const cv::v_uint16x8 (&g)[2],
                             const cv::v_uint16x8 (&r)[2]) {
    const cv::v_uint16x8 kr = cv::v_setall_u16(66), kg = cv::v_setall_u16(129), kb = cv::v_setall_u16(25);
    const cv::v_uint16x8 round = cv::v_setall_u16(128), offset = cv::v_setall_u16(16);
    cv::v_uint16x8 out[2];
    for (int k = 0; k < 2; ++k) {
        const cv::v_uint16x8 sum =
            cv::v_mul_wrap(r[k], kr) + cv::v_mul_wrap(g[k], kg) + cv::v_mul_wrap(b[k], kb) + round;
        out[k] = cv::v_shr<8>(sum) + offset;
    }
    return cv::v_pack(out[0], out[1]);
}

// The sums of neighbouring pairs of 16 values given as 16-bit halves.
inline cv::v_uint16x8 pair_sums(const cv::v_uint16x8& lo, const cv::v_uint16x8& hi) {
    const cv::v_uint32x4 mask = cv::v_setall_u32(0xFFFF);
    const cv::v_uint32x4 l = cv::v_reinterpret_as_u32(lo), h = cv::v_reinterpret_as_u32(hi);
    return cv::v_pack((l & mask) + cv::v_shr<16>(l), (h & mask) + cv::v_shr<16>(h));
}

// Two rows of 16 pixels: their luma, and the 8 V-U pairs of the 2 x 2 blocks.
inline void two_rows16(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* vu) {
    cv::v_uint8x16 b8[2], g8[2], r8[2];
    cv::v_load_deinterleave(s0, b8[0], g8[0], r8[0]);
    cv::v_load_deinterleave(s1, b8[1], g8[1], r8[1]);
    cv::v_uint16x8 b[2][2], g[2][2], r[2][2];  // [row][half]
    for (int k = 0; k < 2; ++k) {
        cv::v_expand(b8[k], b[k][0], b[k][1]);
        cv::v_expand(g8[k], g[k][0], g[k][1]);
        cv::v_expand(r8[k], r[k][0], r[k][1]);
    }
    cv::v_store(y0, luma16(b[0], g[0], r[0]));
    cv::v_store(y1, luma16(b[1], g[1], r[1]));

    // Rounded 2 x 2 averages (each sum of four is at most 1,020).
    const cv::v_uint16x8 two = cv::v_setall_u16(2);
    auto average = [&](const cv::v_uint16x8 (&c)[2][2]) {
        return cv::v_reinterpret_as_s16(cv::v_shr<2>(pair_sums(c[0][0] + c[1][0], c[0][1] + c[1][1]) + two));
    };
    const cv::v_int16x8 bb = average(b), gg = average(g), rr = average(r);
    const cv::v_int16x8 round = cv::v_setall_s16(128);
    const cv::v_int16x8 v = cv::v_shr<8>(cv::v_mul_wrap(rr, cv::v_setall_s16(112)) +
                                         cv::v_mul_wrap(gg, cv::v_setall_s16(-94)) +
                                         cv::v_mul_wrap(bb, cv::v_setall_s16(-18)) + round) +
                            round;
    const cv::v_int16x8 u = cv::v_shr<8>(cv::v_mul_wrap(rr, cv::v_setall_s16(-38)) +
                                         cv::v_mul_wrap(gg, cv::v_setall_s16(-74)) +
                                         cv::v_mul_wrap(bb, cv::v_setall_s16(112)) + round) +
                            round;
    cv::v_int16x8 z0, z1;
    cv::v_zip(v, u, z0, z1);
    cv::v_store(vu, cv::v_pack_u(z0, z1));
}

inline void one_row16(const uint8_t* s, uint8_t* y) {
    cv::v_uint8x16 b8, g8, r8;
    cv::v_load_deinterleave(s, b8, g8, r8);
    cv::v_uint16x8 b[2], g[2], r[2];
    cv::v_expand(b8, b[0], b[1]);
    cv::v_expand(g8, g[0], g[1]);
    cv::v_expand(r8, r[0], r[1]);
    cv::v_store(y, luma16(b, g, r));
}
#else
constexpr uint32_t kLanes = 0;
#endif

}  // namespace

void bgr_to_nv21(const uint8_t* bgr, uint32_t bgr_stride, uint32_t width, uint32_t height,
                 uint8_t* y, uint32_t y_stride, uint8_t* vu, uint32_t vu_stride) {
    // Whole steps of 16 pixels with SIMD, the rest one by one; both give
    // the same bytes.
    const uint32_t simd_cols = kLanes != 0 ? width / kLanes * kLanes : 0;
    uint32_t r = 0;
    for (; r + 1 < height; r += 2) {
        const uint8_t* s0 = bgr + static_cast<std::size_t>(r) * bgr_stride;
        const uint8_t* s1 = s0 + bgr_stride;
        uint8_t* d0 = y + static_cast<std::size_t>(r) * y_stride;
        uint8_t* d1 = d0 + y_stride;
        uint8_t* dc = vu + static_cast<std::size_t>(r / 2) * vu_stride;
#if CV_SIMD128
        for (uint32_t c = 0; c < simd_cols; c += kLanes) two_rows16(s0 + 3 * c, s1 + 3 * c, d0 + c, d1 + c, dc + c);
#endif
        luma_pixels(s0, d0, simd_cols, width);
        luma_pixels(s1, d1, simd_cols, width);
        chroma_pairs(s0, s1, dc, simd_cols, width);
    }
    if (r < height) {  // an odd last row: luma only
        const uint8_t* s = bgr + static_cast<std::size_t>(r) * bgr_stride;
        uint8_t* d = y + static_cast<std::size_t>(r) * y_stride;
#if CV_SIMD128
        for (uint32_t c = 0; c < simd_cols; c += kLanes) one_row16(s + 3 * c, d + c);
#endif
        luma_pixels(s, d, simd_cols, width);
    }
}

}  // namespace ss_mpi_core
