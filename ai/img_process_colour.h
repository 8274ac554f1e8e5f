// Colour conversions between NV21 frames and BGR images on IVE, region
// copies and channel moves of BGR images, and a packed BGR image seen as an
// OpenCV picture over its own memory (for drawing on it).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

#include "ss_mpi_svp.h"
#include "ss_mpi_types.h"

// A region of a picture, in pixels.
struct ip_roi_t {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};

// NV21 frame to a BGR image (type 10) of the same size; 0 or -1.
int32_t ip_yuv420sp_nv21_to_bgr(const ot_video_frame_info* frame, ot_svp_img* bgr);
// BGR image back into an NV21 frame of the same size; 0, -1 or the wait's.
int32_t ip_bgr_to_yuv420sp_nv21(const ot_svp_img* bgr, ot_video_frame_info* frame);
// The same for the `rows` rows from `row` only (both even, within the
// frame): one conversion on the engine over that band of the image and of
// the frame; the frame's other rows stay as they are. 0, -1 or the wait's.
int32_t ip_bgr_rows_to_yuv420sp_nv21(const ot_svp_img* bgr, ot_video_frame_info* frame, uint32_t row,
                                     uint32_t rows);
// The region at `pos` of `size` of a BGR image into dst (type 10, that size).
int32_t ip_bgr_package_get_roi(const ot_svp_img* src, ot_svp_img* dst, ot_point pos, ot_size size);
// Clips the region to max_width x max_height in place.
void ip_roi_limit(ip_roi_t* roi, uint32_t max_width, uint32_t max_height);
// U8C3 package (type 10) into U8C3 planar (type 11) of the same size.
int32_t ip_bgr_package_to_planar(const ot_svp_img* src, ot_svp_img* dst);
// Planes 0 and 2 of a U8C3 planar image exchanged into another.
int32_t ip_rgb_planar_to_bgr_planar(const ot_svp_img* src, ot_svp_img* dst);

// A packed BGR image (U8C3 package) as a picture over its own memory: width
// pixels per row, rows stride pixels apart, so the padding past the width
// stays out. No copy: drawing on the picture draws on the image.
cv::Mat ip_bgr_view(const ot_svp_img& img);
