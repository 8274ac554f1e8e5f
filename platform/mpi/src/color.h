// NV21 (semi-planar YVU 4:2:0, pixel format 28) to and from packed BGR, as
// the image engine converts them. Shared by the image engine and the NPU
// stand-in (which converts NV21 model inputs the same way). BT.601 limited
// range; the way back averages each 2x2 block for its chroma sample.
#pragma once

#include <cstdint>

namespace ss_mpi_core {

// Width and height even. Strides in bytes; the VU plane has height / 2 rows.
void nv21_to_bgr(const uint8_t* y, uint32_t y_stride, const uint8_t* vu, uint32_t vu_stride,
                 uint32_t width, uint32_t height, uint8_t* bgr, uint32_t bgr_stride);
// Several pixels at a time (SIMD: 32 with AVX2 when the CPU has it, else
// 16), each byte exactly what the pixel-by-pixel formula gives.
void bgr_to_nv21(const uint8_t* bgr, uint32_t bgr_stride, uint32_t width, uint32_t height,
                 uint8_t* y, uint32_t y_stride, uint8_t* vu, uint32_t vu_stride);
// The same without the AVX2 steps, as it runs on a CPU without them (tests
// check both).
void bgr_to_nv21_baseline(const uint8_t* bgr, uint32_t bgr_stride, uint32_t width, uint32_t height, uint8_t* y,
                          uint32_t y_stride, uint8_t* vu, uint32_t vu_stride);

}  // namespace ss_mpi_core
