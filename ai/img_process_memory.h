// Images in MMZ memory and frames in VB blocks for the AI engine's image
// operations, and the wait for an image-engine (IVE) task.
#pragma once

#include <cstdint>

#include "ss_mpi_ive.h"
#include "ss_mpi_svp.h"
#include "ss_mpi_types.h"
#include "ss_mpi_vb.h"

inline constexpr uint32_t IP_IMAGE_MAX_WIDTH = 4096;
inline constexpr uint32_t IP_IMAGE_ALIGN = 16;  // image strides, in pixels
inline constexpr uint8_t IP_LETTERBOX_PAD = 114;

// Waits for an IVE task: blocking queries, 100 us apart while the engine
// answers busy; the last answer is the status.
int32_t ip_wait_ive(ot_ive_handle handle);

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
