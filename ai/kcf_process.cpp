#include "ai/kcf_process.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "log/log.h"
#include "ss_mpi_sys.h"

namespace {

constexpr td_s64 kMinPadded = 40;
constexpr td_s64 kMaxPadded = 1024;

// A side held so that its padded size lies between 40 and 1024.
td_s64 limit_padded(td_s64 size, td_u32 padding) {
    const td_s64 padded = size * padding / 32;
    if (padded > kMaxPadded) return 32768 / padding;
    if (padded < kMinPadded) return 1280 / padding + 2;
    return size;
}

// One side of kp_check_bbox: start and size along an axis of `extent`
// pixels. False when nothing of the side is left inside the frame.
bool fit_side(td_s64* start, td_s64* size, td_s64 extent, td_s64 minimum, td_u32 padding) {
    if (*size < minimum) {
        *start -= (minimum - *size) / 2;
        if (*start <= 0) *start = 1;
        *size = minimum;
        if (*start + minimum > extent) *start = extent - minimum;
    }
    if (*start + *size > extent) *size = extent - *start;
    if (*size <= 0 || *start < 0) return false;
    *size = limit_padded(*size, padding);
    // A size that the padded limit raised may run past the frame again.
    if (*start + *size > extent) *start = extent - *size;
    return *start >= 0;
}

// The context's padding, or the engine's default before kp_kcf_init.
td_u32 padding_of(const kcf_context_t* ctx) { return ctx->padding != 0 ? ctx->padding : KP_PADDING; }

td_s32 free_block(kcf_context_t* ctx) {
    td_s32 r = ss_mpi_sys_mmz_free(ctx->mmz_phys, ctx->mmz_virt);
    *ctx = kcf_context_t{};
    return r;
}

}  // namespace

td_s32 kp_kcf_init(kcf_context_t* ctx) {
    *ctx = kcf_context_t{};
    td_u32 list_size = 0;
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
    std::memset(ctx->mmz_virt, 0, total);
    ctx->mmz_size = total;

    td_u32 offset = 0;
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
    ctx->bbox_ctrl.max_bbox_num = 1;
    ctx->bbox_ctrl.resp_threshold = 0;

    r = ss_mpi_ive_kcf_create_obj_list(&ctx->list_mem, 1, &ctx->obj_list);
    if (r != TD_SUCCESS) {
        AI_LOGE("Error(%#x),ss_mpi_ive_kcf_create_obj_list failed!", r);
        free_block(ctx);
        return r;
    }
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
    ctx->ready = true;
    return TD_SUCCESS;
}

td_s32 kp_kcf_deinit(kcf_context_t* ctx) {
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
    ctx->roi_info.roi.x = static_cast<td_s32>(x) * 256;
    ctx->roi_info.roi.y = static_cast<td_s32>(y) * 256;
    ctx->roi_info.roi.width = width & ~1u;
    ctx->roi_info.roi.height = height & ~1u;
    ctx->roi_num = 1;
}

void kp_bbox_limit(const kcf_context_t* ctx, ot_ive_rect_s24q8* region) {
    if (region->x < 256 || region->y < 256) {
        region->x = 512;
        region->y = 512;
    }
    region->width = static_cast<td_u32>(limit_padded(region->width, padding_of(ctx)));
    region->height = static_cast<td_u32>(limit_padded(region->height, padding_of(ctx)));
}

td_s32 kp_wait_ive_task(ot_ive_handle handle) {
    td_bool finished = TD_FALSE;
    td_s32 r = ss_mpi_ive_query(handle, &finished, TD_TRUE);
    while (r == OT_ERR_IVE_BUSY) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        r = ss_mpi_ive_query(handle, &finished, TD_TRUE);
    }
    return r;
}

td_s32 kp_try_set_bbox_size(const ot_svp_img* image, kcf_context_t* ctx, ot_ive_kcf_bbox* bbox, td_u32 margin) {
    // The pass only re-centres the object: no learning, whatever way this
    // function ends.
    ctx->proc_ctrl.interp_factor = 0;
    struct restore {
        kcf_context_t* ctx;
        ~restore() { ctx->proc_ctrl.interp_factor = KP_INTERP_FACTOR; }
    } restore_on_exit{ctx};

    const td_s32 grow = static_cast<td_s32>((margin / 2) & ~1u);
    ot_ive_rect_s24q8& roi = bbox->roi_info.roi;
    roi.x -= grow * 256;
    roi.y -= grow * 256;
    roi.width += 2 * static_cast<td_u32>(grow);
    roi.height += 2 * static_cast<td_u32>(grow);
    kp_bbox_limit(ctx, &roi);
    td_s32 r = ss_mpi_ive_kcf_obj_update(&ctx->obj_list, bbox, 1);
    if (r != TD_SUCCESS) AI_LOGE("ss_mpi_ive_kcf_obj_update is error");

    ot_ive_handle handle = 0;
    r = ss_mpi_ive_kcf_proc(&handle, image, &ctx->obj_list, &ctx->proc_ctrl, TD_TRUE);
    if (r != TD_SUCCESS) {
        AI_LOGE("Err(%#x),ss_mpi_ive_kcf_proc failed!", r);
        return -1;
    }
    if (kp_wait_ive_task(handle) != TD_SUCCESS) {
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
