/*
 * Drives the image engine's KCF tracker. kp_kcf_init cuts one zeroed MMZ block into list memory,
 * Gaussian peak, cosine windows and a work buffer, then makes the engine objects. kp_kcf_deinit
 * and free_block undo this and reset the whole context. The box helpers fit a selection to the
 * frame and to the engine's padded-size range, converting between pixels and 24.8 fixed point.
 * kp_kcf_frame_step runs under the selection lock on each frame. It handles a stop, trains a new
 * box or advances a running tracker, then kcf_read_result reads, draws and reports the outcome.
 */
#include "ai/kcf_process.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <opencv2/core.hpp>

#include "ai/ai.h"
#include "ai/ai_port_reports.h"
#include "ai/img_opencv_process.h"
#include "ai/img_process.h"
#include "log/log.h"
#include "ss_mpi_sys.h"

namespace {

// Bounds on a side after padding, in pixels.
constexpr td_s64 kMinPadded = 40;
constexpr td_s64 kMaxPadded = 1024;

// A side held so that its padded size lies between 40 and 1024.
td_s64 limit_padded(td_s64 size, td_u32 padding) {
    // padding has 5 fraction bits, so with 48 (1.5) a side of 100 pads to 150 and is kept.
    const td_s64 padded = size * padding / 32;
    // 32768 is 1024*32, so with padding 48 a side of 700 (padded 1050) becomes 682, which pads to
    // 1023.
    if (padded > kMaxPadded) return 32768 / padding;
    // 1280 is 40*32. The +2 makes up for the floor: with padding 48, 1280/48 is 26 and pads to
    // only 39, while 28 pads to 42.
    if (padded < kMinPadded) return 1280 / padding + 2;
    return size;
}

// One side of kp_check_bbox: start and size along an axis of `extent`
// pixels. False when nothing of the side is left inside the frame.
bool fit_side(td_s64* start, td_s64* size, td_s64 extent, td_s64 minimum, td_u32 padding) {
    // For example, start 10, size 50, minimum 100, extent 1280: start moves to -15, is clamped to
    // 1, and the size becomes 100.
    if (*size < minimum) {
        *start -= (minimum - *size) / 2;
        if (*start <= 0) *start = 1;
        *size = minimum;
        // If extent is below minimum, start goes negative here and the test below returns false.
        if (*start + minimum > extent) *start = extent - minimum;
    }
    // Cut the side so it ends at the frame's edge.
    if (*start + *size > extent) *size = extent - *start;
    if (*size <= 0 || *start < 0) return false;
    *size = limit_padded(*size, padding);
    // A size that the padded limit raised may run past the frame again.
    if (*start + *size > extent) *start = extent - *size;
    return *start >= 0;
}

// The context's padding, or the engine's default before kp_kcf_init.
td_u32 padding_of(const kcf_context_t* ctx) { return ctx->padding != 0 ? ctx->padding : KP_PADDING; }

// Resets the whole context, so ready is false and mmz_phys is 0 afterwards, and a later
// kp_kcf_deinit returns at once.
td_s32 free_block(kcf_context_t* ctx) {
    td_s32 r = ss_mpi_sys_mmz_free(ctx->mmz_phys, ctx->mmz_virt);
    *ctx = kcf_context_t{};
    return r;
}

}  // namespace

td_s32 kp_kcf_init(kcf_context_t* ctx) {
    *ctx = kcf_context_t{};
    td_u32 list_size = 0;
    // The list memory size for a list of one object.
    td_s32 r = ss_mpi_ive_kcf_get_mem_size(1, &list_size);
    if (r != TD_SUCCESS) {
        AI_LOGE("Error(%#x),ss_mpi_ive_kcf_get_mem_size failed!", r);
        return r;
    }
    const td_u32 total = list_size + KP_EXTRA_MEM_SIZE;
    r = ss_mpi_sys_mmz_alloc(&ctx->mmz_phys, &ctx->mmz_virt, nullptr, nullptr, total);
    if (r != TD_SUCCESS) {
        AI_LOGE("Mmz Alloc fail,Error(%#x)", r);
        *ctx = kcf_context_t{};
        return r;
    }
    // The whole block is zeroed before it is divided.
    std::memset(ctx->mmz_virt, 0, total);
    ctx->mmz_size = total;

    td_u32 offset = 0;
    // Hands out consecutive slices with matching physical and virtual addresses. Their sizes add
    // up to total, so the order must follow the KP_ size layout.
    auto part = [&](td_u32 size) {
        ot_svp_mem_info m{ctx->mmz_phys + offset, reinterpret_cast<td_u64>(ctx->mmz_virt) + offset, size};
        offset += size;
        return m;
    };
    ctx->list_mem = part(list_size);
    ctx->gauss_peak = part(KP_GAUSS_PEAK_SIZE);
    ctx->cos_win_x = part(KP_COS_WIN_SIZE);
    ctx->cos_win_y = part(KP_COS_WIN_SIZE);
    ctx->proc_ctrl.tmp_buf = part(KP_TMP_BUF_SIZE);
    ctx->proc_ctrl.csc_mode = static_cast<ot_ive_csc_mode>(0);
    ctx->proc_ctrl.interp_factor = KP_INTERP_FACTOR;
    ctx->proc_ctrl.lambda = 6;
    ctx->proc_ctrl.sigma = 819;
    ctx->proc_ctrl.norm_trunc_alfa = 102;
    ctx->proc_ctrl.resp_threshold = 32;
    ctx->padding = KP_PADDING;
    // At most one box is read back, matching the list's one object.
    ctx->bbox_ctrl.max_bbox_num = 1;
    ctx->bbox_ctrl.resp_threshold = 0;

    // Only the block exists at this point, so freeing it is enough.
    r = ss_mpi_ive_kcf_create_obj_list(&ctx->list_mem, 1, &ctx->obj_list);
    if (r != TD_SUCCESS) {
        AI_LOGE("Error(%#x),ss_mpi_ive_kcf_create_obj_list failed!", r);
        free_block(ctx);
        return r;
    }
    // The cosine windows are made only after the peak succeeds. Either failure destroys the list
    // and frees the block, so nothing stays allocated.
    r = ss_mpi_ive_kcf_create_gauss_peak(ctx->padding, &ctx->gauss_peak);
    if (r != TD_SUCCESS) {
        AI_LOGE("Error(%#x),ss_mpi_ive_kcf_create_gauss_peak failed!", r);
    } else {
        r = ss_mpi_ive_kcf_create_cos_win(&ctx->cos_win_x, &ctx->cos_win_y);
        if (r != TD_SUCCESS) AI_LOGE("Error(%#x),ss_mpi_ive_kcf_create_cos_win failed!", r);
    }
    if (r != TD_SUCCESS) {
        ss_mpi_ive_kcf_destroy_obj_list(&ctx->obj_list);
        free_block(ctx);
        return r;
    }
    // Set only after every engine object exists.
    ctx->ready = true;
    return TD_SUCCESS;
}

td_s32 kp_kcf_deinit(kcf_context_t* ctx) {
    // Cleared first so no engine call runs on the context after this. A zero mmz_phys means there
    // is nothing to free, so a repeated deinit does nothing.
    ctx->ready = false;
    if (ctx->mmz_phys == 0) return TD_SUCCESS;
    ss_mpi_ive_kcf_destroy_obj_list(&ctx->obj_list);
    return free_block(ctx);
}

int kp_check_bbox(td_u16* x1, td_u16* y1, td_u16* x2, td_u16* y2, td_u32 frame_w, td_u32 frame_h, int minimum,
                  const kcf_context_t* ctx) {
    // Signed arithmetic throughout: a corner at or past the frame's edge
    // gives a size of 0 or less instead of a wrapped one.
    td_s64 x = *x1, y = *y1;
    td_s64 w = static_cast<td_s64>(*x2) - x;
    td_s64 h = static_cast<td_s64>(*y2) - y;
    // The x side is fitted first; if either side fails, -1 is returned before anything is written
    // back. On success the width and height are rounded down to even: x1 10 and x2 111 give w 101
    // and a new x2 of 110.
    if (!fit_side(&x, &w, frame_w, minimum, padding_of(ctx)) || !fit_side(&y, &h, frame_h, minimum, padding_of(ctx))) {
        return -1;
    }
    *x1 = static_cast<td_u16>(x);
    *y1 = static_cast<td_u16>(y);
    *x2 = static_cast<td_u16>(x + (w & ~td_s64{1}));
    *y2 = static_cast<td_u16>(y + (h & ~td_s64{1}));
    return 0;
}

void kp_bbox_to_kcf_input(td_u16 x, td_u16 y, td_u16 width, td_u16 height, kcf_context_t* ctx) {
    // Pixels to 24.8 fixed point: x 10 becomes 2560.
    ctx->roi_info.roi.x = static_cast<td_s32>(x) * 256;
    ctx->roi_info.roi.y = static_cast<td_s32>(y) * 256;
    ctx->roi_info.roi.width = width & ~1u;
    ctx->roi_info.roi.height = height & ~1u;
    ctx->roi_num = 1;
}

void kp_bbox_limit(const kcf_context_t* ctx, ot_ive_rect_s24q8* region) {
    // A coordinate below one pixel moves both to 512, which is pixel (2, 2).
    if (region->x < 256 || region->y < 256) {
        region->x = 512;
        region->y = 512;
    }
    region->width = static_cast<td_u32>(limit_padded(region->width, padding_of(ctx)));
    region->height = static_cast<td_u32>(limit_padded(region->height, padding_of(ctx)));
}

td_s32 kp_try_set_bbox_size(const ot_svp_img* image, kcf_context_t* ctx, ot_ive_kcf_bbox* bbox, td_u32 margin) {
    // The pass only re-centres the object: no learning, whatever way this
    // function ends.
    ctx->proc_ctrl.interp_factor = 0;
    // The destructor restores the factor on every return path, including the early -1 returns.
    struct restore {
        kcf_context_t* ctx;
        ~restore() { ctx->proc_ctrl.interp_factor = KP_INTERP_FACTOR; }
    } restore_on_exit{ctx};

    // Half the margin, rounded down to even: a margin of 30 gives 14, so the box moves 14 pixels
    // up and left and grows 28 in each dimension.
    const td_s32 grow = static_cast<td_s32>((margin / 2) & ~1u);
    ot_ive_rect_s24q8& roi = bbox->roi_info.roi;
    roi.x -= grow * 256;
    roi.y -= grow * 256;
    roi.width += 2 * static_cast<td_u32>(grow);
    roi.height += 2 * static_cast<td_u32>(grow);
    kp_bbox_limit(ctx, &roi);
    // A failed update is only logged, and the pass still runs on the old object state.
    td_s32 r = ss_mpi_ive_kcf_obj_update(&ctx->obj_list, bbox, 1);
    if (r != TD_SUCCESS) AI_LOGE("ss_mpi_ive_kcf_obj_update is error");

    ot_ive_handle handle = 0;
    r = ss_mpi_ive_kcf_proc(&handle, image, &ctx->obj_list, &ctx->proc_ctrl, TD_TRUE);
    if (r != TD_SUCCESS) {
        AI_LOGE("Err(%#x),ss_mpi_ive_kcf_proc failed!", r);
        return -1;
    }
    // The pass has to finish before its box can be read.
    if (ip_wait_ive(handle) != TD_SUCCESS) {
        AI_LOGE("ive query task failed");
        return -1;
    }
    td_u32 count = 0;
    r = ss_mpi_ive_kcf_get_obj_bbox(&ctx->obj_list, bbox, &count, &ctx->bbox_ctrl);
    if (r != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_kcf_get_obj_bbox is error:0x%X", r);
        return r;
    }
    return TD_SUCCESS;
}

td_s32 kp_get_roi_complexity(const ot_svp_img* image, ot_point pos, ot_size size, float* complexity) {
    ot_svp_img roi{};
    // A temporary packed three-channel image the size of the region. It is released below on every
    // path after it is created.
    td_s32 r = ip_create_image(&roi, OT_SVP_IMG_TYPE_U8C3_PACKAGE, size.width, size.height);
    if (r != TD_SUCCESS) {
        AI_LOGE("ip_create_image error(0x%X)", r);
        return r;
    }
    r = ip_bgr_package_get_roi(image, &roi, pos, size);
    if (r != TD_SUCCESS) {
        AI_LOGE("ip_bgr_package_get_roi error(0x%X)", r);
    } else {
        r = ip_calculate_image_complexity(&roi, 15, complexity);
        if (r != TD_SUCCESS) AI_LOGE("ip_calculate_image_complexity error(0x%X)", r);
    }
    ip_release_image(&roi);
    // Logged only on success, since complexity is not written otherwise.
    if (r == TD_SUCCESS) {
        AI_LOGI("get img roi: X[%d]Y[%d]W[%d]H[%d], complexity: %f", pos.x, pos.y, static_cast<int>(size.width),
                static_cast<int>(size.height), static_cast<double>(*complexity));
    }
    return r;
}

void kp_bbox_to_vgs_cover(const ot_ive_kcf_bbox* bbox, ot_quad_cover* cover) {
    const ot_ive_rect_s24q8& roi = bbox->roi_info.roi;
    // Integer division truncates: 2870 gives 11, which the even mask makes 10.
    td_s32 x = roi.x / 256;
    td_s32 y = roi.y / 256;
    // Either coordinate being negative puts both at 0.
    if (x < 0 || y < 0) {
        x = 0;
        y = 0;
    } else {
        x &= ~1;
        y &= ~1;
    }
    const td_s32 w = static_cast<td_s32>(roi.width & ~1u);
    const td_s32 h = static_cast<td_s32>(roi.height & ~1u);
    cover->point[0] = {x, y};
    cover->point[1] = {x + w, y};
    cover->point[2] = {x + w, y + h};
    cover->point[3] = {x, y + h};
}

namespace {

// The selection is refused: no active selection, tracking state idle,
// answer 4.
void refuse_selection(ai_info_t* ai) {
    ai->select_info.track_flag = 0;
    ai->track_state = AI_TRACK_IDLE;
    apt_ack_of_select_ai_target(4);
}

// Waits for the last pass, reads the followed box and reports it (not on
// the training frame); a lost object ends tracking.
void kcf_read_result(kcf_context_t* ctx, ai_info_t* ai, const ot_svp_img& src, ot_svp_img* bgr) {
    // Waits for the pass that kp_kcf_frame_step started before reading its box.
    if (ip_wait_ive(ctx->handle) != TD_SUCCESS) {
        AI_LOGE("ive query task failed");
        return;
    }
    ot_ive_kcf_bbox bbox{};
    td_u32 count = 0;
    const td_s32 r = ss_mpi_ive_kcf_get_obj_bbox(&ctx->obj_list, &bbox, &count, &ctx->bbox_ctrl);
    if (r != TD_SUCCESS) AI_LOGE("ss_mpi_ive_kcf_get_obj_bbox is error:0x%X", r);
    // Nothing is reported once tracking has stopped, or on the training frame: kcf_update_count is
    // reset to 0 at training and raised only by later passes.
    if (ai->kcf_running.load() == 0 || ai->kcf_update_count.load() == 0) return;

    // An object count of 0 in the list is taken to mean the object is lost.
    const bool tracked = ctx->obj_list.track_obj_num != 0;
    // A failed read leaves no box to report; only a loss is still acted on.
    if (tracked && r != TD_SUCCESS) return;
    ai_detect_info_t report{};
    {
        // detect_info is written under report_lock and copied out, and the copy is sent only after
        // the lock is released.
        std::lock_guard<std::mutex> lock(ai->report_lock);
        if (tracked) {
            ot_quad_cover cover{};
            kp_bbox_to_vgs_cover(&bbox, &cover);
            // The centre from the followed box's corners.
            ai_report_centre(static_cast<int64_t>(cover.point[0].x) + cover.point[2].x,
                             static_cast<int64_t>(cover.point[0].y) + cover.point[2].y, src.width, src.height,
                             ai->vdisp_val.load(), &ai->detect_info);
            ai->detect_info.width = 1280;
            ai->detect_info.height = 720;
            ai->detect_info.cls = 255;
            ai->detect_info.state = AI_DETECT_KCF;
            // Drawn only when a BGR copy with a mapped first plane was passed in.
            if (cover.point[0].x >= 0 && cover.point[0].y >= 0 && bgr != nullptr && bgr->virt_addr[0] != 0) {
                cv::Mat view = ip_bgr_view(*bgr);
                iop_rounded_rectangle(view, cv::Point(cover.point[0].x, cover.point[0].y),
                                      cv::Point(cover.point[2].x, cover.point[2].y), IOP_TARGET_COLOR,
                                      KP_BOX_THICKNESS, KP_BOX_LINE_TYPE);
            }
        } else {
            ai->detect_info.x = 0;
            ai->detect_info.y = 0;
            ai->detect_info.width = 0;
            ai->detect_info.height = 0;
            ai->detect_info.state = AI_DETECT_LOST;
            ai->select_info.track_flag = 0;
            ai->kcf_running = 0;
            ai->track_state = AI_TRACK_IDLE;
        }
        report = ai->detect_info;
    }
    // A loss sends tracking state 1 before the detection report.
    if (!tracked) apt_send_state_of_ai_track(1);
    apt_send_info_of_ai_detect(&report);
}

}  // namespace

void kp_kcf_frame_step(kcf_context_t* ctx, const ot_video_frame_info* frame, ot_svp_img* bgr) {
    ai_info_t* ai = get_ai_info();
    const ot_video_frame& vf = frame->video_frame;
    // src points at the frame's first two planes without copying. Its type is set only for YVU 420
    // semi-planar and otherwise stays value-initialised.
    ot_svp_img src{};
    src.phys_addr[0] = vf.phys_addr[0];
    src.phys_addr[1] = vf.phys_addr[1];
    src.virt_addr[0] = reinterpret_cast<td_u64>(vf.virt_addr[0]);
    src.virt_addr[1] = reinterpret_cast<td_u64>(vf.virt_addr[1]);
    src.stride[0] = vf.stride[0];
    src.stride[1] = vf.stride[1];
    src.width = vf.width;
    src.height = vf.height;
    if (vf.pixel_format == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420) src.type = OT_SVP_IMG_TYPE_YUV420SP;

    // The selection and what follows from it (answer, report) under the
    // selection lock, so that a cancel or the AI off never crosses it.
    std::lock_guard<std::mutex> lock(ai->select_lock);
    // A box still pending here was selected after the cancel that asked for
    // the stop (a cancel ends the selection it replaces): it stays for the
    // next frame, which is taken idle. So does a point selected after that
    // cancel: it has set the detection lock, which the frames taken from
    // then on try; only the KCF state the stop was asked for ends here.
    if (ai->stop_track_request.load() != 0) {
        // Making the engine objects again frees the list's one object. If the init fails, ready
        // stays false and later selections are refused.
        ai->kcf_running = 0;
        ai->stop_track_request = 0;
        // Only the KCF tracking state is reset; any other state is left as it is.
        if (ai->track_state.load() == AI_TRACK_KCF) ai->track_state = AI_TRACK_IDLE;
        kp_kcf_deinit(ctx);
        const td_s32 r = kp_kcf_init(ctx);
        if (r != TD_SUCCESS) AI_LOGE("kp_kcf_init is error:0x%X", r);
        return;
    }

    if (ai->select_pending.load() != 0) {
        // Cleared before any check, so a refused selection is not tried again on the next frame.
        ai->select_pending = 0;
        // Without engine objects nothing can be trained.
        if (!ctx->ready) {
            refuse_selection(ai);
            return;
        }
        td_u16 x1 = ai->select_info.p0_x, y1 = ai->select_info.p0_y;
        td_u16 x2 = ai->select_info.p2_x, y2 = ai->select_info.p2_y;
        // The corners are written back even on failure, when kp_check_bbox leaves them unchanged.
        const int fitted = kp_check_bbox(&x1, &y1, &x2, &y2, src.width, src.height, KP_MIN_BBOX_SIZE, ctx);
        ai->select_info.p0_x = x1;
        ai->select_info.p0_y = y1;
        ai->select_info.p2_x = x2;
        ai->select_info.p2_y = y2;
        // Width and height come from the fitted corners, so both are even.
        const td_u16 w = static_cast<td_u16>(x2 - x1), h = static_cast<td_u16>(y2 - y1);
        bool accepted = false;
        if (fitted != 0) {
            AI_LOGE("img roi: X[%d]Y[%d] is outside the frame", x1, y1);
        } else {
            AI_LOGI("img roi: X[%d]Y[%d]W[%d]H[%d]", x1, y1, w, h);
            float complexity = 0.0f;
            const td_s32 r = kp_get_roi_complexity(bgr, ot_point{x1, y1}, ot_size{w, h}, &complexity);
            if (r != TD_SUCCESS) {
                AI_LOGE("kp_get_roi_complexity is error(0x%X)", r);
            } else {
                // The region must be strictly more complex than KP_MIN_COMPLEXITY.
                accepted = complexity > KP_MIN_COMPLEXITY;
            }
        }
        // A new box replaces the followed target: the list's one object is
        // given back by making the engine objects again.
        if (accepted && ctx->obj_list.free_obj_num == 0) {
            // The tracker is stopped before its objects are made again, so no pass is run on a
            // context in the middle of being rebuilt.
            ai->kcf_running = 0;
            kp_kcf_deinit(ctx);
            const td_s32 r = kp_kcf_init(ctx);
            if (r != TD_SUCCESS) {
                AI_LOGE("kp_kcf_init is error:0x%X", r);
                refuse_selection(ai);
                return;
            }
        }
        if (accepted) {
            // An update count of 0 marks this as the training frame, so kcf_read_result does not
            // report it.
            ai->kcf_update_count = 0;
            ai->kcf_box = ai_kcf_box_t{x1, y1, w, h};
            kp_bbox_to_kcf_input(x1, y1, w, h, ctx);
            // Trains on the fitted box, then starts the first pass on this frame. If either fails,
            // tracking stops and the selection is refused.
            td_s32 r = ss_mpi_ive_kcf_get_train_obj(ctx->padding, &ctx->roi_info, ctx->roi_num, &ctx->cos_win_x,
                                                    &ctx->cos_win_y, &ctx->gauss_peak, &ctx->obj_list);
            if (r != TD_SUCCESS) {
                AI_LOGE("ss_mpi_ive_kcf_get_train_obj is error: 0x%X", r);
            } else {
                r = ss_mpi_ive_kcf_proc(&ctx->handle, &src, &ctx->obj_list, &ctx->proc_ctrl, TD_TRUE);
                if (r != TD_SUCCESS) AI_LOGE("Err(%#x),ss_mpi_ive_kcf_proc failed!", r);
            }
            if (r != TD_SUCCESS) {
                ai->kcf_running = 0;
                refuse_selection(ai);
                return;
            }
            ai->track_state = AI_TRACK_KCF;
            // Answer 1 is sent once the first pass has started; its result is read below.
            apt_ack_of_select_ai_target(1);
            ai->kcf_running = 1;
        } else {
            refuse_selection(ai);
            // A tracker still running reports its last result once more.
            if (ai->kcf_running.load() == 0) return;
        }
    } else if (ai->kcf_running.load() != 0 && ctx->ready) {
        // The count is raised before the pass, so this frame's result is reported.
        ai->kcf_update_count.fetch_add(1);
        const td_s32 r = ss_mpi_ive_kcf_proc(&ctx->handle, &src, &ctx->obj_list, &ctx->proc_ctrl, TD_TRUE);
        if (r != TD_SUCCESS) {
            AI_LOGE("Err(%#x),ss_mpi_ive_kcf_proc failed!", r);
            return;
        }
    } else {
        // No selection and no running tracker leaves nothing to read.
        return;
    }
    // Runs still under the selection lock, after a training pass, a tracking pass, or a refused
    // selection while the tracker keeps running.
    kcf_read_result(ctx, ai, src, bgr);
}
