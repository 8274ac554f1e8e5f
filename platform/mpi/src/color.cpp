#include "color.h"

#include <opencv2/imgproc.hpp>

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
inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
}  // namespace

void bgr_to_nv21(const uint8_t* bgr, uint32_t bgr_stride, uint32_t width, uint32_t height,
                 uint8_t* y, uint32_t y_stride, uint8_t* vu, uint32_t vu_stride) {
    // Fixed-point BT.601 (limited range), the inverse of the decoder's matrix.
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* s = bgr + static_cast<size_t>(r) * bgr_stride;
        uint8_t* d = y + static_cast<size_t>(r) * y_stride;
        for (uint32_t c = 0; c < width; ++c, s += 3) {
            const int b = s[0], g = s[1], rr = s[2];
            d[c] = clamp8(((66 * rr + 129 * g + 25 * b + 128) >> 8) + 16);
        }
    }
    for (uint32_t r = 0; r + 1 < height; r += 2) {
        const uint8_t* s0 = bgr + static_cast<size_t>(r) * bgr_stride;
        const uint8_t* s1 = s0 + bgr_stride;
        uint8_t* d = vu + static_cast<size_t>(r / 2) * vu_stride;
        for (uint32_t c = 0; c + 1 < width; c += 2) {
            const uint8_t* a = s0 + 3 * c;
            const uint8_t* b = s1 + 3 * c;
            // 2x2 average of each channel, rounded.
            const int bb = (a[0] + a[3] + b[0] + b[3] + 2) >> 2;
            const int gg = (a[1] + a[4] + b[1] + b[4] + 2) >> 2;
            const int rr = (a[2] + a[5] + b[2] + b[5] + 2) >> 2;
            d[c] = clamp8(((112 * rr - 94 * gg - 18 * bb + 128) >> 8) + 128);      // V
            d[c + 1] = clamp8(((-38 * rr - 74 * gg + 112 * bb + 128) >> 8) + 128);  // U
        }
    }
}

}  // namespace ss_mpi_core
