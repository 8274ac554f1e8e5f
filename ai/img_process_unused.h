// Image operations no caller uses: VGS drawing of boxes and crosses, VGS
// rotation, a box selection by normalised cross-correlation, a scaled
// transfer and a four-channel merge.
#pragma once

#include <cstdint>

#include "ai/ai.h"
#include "ss_mpi_svp.h"
#include "ss_mpi_types.h"
#include "ss_mpi_vgs.h"

// VGS cover outlines for up to 100 boxes (normalised corners scaled to
// `ref_width` pixels, then to the frame), plus four line marks at the last
// box's corner points.
int32_t ip_draw_bboxs_use_vgs(ot_video_frame_info* frame, const ai_detect_box_t* boxes, uint32_t count,
                              uint32_t ref_width, uint32_t color, uint32_t thick);
// Up to 50 crosses, style '+' or 'x', on a frame with VGS lines.
int32_t ip_draw_point_cross_use_vgs(ot_video_frame_info* frame, const ot_point* points, uint32_t count,
                                    char style, uint32_t color, uint32_t thick);
// VGS rotation of src into dst.
int32_t ip_rotation_use_vgs(const ot_video_frame_info* src, ot_video_frame_info* dst, ot_rotation angle);
// The box of a BGR image most like the grey template by normalised
// cross-correlation: its index and coefficient.
int32_t ip_select_bbox_use_ncc(const ot_svp_img* bgr, const ai_detect_box_t* boxes, uint32_t count,
                               const ot_svp_img* gray_template, int32_t* best_index, float* best_coef);
// Scales src to (scale_w, scale_h) fractions of dst's size, copies it into
// dst at (offset_x, offset_y) fractions and fills the rest with 0.
int32_t ip_transfer_scale_transform(const ot_video_frame_info* src, ot_video_frame_info* dst, float scale_w,
                                    float scale_h, float offset_x, float offset_y);
// From a colour and a grey NV21 frame of one size: three colour planes and
// the grey frame's luma into four planes of a frame of pixel format 11 or 18.
int32_t ip_merge_rgb_and_gray_to_4chn_img(const ot_video_frame_info* rgb, const ot_video_frame_info* gray,
                                          ot_video_frame_info* out);
