// Frame scaling, padding and copies, and the letterbox of a frame into a model input (see img_process_letterbox.h).
#include "ai/img_process_letterbox.h"

#include <algorithm>

#include "ai/img_process_detail.h"
#include "log/log.h"
#include "ss_mpi_vgs.h"

using namespace ip_detail;

// Begins a VGS job, adds one scale task from src to dst with the normal coefficient set, and ends
// the job. A failure at any step is only logged, so the status returned is always that of ending
// the job.
int32_t ip_resize_use_vgs(const ot_video_frame_info* src, ot_video_frame_info* dst) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input param is null");
        return -1;
    }
    ot_vgs_handle handle = -1;
    int32_t ret = ss_mpi_vgs_begin_job(&handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_vgs_begin_job is error:0x%X", ret);
    ot_vgs_task_attr task{};
    task.img_in = *src;
    task.img_out = *dst;
    ret = ss_mpi_vgs_add_scale_task(handle, &task, OT_VGS_SCALE_COEF_NORM);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_vgs_add_scale_task is error:0x%X", ret);
    ret = ss_mpi_vgs_end_job(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_vgs_end_job is error:0x%X", ret);
    return ret;
}

int32_t ip_copy_make_border_use_dma(ot_video_frame_info* frame, ot_point offset, ot_size inner, uint8_t pad_value) {
    if (frame == nullptr) {
        AI_LOGE("input param is null");
        return -1;
    }
    const ot_video_frame& f = frame->video_frame;
    const int64_t x = offset.x, y = offset.y, w = inner.width, h = inner.height;
    const int64_t W = f.width, H = f.height;
    // The bounds are checked in 64-bit so x + w cannot wrap. The inner rectangle must lie wholly
    // inside the frame, though it may touch its edges.
    if (x < 0 || y < 0 || x + w > W || y + h > H) {
        AI_LOGE("input param is invail:xywh[%d,%d,%d,%d] not in wh[%d,%d] ", offset.x, offset.y,
                static_cast<int>(inner.width), static_cast<int>(inner.height), static_cast<int>(f.width),
                static_cast<int>(f.height));
        return -1;
    }
    struct region {
        int plane;
        int64_t col, row, width, rows;
    };
    // The inner chroma is where a picture copied at this offset puts its
    // chroma (rows from y / 2, V-U pairs from the even column at or before
    // x): an odd offset then leaves no chroma row or pair unfilled and never
    // splits a pair. For even offsets and sizes these are the luma regions
    // halved.
    const int64_t ch = (H + 1) / 2;
    // Example: a 640x640 frame with an inner 640x360 at (0, 140) gives ch = 320, cy0 = 70 and cy1
    // = min(70 + 180, 320) = 250. It also gives cx0 = 0 and cx1 = 640, so no chroma side bands are
    // filled.
    const int64_t cy0 = y / 2, cy1 = std::min<int64_t>(cy0 + (h + 1) / 2, ch);
    const int64_t cx0 = x & ~int64_t{1}, cx1 = std::min<int64_t>(cx0 + ((w + 1) & ~int64_t{1}), W);
    // There are four luma bands, then four chroma bands: above, below, left and right of the inner
    // rectangle, with the side bands spanning only its rows. A band of zero width or height is
    // skipped, so a full-frame inner rectangle submits nothing.
    const region regions[8] = {
        {0, 0, 0, W, y},
        {0, 0, y + h, W, H - y - h},
        {0, 0, y, x, h},
        {0, x + w, y, W - x - w, h},
        {1, 0, 0, W, cy0},
        {1, 0, cy1, W, ch - cy1},
        {1, 0, cy0, cx0, cy1 - cy0},
        {1, cx1, cy0, W - cx1, cy1 - cy0},
    };
    // One handle is reused across the DMA calls, and only the last submitted task is waited on.
    ot_ive_handle handle = -1;
    bool submitted = false;
    for (const region& r : regions) {
        if (r.width <= 0 || r.rows <= 0) continue;
        const uint32_t stride = f.stride[r.plane];
        // Each band starts at row * stride + col in its plane. The record keeps the plane's full
        // stride, so the DMA steps over the rest of each row.
        const uint64_t byte_offset = static_cast<uint64_t>(r.row) * stride + static_cast<uint64_t>(r.col);
        ot_svp_data d = area(f.phys_addr[r.plane] + byte_offset, virt_of(f.virt_addr[r.plane]) + byte_offset,
                             stride, static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.rows));
        ot_ive_dma_ctrl ctrl{};
        ctrl.mode = OT_IVE_DMA_MODE_SET_8BYTE;
        // Multiplying by 0x0101010101010101 repeats the pad byte in all eight bytes. Chroma gets
        // 0x80 in every byte, the neutral V and U value, so the padding has no colour cast.
        ctrl.val = r.plane == 0 ? 0x0101010101010101ULL * pad_value : 0x8080808080808080ULL;
        const int32_t ret = ss_mpi_ive_dma(&handle, nullptr, &d, &ctrl, TD_TRUE);
        if (ret != TD_SUCCESS) {
            AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
            return ret;
        }
        submitted = true;
    }
    // With no band submitted the handle is still -1, so there is nothing to wait for.
    if (!submitted) return 0;
    const int32_t ret = ip_wait_ive(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
    return ret;
}

namespace {

// Luma, then chroma of an NV21 frame into another at a byte offset of each
// plane; then the wait.
int32_t copy_planes(const ot_video_frame& s, ot_video_frame& d, uint64_t luma_offset, uint64_t chroma_offset) {
    // Both planes are copied s.width bytes wide, which for NV21 chroma is width / 2 V-U pairs;
    // chroma copies half the rows. The luma task is submitted without the instant flag and the
    // chroma task with it, and only the chroma task's handle is waited on.
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_DIRECT_COPY;
    ot_ive_handle handle = -1;
    const uint32_t rows[2] = {s.height, s.height / 2};
    const uint64_t offsets[2] = {luma_offset, chroma_offset};
    for (int p = 0; p < 2; ++p) {
        ot_svp_data in = area(s.phys_addr[p], virt_of(s.virt_addr[p]), s.stride[p], s.width, rows[p]);
        // Only the destination gets the byte offsets, and it keeps its own stride. A narrower
        // source therefore lands as a rectangle inside a wider destination.
        ot_svp_data out = area(d.phys_addr[p] + offsets[p], virt_of(d.virt_addr[p]) + offsets[p], d.stride[p],
                               s.width, rows[p]);
        const int32_t ret = ss_mpi_ive_dma(&handle, &in, &out, &ctrl, p == 1 ? TD_TRUE : TD_FALSE);
        if (ret != TD_SUCCESS) {
            AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
            return ret;
        }
    }
    const int32_t ret = ip_wait_ive(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
    return ret;
}

}  // namespace

int32_t ip_frame_to_frame_with_offset_use_dma(const ot_video_frame_info* src, ot_video_frame_info* dst,
                                              ot_point offset) {
    if (src == nullptr || dst == nullptr || offset.x < 0 || offset.y < 0) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const ot_video_frame& s = src->video_frame;
    ot_video_frame& d = dst->video_frame;
    // Example: offset (0, 140) into a frame with strides of 640 gives a luma offset of 140 * 640 =
    // 89600. It gives a chroma offset of 0 + 70 * 640 = 44800.
    const uint64_t x = static_cast<uint64_t>(offset.x), y = static_cast<uint64_t>(offset.y);
    // The sum is taken in 64-bit so it cannot wrap. The source plus its offset must fit inside the
    // destination.
    if (d.width < s.width + x || d.height < s.height + y) {
        AI_LOGE("this frame_to_frame id invail:[%d,%d]->[%d,%d] with offset[%d,%d]", static_cast<int>(s.height),
                static_cast<int>(s.width), static_cast<int>(d.height), static_cast<int>(d.width), offset.y,
                offset.x);
        return -1;
    }
    // The chroma lands on the V-U pair and the chroma row of the offset.
    return copy_planes(s, d, x + y * d.stride[0], (x & ~1ULL) + (y / 2) * d.stride[1]);
}

int32_t ip_dma_frame_to_frame(const ot_video_frame_info* src, ot_video_frame_info* dst) {
    if (src == nullptr || dst == nullptr || src->video_frame.width != dst->video_frame.width ||
        src->video_frame.height != dst->video_frame.height) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    // The sizes were checked to match exactly, so both planes are copied at offset 0 with one
    // wait.
    return copy_planes(src->video_frame, dst->video_frame, 0, 0);
}

int32_t ip_letterbox(const ot_video_frame_info* src, ot_video_frame_info* dst, uint8_t pad_value,
                     letterbox_info_t* info) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const uint32_t sw = src->video_frame.width, sh = src->video_frame.height;
    const uint32_t W = dst->video_frame.width, H = dst->video_frame.height;
    // Zero sizes are rejected here, before the ratios below divide by sw and sh.
    if (sw == 0 || sh == 0 || W == 0 || H == 0) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    // The steps below write an NV21 picture: a model input in another
    // layout (planar or packed RGB) would be corrupted.
    if (!nv21(dst->video_frame)) {
        AI_LOGE("letterbox into pixel format %d is not supported", static_cast<int>(dst->video_frame.pixel_format));
        return -1;
    }
    // Sizes and offsets even, so the chroma plane follows the luma exactly.
    uint32_t scaled_w = 0, scaled_h = 0, x_off = 0, y_off = 0;
    // If the height ratio is the larger, width is the limit: the picture fills the width and is
    // centred vertically; otherwise it fills the height and is centred horizontally. Example,
    // 1920x1080 into 640x640: 640/1080 >= 640/1920, so the picture is scaled to 640x360 with y_off
    // = even(280 / 2) = 140.
    if (static_cast<float>(H) / static_cast<float>(sh) >= static_cast<float>(W) / static_cast<float>(sw)) {
        scaled_w = even(W);
        // The product is formed in 64-bit before dividing, so large sizes cannot overflow 32 bits.
        scaled_h = even(static_cast<uint32_t>(static_cast<uint64_t>(sh) * W / sw));
        y_off = even((H - scaled_h) / 2);
    } else {
        scaled_h = even(H);
        scaled_w = even(static_cast<uint32_t>(static_cast<uint64_t>(sw) * H / sh));
        x_off = even((W - scaled_w) / 2);
    }
    ot_video_frame_info scaled{};
    ot_vb_blk blk = OT_VB_INVALID_HANDLE;
    // The scaled picture lives in a temporary NV21 VB block. It is released at the end on every
    // path past this point.
    int32_t ret = ip_get_video_frame_vb_blk(&scaled, {scaled_w, scaled_h}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk);
    if (ret != 0) {
        AI_LOGE("ip_create_video_frame_vb is fail:%d", ret);
        return ret;
    }
    ret = ip_resize_use_vgs(src, &scaled);
    if (ret != 0) {
        AI_LOGE("ip_resize_use_vgs is fail:%d", ret);
    } else {
        const ot_point at{static_cast<td_s32>(x_off), static_cast<td_s32>(y_off)};
        // The area outside the inner rectangle is padded first. The scaled picture is then copied
        // into that rectangle at the same offset.
        ret = ip_copy_make_border_use_dma(dst, at, {scaled_w, scaled_h}, pad_value);
        if (ret != 0) {
            AI_LOGE("ip_copy_make_border_use_dma is fail:%d", ret);
        } else {
            // info is written only when every step has succeeded. A null info only draws a
            // warning.
            ret = ip_frame_to_frame_with_offset_use_dma(&scaled, dst, at);
            if (ret != 0) {
                AI_LOGE("ip_dma_frame_to_frame_with_offset is fail:%d", ret);
            } else if (info != nullptr) {
                *info = letterbox_info_t{x_off, y_off, scaled_w, scaled_h, W, H};
            } else {
                AI_LOGW("letterbox_info is NULL!");
            }
        }
    }
    // The two statuses are OR'ed, so a failure in either the steps or the release gives a non-zero
    // result.
    return ret | ip_release_video_frame_vb_blk(&scaled, blk);
}

int32_t ip_decode_letterbox(letterbox_info_t info, ai_detect_box_t* boxes, uint32_t count) {
    if (boxes == nullptr) {
        AI_LOGE("input bboxes is null");
        return -1;
    }
    // An empty scaled picture has nothing to map onto.
    if (info.scaled_width == 0 || info.scaled_height == 0) {
        AI_LOGE("letterbox scaled size is invalid:[%u,%u]", info.scaled_width, info.scaled_height);
        return -1;
    }
    const float W = static_cast<float>(info.model_width), H = static_cast<float>(info.model_height);
    const float ox = static_cast<float>(info.x_offset), oy = static_cast<float>(info.y_offset);
    // Boxes arrive normalised to the model input. Each is scaled to model pixels, shifted back by
    // the offset, clamped to the scaled picture and renormalised by its size; that size has the
    // source's aspect, so the result is normalised to the source frame.
    const int sw = static_cast<int>(info.scaled_width), sh = static_cast<int>(info.scaled_height);
    for (uint32_t i = 0; i < count; ++i) {
        ai_detect_box_t& b = boxes[i];
        int x1 = static_cast<int>(b.x1 * W - ox);
        int y1 = static_cast<int>(b.y1 * H - oy);
        const int x2 = static_cast<int>(b.x2 * W - ox);
        const int y2 = static_cast<int>(b.y2 * H - oy);
        x1 = std::max(x1, 0);
        y1 = std::max(y1, 0);
        // Width and height are taken from the unclamped x2 and y2 less the clamped x1 and y1, and
        // a far corner at or before the offset gives 0. Example, offset (0, 140) with scaled size
        // 640x360 in a 640x640 model: y1 = 0.1 gives 64 - 140 = -76, clamped to 0. y2 = 0.5 gives
        // 180, so y2 becomes 180 / 360 = 0.5.
        const int width = x2 > 0 ? x2 - x1 : 0;
        const int height = y2 > 0 ? y2 - y1 : 0;
        x1 = std::min(x1, sw);
        y1 = std::min(y1, sh);
        // The far corners are capped at the scaled width and height.
        const int X2 = std::min(x1 + width, sw);
        const int Y2 = std::min(y1 + height, sh);
        b.x1 = static_cast<float>(x1) / static_cast<float>(sw);
        b.y1 = static_cast<float>(y1) / static_cast<float>(sh);
        b.x2 = static_cast<float>(X2) / static_cast<float>(sw);
        b.y2 = static_cast<float>(Y2) / static_cast<float>(sh);
    }
    return 0;
}
