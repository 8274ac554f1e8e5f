// Image operations no caller uses: VGS drawing and rotation, NCC selection, scale transfer, channel merge (see img_process_unused.h).
#include "ai/img_process_unused.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ai/img_process_analysis.h"
#include "ai/img_process_colour.h"
#include "ai/img_process_detail.h"
#include "ai/img_process_letterbox.h"
#include "log/log.h"
#include "ss_mpi_sys.h"

using namespace ip_detail;

namespace {

// These cap the boxes in one cover task and the points drawn as crosses, and set the smallest NCC
// side in pixels.
constexpr uint32_t kMaxCoverBoxes = 100;
constexpr uint32_t kMaxCrosses = 50;
constexpr uint32_t kMinNccSize = 64;

}  // namespace

namespace {

// One VGS job with one task of `kind`; the status of ending it (a failed
// task is cancelled with its job).
template <class AddTask>
int32_t one_vgs_job(const char* what, AddTask add_task) {
    ot_vgs_handle handle = -1;
    int32_t ret = ss_mpi_vgs_begin_job(&handle);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_vgs_begin_job is error:0x%X", ret);
        return ret;
    }
    // The callable receives the open job's handle and adds its one task. A failed begin has
    // already returned, with no job to cancel.
    ret = add_task(handle);
    if (ret != TD_SUCCESS) {
        AI_LOGE("%s is error:0x%X", what, ret);
        ss_mpi_vgs_cancel_job(handle);
        return ret;
    }
    ret = ss_mpi_vgs_end_job(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_vgs_end_job is error:0x%X", ret);
    return ret;
}

ot_vgs_task_attr task_on(const ot_video_frame_info& in, const ot_video_frame_info& out) {
    ot_vgs_task_attr t{};
    t.img_in = in;
    t.img_out = out;
    return t;
}

// Truncates toward zero, then clears the low bit: 7.9 gives 6 and -3.5 gives -4.
int32_t even_coord(double v) { return static_cast<int32_t>(v) & ~1; }

}  // namespace

int32_t ip_draw_bboxs_use_vgs(ot_video_frame_info* frame, const ai_detect_box_t* boxes, uint32_t count,
                              uint32_t ref_width, uint32_t color, uint32_t thick) {
    if (frame == nullptr || boxes == nullptr || count == 0 || ref_width == 0) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    // Boxes beyond the first 100 are dropped, and the corner marks below use the last box that was
    // kept.
    count = std::min(count, kMaxCoverBoxes);
    const ot_video_frame& f = frame->video_frame;
    // Boxes in reference pixels (ref_width wide, same aspect), then to the frame.
    const double ref_height = static_cast<double>(ref_width) * f.height / f.width;
    // sy equals sx because ref_height keeps the frame's aspect, and ref_width cancels out, so each
    // coordinate is effectively the normalised value times the frame size. Example, a 1920x1080
    // frame with ref_width 640: ref_height is 360, sx = sy = 3, and x1 = 0.5 gives 960.
    const double sx = static_cast<double>(f.width) / ref_width, sy = static_cast<double>(f.height) / ref_height;
    std::vector<ot_cover> covers(count);
    for (uint32_t i = 0; i < count; ++i) {
        const ai_detect_box_t& b = boxes[i];
        ot_cover& c = covers[i];
        c.type = OT_COVER_TYPE_QUAD;
        c.color = color;
        c.quad.is_solid = TD_FALSE;
        // The thickness is rounded down to even with a floor of 2: 5 gives 4 and 1 gives 2.
        c.quad.thick = std::max<uint32_t>(2, thick & ~1U);
        const int32_t x1 = even_coord(b.x1 * ref_width * sx), y1 = even_coord(b.y1 * ref_height * sy);
        const int32_t x2 = even_coord(b.x2 * ref_width * sx), y2 = even_coord(b.y2 * ref_height * sy);
        // The points (x1, y1), (x2, y1), (x2, y2) and (x1, y2) go round the outline of a hollow
        // quad.
        c.quad.point[0] = {x1, y1};
        c.quad.point[1] = {x2, y1};
        c.quad.point[2] = {x2, y2};
        c.quad.point[3] = {x1, y2};
    }
    const ot_vgs_task_attr task = task_on(*frame, *frame);
    int32_t ret = one_vgs_job("ss_mpi_vgs_add_cover_task", [&](ot_vgs_handle h) {
        return ss_mpi_vgs_add_cover_task(h, &task, covers.data(), count);
    });
    // The marks are drawn in a second job, and only after the covers succeed.
    if (ret != TD_SUCCESS) return ret;
    // Short marks at the last box's four corner points.
    const ai_detect_box_t& last = boxes[count - 1];
    ot_vgs_line lines[4];
    for (int k = 0; k < 4; ++k) {
        const int32_t px = even_coord(last.landmarks[2 * k] * ref_width * sx);
        const int32_t py = even_coord(last.landmarks[2 * k + 1] * ref_height * sy);
        lines[k] = ot_vgs_line{{px, py}, {px + 2, py}, std::max<uint32_t>(2, thick & ~1U), color};
    }
    return one_vgs_job("ss_mpi_vgs_add_draw_line_task",
                       [&](ot_vgs_handle h) { return ss_mpi_vgs_add_draw_line_task(h, &task, lines, 4); });
}

int32_t ip_draw_point_cross_use_vgs(ot_video_frame_info* frame, const ot_point* points, uint32_t count,
                                    char style, uint32_t color, uint32_t thick) {
    if (frame == nullptr || points == nullptr || count == 0) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    count = std::min(count, kMaxCrosses);
    if (style != '+' && style != 'x') {
        AI_LOGW("style is not support, use default + style");
        style = '+';
    }
    // An arm is six thicknesses long. For 'x' it is divided by sqrt(2) and made even, so the
    // diagonal arms reach about as far. Example, thick 4: the arm is 24 for '+' and 16 for 'x' (24
    // / 1.414 = 16.97).
    const int32_t t = static_cast<int32_t>(std::max<uint32_t>(2, thick & ~1U));
    int32_t arm = 6 * t;
    if (style == 'x') arm = static_cast<int32_t>(arm / std::sqrt(2.0)) & ~1;
    std::vector<ot_vgs_line> lines;
    lines.reserve(2 * count);
    for (uint32_t i = 0; i < count; ++i) {
        // Centres are rounded down to even coordinates. Each cross is two lines, so 50 points give
        // at most 100 lines.
        const int32_t x = points[i].x & ~1, y = points[i].y & ~1;
        if (style == '+') {
            lines.push_back({{x - arm, y}, {x + arm, y}, static_cast<td_u32>(t), color});
            lines.push_back({{x, y - arm}, {x, y + arm}, static_cast<td_u32>(t), color});
        } else {
            lines.push_back({{x - arm, y - arm}, {x + arm, y + arm}, static_cast<td_u32>(t), color});
            lines.push_back({{x - arm, y + arm}, {x + arm, y - arm}, static_cast<td_u32>(t), color});
        }
    }
    AI_LOGD("draw %d points", static_cast<int>(count));
    const ot_vgs_task_attr task = task_on(*frame, *frame);
    int32_t ret = TD_SUCCESS;
    // The lines go in batches of OT_VGS_MAX_LINE_NUM, one VGS job per batch, stopping at the first
    // failed job.
    for (std::size_t at = 0; at < lines.size() && ret == TD_SUCCESS; at += OT_VGS_MAX_LINE_NUM) {
        const auto n = static_cast<td_u32>(std::min<std::size_t>(OT_VGS_MAX_LINE_NUM, lines.size() - at));
        ret = one_vgs_job("ss_mpi_vgs_add_draw_line_task",
                          [&](ot_vgs_handle h) { return ss_mpi_vgs_add_draw_line_task(h, &task, &lines[at], n); });
    }
    return ret;
}

int32_t ip_rotation_use_vgs(const ot_video_frame_info* src, ot_video_frame_info* dst, ot_rotation angle) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const ot_vgs_task_attr task = task_on(*src, *dst);
    return one_vgs_job("ss_mpi_vgs_add_rotation_task",
                       [&](ot_vgs_handle h) { return ss_mpi_vgs_add_rotation_task(h, &task, angle); });
}

int32_t ip_select_bbox_use_ncc(const ot_svp_img* bgr, const ai_detect_box_t* boxes, uint32_t count,
                               const ot_svp_img* gray_template, int32_t* best_index, float* best_coef) {
    if (bgr == nullptr || boxes == nullptr || gray_template == nullptr || best_index == nullptr ||
        best_coef == nullptr) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    // The template's sides are rounded down to even, and each must be at least 64 on a one-channel
    // 8-bit image.
    const uint32_t tw = gray_template->width & ~1U, th = gray_template->height & ~1U;
    if (tw < kMinNccSize || th < kMinNccSize || gray_template->type != OT_SVP_IMG_TYPE_U8C1) {
        AI_LOGE("template is invalid:[%u,%u]", gray_template->width, gray_template->height);
        return -1;
    }
    *best_index = -1;
    *best_coef = 0.0F;
    ot_svp_mem_info out{};
    // One result block serves every box. The loop ends only by break or by running out, so the
    // block is freed below on every path past here.
    int32_t ret = ip_create_mem_info(&out, sizeof(ot_ive_ncc_dst_mem));
    if (ret != 0) return ret;
    for (uint32_t i = 0; i < count && ret == 0; ++i) {
        const ai_detect_box_t& b = boxes[i];
        // The normalised box becomes a pixel rectangle with negative corners and sizes clamped to
        // 0. It is then passed through ip_roi_limit with the image size and evened in position and
        // size.
        ip_roi_t roi{static_cast<uint32_t>(std::max(0.0F, b.x1) * bgr->width),
                     static_cast<uint32_t>(std::max(0.0F, b.y1) * bgr->height),
                     static_cast<uint32_t>(std::max(0.0F, b.x2 - b.x1) * bgr->width),
                     static_cast<uint32_t>(std::max(0.0F, b.y2 - b.y1) * bgr->height)};
        ip_roi_limit(&roi, bgr->width, bgr->height);
        roi.x &= ~1U;
        roi.y &= ~1U;
        roi.width &= ~1U;
        roi.height &= ~1U;
        // Boxes under 64 pixels a side are skipped with ret still 0, so they neither score nor
        // fail the call.
        if (roi.width < kMinNccSize || roi.height < kMinNccSize) {
            AI_LOGW("bbox[%d]: roi_w(%d) < 64 || roi_h(%d) < 64 continue!", static_cast<int>(i),
                    static_cast<int>(roi.width), static_cast<int>(roi.height));
            continue;
        }
        // Three temporary images are made per box and freed when temps leaves scope at the end of
        // each pass, including on continue or break. Each creation runs only if the one before
        // succeeded, and a failed one leaves its status in ret.
        temp_images temps(4);
        ot_svp_img* crop = temps.create(OT_SVP_IMG_TYPE_U8C3_PACKAGE, roi.width, roi.height, &ret);
        ot_svp_img* gray = crop ? temps.create(OT_SVP_IMG_TYPE_U8C1, roi.width, roi.height, &ret) : nullptr;
        ot_svp_img* fitted = gray ? temps.create(OT_SVP_IMG_TYPE_U8C1, tw, th, &ret) : nullptr;
        if (fitted == nullptr) break;
        // The box is cropped from the BGR image, turned to grey and resized to the template's
        // evened size before NCC.
        ret = ip_bgr_package_get_roi(bgr, crop, {static_cast<td_s32>(roi.x), static_cast<td_s32>(roi.y)},
                                     {roi.width, roi.height});
        if (ret == 0) ret = ip_bgr_to_gray(crop, gray);
        if (ret == 0) ret = ip_resize(gray, fitted);
        if (ret != 0) break;
        // A copy of the template record carries the evened size, so the caller's record is left
        // untouched.
        ot_svp_img tmpl = *gray_template;
        tmpl.width = tw;
        tmpl.height = th;
        ot_ive_handle handle = -1;
        ret = ss_mpi_ive_ncc(&handle, fitted, &tmpl, &out, TD_TRUE);
        if (ret == TD_SUCCESS) ret = ip_wait_ive(handle);
        if (ret != TD_SUCCESS) {
            AI_LOGE("ss_mpi_ive_ncc is error:0x%X", ret);
            break;
        }
        ot_ive_ncc_dst_mem r{};
        std::memcpy(&r, reinterpret_cast<const void*>(static_cast<uintptr_t>(out.virt_addr)), sizeof r);
        // A zero sum of squares would divide by zero, so such a box is skipped.
        if (r.quad_sum1 == 0 || r.quad_sum2 == 0) continue;
        // The first box that scores is always taken, even with a negative coefficient. Later boxes
        // replace it only if strictly higher, so ties keep the earlier index.
        const double coef = static_cast<double>(r.numerator) / std::sqrt(static_cast<double>(r.quad_sum1)) /
                            std::sqrt(static_cast<double>(r.quad_sum2));
        if (*best_index < 0 || coef > *best_coef) {
            *best_index = static_cast<int32_t>(i);
            *best_coef = static_cast<float>(coef);
        }
    }
    ss_mpi_sys_mmz_free(out.phys_addr, reinterpret_cast<void*>(static_cast<uintptr_t>(out.virt_addr)));
    // ret is 0 unless a creation, conversion or NCC step failed. *best_index stays -1 when no box
    // scored.
    return ret;
}

int32_t ip_transfer_scale_transform(const ot_video_frame_info* src, ot_video_frame_info* dst, float scale_w,
                                    float scale_h, float offset_x, float offset_y) {
    if (src == nullptr || dst == nullptr || !(scale_w > 0.0F) || !(scale_h > 0.0F) || !(offset_x >= 0.0F) ||
        !(offset_y >= 0.0F)) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const uint32_t W = dst->video_frame.width, H = dst->video_frame.height;
    // The size and offset are fractions of dst. Example, W = 640: scale_w 0.5 and offset_x 0.25
    // give a 320-wide picture at x = 160.
    const uint32_t w = even(static_cast<uint32_t>(scale_w * static_cast<float>(W)));
    const uint32_t h = even(static_cast<uint32_t>(scale_h * static_cast<float>(H)));
    const ot_point at{even_coord(offset_x * static_cast<float>(W)), even_coord(offset_y * static_cast<float>(H))};
    // When the scaled size is all of dst, the offset is ignored and src is scaled straight into
    // dst.
    if (w == W && h == H) return ip_resize_use_vgs(src, dst);
    ot_video_frame_info scaled{};
    ot_vb_blk blk = OT_VB_INVALID_HANDLE;
    int32_t ret = ip_get_video_frame_vb_blk(&scaled, {w, h}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk);
    if (ret != 0) return ret;
    ret = ip_resize_use_vgs(src, &scaled);
    // The border uses pad 0, so with chroma 0x80 the surround is black. Each step runs only if the
    // one before succeeded, and the VB block is released in every case.
    if (ret == 0) ret = ip_copy_make_border_use_dma(dst, at, {w, h}, 0);
    if (ret == 0) ret = ip_frame_to_frame_with_offset_use_dma(&scaled, dst, at);
    return ret | ip_release_video_frame_vb_blk(&scaled, blk);
}

int32_t ip_merge_rgb_and_gray_to_4chn_img(const ot_video_frame_info* rgb, const ot_video_frame_info* gray,
                                          ot_video_frame_info* out) {
    if (rgb == nullptr || gray == nullptr || out == nullptr) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const ot_video_frame& c = rgb->video_frame;
    const ot_video_frame& g = gray->video_frame;
    ot_video_frame& o = out->video_frame;
    if (c.width != g.width || c.height != g.height || c.width != o.width || c.height != o.height || !nv21(c) ||
        !nv21(g) ||
        (o.pixel_format != OT_PIXEL_FORMAT_ARGB_8888 && o.pixel_format != OT_PIXEL_FORMAT_ABGR_8888)) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    // Four planes of stride x even height, one after the other.
    const uint64_t plane = static_cast<uint64_t>(o.stride[0]) * ((o.height + 1) & ~1U);
    // A copy of the output record is relabelled RGB planar, with its first three planes at
    // successive offsets in out's single buffer. VGS then converts rgb into those planes.
    ot_video_frame_info planar = *out;
    planar.video_frame.pixel_format = OT_PIXEL_FORMAT_RGB_888_PLANAR;
    for (int p = 0; p < 3; ++p) {
        planar.video_frame.phys_addr[p] = o.phys_addr[0] + p * plane;
        planar.video_frame.virt_addr[p] = static_cast<uint8_t*>(o.virt_addr[0]) + p * plane;
        planar.video_frame.stride[p] = o.stride[0];
    }
    int32_t ret = ip_resize_use_vgs(rgb, &planar);
    if (ret != 0) return ret;
    // The grey frame's luma plane is copied by DMA into the fourth plane, after the three colour
    // planes.
    ot_svp_data in = area(g.phys_addr[0], virt_of(g.virt_addr[0]), g.stride[0], g.width, g.height);
    ot_svp_data to = area(o.phys_addr[0] + 3 * plane, virt_of(o.virt_addr[0]) + 3 * plane, o.stride[0], g.width,
                          g.height);
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_DIRECT_COPY;
    ot_ive_handle handle = -1;
    ret = ss_mpi_ive_dma(&handle, &in, &to, &ctrl, TD_TRUE);
    if (ret == TD_SUCCESS) ret = ip_wait_ive(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
    return ret;
}
