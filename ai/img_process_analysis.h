// Image analysis on IVE: grey, a gradient image, an image-complexity
// measure, and an IVE resize.
#pragma once

#include <cstdint>

#include "ss_mpi_svp.h"

// U8C3 (package or planar) to U8C1: about 0.114 B + 0.587 G + 0.299 R.
int32_t ip_bgr_to_gray(const ot_svp_img* src, ot_svp_img* dst);
// Mean of |Gx| and |Gy| (3 x 3 Sobel) x 255 / 1,024, each at most 255, of a
// U8C1 or U8C3 image into a U8C1 image.
int32_t ip_calculate_struct_tensor_H(const ot_svp_img* src, ot_svp_img* dst);
// Share of pixels whose gradient value exceeds `threshold`.
int32_t ip_calculate_image_complexity(const ot_svp_img* src, uint8_t threshold, float* complexity);
// IVE resize of one image into another (linear).
int32_t ip_resize(const ot_svp_img* src, ot_svp_img* dst);
