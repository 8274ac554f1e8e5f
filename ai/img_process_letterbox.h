// Frame scaling on VGS, padding and copies of NV21 frames on IVE DMA, the
// letterbox of a camera frame into a model input and the mapping of boxes
// back to the frame.
#pragma once

#include <cstdint>

#include "ai/ai.h"
#include "ss_mpi_types.h"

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
