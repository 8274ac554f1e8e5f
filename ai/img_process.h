// Image operations of the AI engine on the SoC's engines: images in MMZ
// memory, frames in VB blocks, the letterbox of a camera frame into a model
// input and the mapping of boxes back, NV21 <-> BGR, region copies, grey,
// a gradient image and an image-complexity measure. Pixel work runs on IVE
// (DMA, colour conversion, add, Sobel, 16-to-8-bit, threshold, histogram)
// and VGS (scaling); the CPU only computes sizes and addresses.
//
// No state: every call works on the records it is given; temporaries are
// freed before it returns. Results are 0, -1, or an SDK status.
#pragma once

#include <cstdint>

#include "ai/ai.h"
#include "ss_mpi_ive.h"
#include "ss_mpi_svp.h"
#include "ss_mpi_types.h"
#include "ss_mpi_vb.h"
#include "ss_mpi_vgs.h"

inline constexpr uint32_t IP_IMAGE_MAX_WIDTH = 4096;
inline constexpr uint32_t IP_IMAGE_ALIGN = 16;  // image strides, in pixels
inline constexpr uint8_t IP_LETTERBOX_PAD = 114;

// A region of a picture, in pixels.
struct ip_roi_t {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};

// Width rounded up to a multiple of the alignment's low 8 bits; -1 for an
// alignment of 0 or a width outside 1 to 4,096.
int32_t ip_calc_stride(uint32_t width, uint32_t align);

// Fills the record (strides 16-aligned, planes one after the other) and
// allocates one MMZ block for all planes; 0 or -1.
int32_t ip_create_image(ot_svp_img* img, ot_svp_img_type type, uint32_t width, uint32_t height);
// Frees the image's MMZ block; the SDK's status.
int32_t ip_release_image(ot_svp_img* img);
// One MMZ block of `size` bytes.
int32_t ip_create_mem_info(ot_svp_mem_info* mem_info, uint32_t size);

// A frame of `size` and `pixel_format` in one VB block of any common pool,
// mapped whole; the handle goes to *vb_blk (OT_VB_INVALID_HANDLE when none
// could be taken). 0 or -1.
int32_t ip_get_video_frame_vb_blk(ot_video_frame_info* frame, ot_size size, ot_pixel_format pixel_format,
                                  ot_vb_blk* vb_blk);
// Unmaps and gives back such a frame's block; 0 when it holds none.
int32_t ip_release_video_frame_vb_blk(ot_video_frame_info* frame, ot_vb_blk vb_blk);

// Scales (and converts) src into dst's size and pixel format on VGS; the
// status of ending the job.
int32_t ip_resize_use_vgs(const ot_video_frame_info* src, ot_video_frame_info* dst);
// Fills an NV21 frame outside the inner rectangle: luma with pad_value,
// chroma with 0x80.
int32_t ip_copy_make_border_use_dma(ot_video_frame_info* frame, ot_point offset, ot_size inner, uint8_t pad_value);
// Copies an NV21 frame into a larger one at the offset.
int32_t ip_frame_to_frame_with_offset_use_dma(const ot_video_frame_info* src, ot_video_frame_info* dst,
                                              ot_point offset);
// Both planes of an NV21 frame into another of the same size.
int32_t ip_dma_frame_to_frame(const ot_video_frame_info* src, ot_video_frame_info* dst);
// Scales src keeping its aspect ratio into the middle of dst (an NV21
// frame) and pads the rest; `info` (may be null) receives where it went.
int32_t ip_letterbox(const ot_video_frame_info* src, ot_video_frame_info* dst, uint8_t pad_value,
                     letterbox_info_t* info);
// Maps `count` boxes normalised to the model input back to the source frame,
// in place; 0 or -1.
int32_t ip_decode_letterbox(letterbox_info_t info, ai_detect_box_t* boxes, uint32_t count);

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
// U8C3 (package or planar) to U8C1: about 0.114 B + 0.587 G + 0.299 R.
int32_t ip_bgr_to_gray(const ot_svp_img* src, ot_svp_img* dst);
// Mean of |Gx| and |Gy| (3 x 3 Sobel) x 255 / 1,024, each at most 255, of a
// U8C1 or U8C3 image into a U8C1 image.
int32_t ip_calculate_struct_tensor_H(const ot_svp_img* src, ot_svp_img* dst);
// Share of pixels whose gradient value exceeds `threshold`.
int32_t ip_calculate_image_complexity(const ot_svp_img* src, uint8_t threshold, float* complexity);
// IVE resize of one image into another (linear).
int32_t ip_resize(const ot_svp_img* src, ot_svp_img* dst);

// ---- operations no caller uses ----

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
