#include "color.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OCULON_COLOR_AVX2 1
#endif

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

#ifdef OCULON_COLOR_AVX2
// The same arithmetic 32 pixels at a time on CPUs with AVX2 (chosen at run
// time; the build targets plain x86-64). Every step works within the two
// 128-bit halves, pixels 0-15 in the low half and 16-31 in the high one, and
// the packs put the results back in order.
constexpr uint32_t kWideLanes = 32;

// 16 bytes at lo and 16 at hi as the two halves of one register.
__attribute__((target("avx2"))) inline __m256i halves(const uint8_t* lo, const uint8_t* hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// 32 pixels of packed BGR as their B, G and R bytes.
__attribute__((target("avx2"))) inline void deinterleave32(const uint8_t* p, __m256i& b, __m256i& g, __m256i& r) {
    const __m256i s0 = halves(p, p + 48), s1 = halves(p + 16, p + 64), s2 = halves(p + 32, p + 80);
    // Within each half: byte k of the result comes from the 16-byte block
    // that holds channel byte 3k (+1, +2), then a shuffle orders them.
    const __m256i m0 = _mm256_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1, 0, 0, -1, 0, 0,
                                        -1, 0, 0, -1, 0, 0, -1, 0);
    const __m256i m1 = _mm256_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1, 0, 0, -1, 0, 0, -1,
                                        0, 0, -1, 0, 0, -1, 0, 0);
    const __m256i a0 = _mm256_blendv_epi8(_mm256_blendv_epi8(s0, s1, m0), s2, m1);
    const __m256i b0 = _mm256_blendv_epi8(_mm256_blendv_epi8(s1, s2, m0), s0, m1);
    const __m256i c0 = _mm256_blendv_epi8(_mm256_blendv_epi8(s2, s0, m0), s1, m1);
    const __m256i sh_b = _mm256_setr_epi8(0, 3, 6, 9, 12, 15, 2, 5, 8, 11, 14, 1, 4, 7, 10, 13, 0, 3, 6, 9, 12, 15, 2, 5,
                                          8, 11, 14, 1, 4, 7, 10, 13);
    const __m256i sh_g = _mm256_setr_epi8(1, 4, 7, 10, 13, 0, 3, 6, 9, 12, 15, 2, 5, 8, 11, 14, 1, 4, 7, 10, 13, 0, 3, 6,
                                          9, 12, 15, 2, 5, 8, 11, 14);
    const __m256i sh_r = _mm256_setr_epi8(2, 5, 8, 11, 14, 1, 4, 7, 10, 13, 0, 3, 6, 9, 12, 15, 2, 5, 8, 11, 14, 1, 4, 7,
                                          10, 13, 0, 3, 6, 9, 12, 15);
    b = _mm256_shuffle_epi8(a0, sh_b);
    g = _mm256_shuffle_epi8(b0, sh_g);
    r = _mm256_shuffle_epi8(c0, sh_r);
}

// Bytes widened to 16 bits: [0] pixels 0-7 and 16-23, [1] 8-15 and 24-31.
struct wide16 {
    __m256i half[2];
};
__attribute__((target("avx2"))) inline wide16 widen(__m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    return {{_mm256_unpacklo_epi8(v, zero), _mm256_unpackhi_epi8(v, zero)}};
}

__attribute__((target("avx2"))) inline __m256i luma32(const wide16& b, const wide16& g, const wide16& r) {
    __m256i out[2];
    for (int k = 0; k < 2; ++k) {
        const __m256i sum = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(r.half[k], _mm256_set1_epi16(66)),
                             _mm256_mullo_epi16(g.half[k], _mm256_set1_epi16(129))),
            _mm256_add_epi16(_mm256_mullo_epi16(b.half[k], _mm256_set1_epi16(25)), _mm256_set1_epi16(128)));
        out[k] = _mm256_add_epi16(_mm256_srli_epi16(sum, 8), _mm256_set1_epi16(16));
    }
    return _mm256_packus_epi16(out[0], out[1]);
}

// Rounded 2 x 2 averages of one channel, 16 of them in order.
__attribute__((target("avx2"))) inline __m256i average32(const wide16& top, const wide16& bottom) {
    const __m256i ones = _mm256_set1_epi16(1);
    // Neighbouring pairs summed into 32 bits: [0] pairs 0-3 and 8-11, [1] 4-7 and 12-15.
    const __m256i lo = _mm256_madd_epi16(_mm256_add_epi16(top.half[0], bottom.half[0]), ones);
    const __m256i hi = _mm256_madd_epi16(_mm256_add_epi16(top.half[1], bottom.half[1]), ones);
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(lo, hi), _mm256_set1_epi16(2)), 2);
}

// ((kr R + kg G + kb B + 128) >> 8) + 128 of 16 averages (signed).
__attribute__((target("avx2"))) inline __m256i chroma32(__m256i bb, __m256i gg, __m256i rr, short kr, short kg,
                                                        short kb) {
    const __m256i round = _mm256_set1_epi16(128);
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(rr, _mm256_set1_epi16(kr)), _mm256_mullo_epi16(gg, _mm256_set1_epi16(kg))),
        _mm256_add_epi16(_mm256_mullo_epi16(bb, _mm256_set1_epi16(kb)), round));
    return _mm256_add_epi16(_mm256_srai_epi16(sum, 8), round);
}

__attribute__((target("avx2"))) inline void two_rows32(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                                                       uint8_t* vu) {
    __m256i b8[2], g8[2], r8[2];
    deinterleave32(s0, b8[0], g8[0], r8[0]);
    deinterleave32(s1, b8[1], g8[1], r8[1]);
    wide16 b[2], g[2], r[2];
    for (int k = 0; k < 2; ++k) {
        b[k] = widen(b8[k]);
        g[k] = widen(g8[k]);
        r[k] = widen(r8[k]);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0), luma32(b[0], g[0], r[0]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1), luma32(b[1], g[1], r[1]));
    const __m256i bb = average32(b[0], b[1]), gg = average32(g[0], g[1]), rr = average32(r[0], r[1]);
    const __m256i v = chroma32(bb, gg, rr, 112, -94, -18), u = chroma32(bb, gg, rr, -38, -74, 112);
    // V-U pairs: [pairs 0-3, 4-7 | 8-11, 12-15] after the pack, in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(vu),
                        _mm256_packus_epi16(_mm256_unpacklo_epi16(v, u), _mm256_unpackhi_epi16(v, u)));
}

__attribute__((target("avx2"))) inline void one_row32(const uint8_t* s, uint8_t* y) {
    __m256i b8, g8, r8;
    deinterleave32(s, b8, g8, r8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), luma32(widen(b8), widen(g8), widen(r8)));
}

// Columns [0, wide) of rows r and r + 1 (or of row r alone); wide is a
// multiple of 32.
__attribute__((target("avx2"))) void wide_rows(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1,
                                               uint8_t* dc, uint32_t wide) {
    for (uint32_t c = 0; c < wide; c += kWideLanes) {
        if (s1 != nullptr) {
            two_rows32(s0 + 3 * c, s1 + 3 * c, d0 + c, d1 + c, dc + c);
        } else {
            one_row32(s0 + 3 * c, d0 + c);
        }
    }
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// One pass over two rows (s1 null: one row, luma only): columns up to
// `wide` already done, the 16-pixel steps, then one pixel at a time.
void convert_rows(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, uint8_t* dc, uint32_t width,
                  uint32_t wide) {
    const uint32_t simd_cols = kLanes != 0 ? width / kLanes * kLanes : 0;
    uint32_t c = wide;
#if CV_SIMD128
    for (; c + kLanes <= simd_cols; c += kLanes) {
        if (s1 != nullptr) {
            two_rows16(s0 + 3 * c, s1 + 3 * c, d0 + c, d1 + c, dc + c);
        } else {
            one_row16(s0 + 3 * c, d0 + c);
        }
    }
#endif
    luma_pixels(s0, d0, c, width);
    if (s1 != nullptr) {
        luma_pixels(s1, d1, c, width);
        chroma_pairs(s0, s1, dc, c, width);
    }
}

void convert(const uint8_t* bgr, uint32_t bgr_stride, uint32_t width, uint32_t height, uint8_t* y, uint32_t y_stride,
             uint8_t* vu, uint32_t vu_stride, bool wide_steps) {
    uint32_t wide = 0;
#ifdef OCULON_COLOR_AVX2
    if (wide_steps && has_avx2()) wide = width / kWideLanes * kWideLanes;
#else
    (void)wide_steps;
#endif
    for (uint32_t r = 0; r < height; r += 2) {
        const uint8_t* s0 = bgr + static_cast<std::size_t>(r) * bgr_stride;
        const uint8_t* s1 = r + 1 < height ? s0 + bgr_stride : nullptr;  // an odd last row: luma only
        uint8_t* d0 = y + static_cast<std::size_t>(r) * y_stride;
        uint8_t* d1 = s1 != nullptr ? d0 + y_stride : nullptr;
        uint8_t* dc = s1 != nullptr ? vu + static_cast<std::size_t>(r / 2) * vu_stride : nullptr;
#ifdef OCULON_COLOR_AVX2
        if (wide != 0) wide_rows(s0, s1, d0, d1, dc, wide);
#endif
        convert_rows(s0, s1, d0, d1, dc, width, wide);
    }
}

}  // namespace

void bgr_to_nv21(const uint8_t* bgr, uint32_t bgr_stride, uint32_t width, uint32_t height,
                 uint8_t* y, uint32_t y_stride, uint8_t* vu, uint32_t vu_stride) {
    convert(bgr, bgr_stride, width, height, y, y_stride, vu, vu_stride, true);
}

void bgr_to_nv21_baseline(const uint8_t* bgr, uint32_t bgr_stride, uint32_t width, uint32_t height, uint8_t* y,
                          uint32_t y_stride, uint8_t* vu, uint32_t vu_stride) {
    convert(bgr, bgr_stride, width, height, y, y_stride, vu, vu_stride, false);
}

}  // namespace ss_mpi_core
