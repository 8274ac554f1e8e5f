// KCF tracking on the image engine: the engine's objects (one MMZ block,
// one object list of one object) and the checks of the selected box. Only
// the post-processing thread uses a context.
#pragma once

#include <cstdint>

#include "ss_mpi_ive.h"
#include "ss_mpi_svp.h"
#include "ss_mpi_types.h"
#include "ss_mpi_vgs.h"

// Memory behind the object list: Gaussian peak, the two cosine windows and
// the work buffer of the tracking passes, in this order after the list.
inline constexpr td_u32 KP_GAUSS_PEAK_SIZE = 455680;
inline constexpr td_u32 KP_COS_WIN_SIZE = 832;
inline constexpr td_u32 KP_TMP_BUF_SIZE = 47616;
inline constexpr td_u32 KP_EXTRA_MEM_SIZE = KP_GAUSS_PEAK_SIZE + 2 * KP_COS_WIN_SIZE + KP_TMP_BUF_SIZE;  // 504,960
// The engine's padding factor (fixed point, 5 fraction bits: 1.5).
inline constexpr td_u32 KP_PADDING = 48;
// Smallest side of a box to track.
inline constexpr int KP_MIN_BBOX_SIZE = 100;
// First value of the processing control (interpolation factor) while tracking.
inline constexpr td_u16 KP_INTERP_FACTOR = 393;

struct kcf_context_t {
    td_phys_addr_t mmz_phys = 0;  // the one MMZ block, 0 when none
    td_void* mmz_virt = nullptr;
    td_u32 mmz_size = 0;
    ot_svp_mem_info list_mem{};
    ot_svp_mem_info gauss_peak{};
    ot_svp_mem_info cos_win_x{};
    ot_svp_mem_info cos_win_y{};
    ot_ive_kcf_obj_list obj_list{};
    ot_ive_kcf_proc_ctrl proc_ctrl{};
    td_u32 padding = 0;
    ot_ive_roi_info roi_info{};  // the region to train
    td_u32 roi_num = 0;
    ot_ive_kcf_bbox_ctrl bbox_ctrl{};
    // Set once kp_kcf_init has made every engine object, cleared by a
    // failed init and by kp_kcf_deinit. While it is clear no engine call
    // may run on this context.
    bool ready = false;
    // The handle of the last tracking pass started on this context.
    ot_ive_handle handle = 0;
};

// Fills the context: MMZ block, object list, Gaussian peak, cosine
// windows, controls. 0 or the failing status (nothing is left allocated).
td_s32 kp_kcf_init(kcf_context_t* ctx);
// Destroys the object list and frees the block; the status of the free
// (0 when nothing was allocated).
td_s32 kp_kcf_deinit(kcf_context_t* ctx);

// Fits the selected box p(x1, y1)-(x2, y2) to a frame of frame_w x
// frame_h, in place: narrow sides widened to `minimum` (kept inside the
// frame), sides running past the frame cut, padded sizes held between 40
// and 1024, even width and height. 0, or -1 when no part of the box is
// left inside the frame (the box is then unchanged).
int kp_check_bbox(td_u16* x1, td_u16* y1, td_u16* x2, td_u16* y2, td_u32 frame_w, td_u32 frame_h, int minimum,
                  const kcf_context_t* ctx);

// Sets the region to train: x and y in 24.8 fixed point, even width and
// height, one region.
void kp_bbox_to_kcf_input(td_u16 x, td_u16 y, td_u16 width, td_u16 height, kcf_context_t* ctx);

// Holds a region inside what the engine accepts: x or y (24.8 fixed point)
// below 256 puts it at (2, 2); padded sizes between 40 and 1024.
void kp_bbox_limit(const kcf_context_t* ctx, ot_ive_rect_s24q8* region);

// Grows the tracked object's box by half the margin on each side, holds it
// with kp_bbox_limit, moves the object there and runs one tracking pass on
// image without learning (interpolation factor 0, restored afterwards),
// then reads the box back into bbox. 0, -1 when the pass or its wait
// failed, or the status of a failed read.
td_s32 kp_try_set_bbox_size(const ot_svp_img* image, kcf_context_t* ctx, ot_ive_kcf_bbox* bbox, td_u32 margin);

// Complexity of the region at pos of size in a BGR image (type 10): the
// region is copied into an image of its own and measured with a gradient
// threshold of 15. 0 or the failing status.
td_s32 kp_get_roi_complexity(const ot_svp_img* image, ot_point pos, ot_size size, float* complexity);

// The engine's result box as four corner points (top left, top right,
// bottom right, bottom left) in pixels: x and y truncated from 24.8 fixed
// point, both 0 when either is negative, else even; even width and height.
void kp_bbox_to_vgs_cover(const ot_ive_kcf_bbox* bbox, ot_quad_cover* cover);

// Complexity at or below which a selected region is refused as too plain.
inline constexpr float KP_MIN_COMPLEXITY = 0.01f;
// Outline of the followed box on the BGR copy.
inline constexpr int KP_BOX_THICKNESS = 2;
inline constexpr int KP_BOX_LINE_TYPE = 8;

// One frame of KCF tracking (a frame whose status carries tracking state 2),
// on the post-processing thread. frame is the camera frame (the engine's
// source), bgr its BGR copy (the complexity check reads it, the followed box
// is drawn on it). In order: a stop request re-creates the engine objects
// and ends the frame; a pending box selection is fitted, measured and
// trained (answer 1 once training and the first pass have started, 4 when
// the box is refused, too plain, or the engine fails, or while the context
// is not ready); otherwise a running tracker takes one pass. After a pass
// the result is read: the training frame is not reported, a followed object
// gives a state-4 report and its outline, a lost one ends tracking (state-2
// report, tracking state 1 told to the client).
void kp_kcf_frame_step(kcf_context_t* ctx, const ot_video_frame_info* frame, ot_svp_img* bgr);
