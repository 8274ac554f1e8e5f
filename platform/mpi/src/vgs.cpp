// VGS jobs: a job is begun, collects scale tasks and runs them when it is
// ended (a semi-planar 4:2:0 source into the destination's size and format,
// each output pixel the mean of the source area it covers). Cover, line and
// rotation tasks check their arguments, then answer "not supported".
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "checks.h"
#include "color.h"
#include "frames.h"
#include "mpi_core.h"
#include "ss_mpi_vgs.h"

namespace core = ss_mpi_core;

namespace {

struct vgs_state {
    std::mutex mu;
    std::map<ot_vgs_handle, std::vector<ot_vgs_task_attr>> jobs;  // begun, not ended
    ot_vgs_handle next = 0;
};

vgs_state& st();

void reset_all() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    s.jobs.clear();
}

std::size_t count_objects() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.jobs.size();
}

vgs_state& st() {
    static vgs_state s;
    static const bool hooked = [] {
        core::register_module(OT_ID_VGS, {reset_all, count_objects, true});
        return true;
    }();
    (void)hooked;
    return s;
}

bool even_size(const ot_video_frame& f) { return f.width != 0 && f.height != 0 && f.width % 2 == 0 && f.height % 2 == 0; }

// Sources are semi-planar 4:2:0; destinations that, or three-plane RGB.
bool source_format(ot_pixel_format f) { return core::is_sp420(f); }
bool dest_format(ot_pixel_format f) { return core::is_sp420(f) || f == OT_PIXEL_FORMAT_RGB_888_PLANAR; }

td_s32 check_scale(const ot_vgs_task_attr& t) {
    const ot_video_frame& in = t.img_in.video_frame;
    const ot_video_frame& out = t.img_out.video_frame;
    if (!even_size(in) || !even_size(out) || !source_format(in.pixel_format) || !dest_format(out.pixel_format)) {
        return OT_ERR_VGS_ILLEGAL_PARAM;
    }
    if (!core::planes_of(in) || !core::planes_of(out)) return OT_ERR_VGS_BAD_ADDR;
    return TD_SUCCESS;
}

// One plane scaled into another: each output pixel the mean of the source
// area it covers, as a hardware scaler's filter sums its taps (OpenCV's area
// interpolation; enlarging, which no road does, interpolates linearly). The
// same size is a copy.
void scale_plane(const cv::Mat& in, cv::Mat& out) {
    if (in.size() == out.size()) {
        in.copyTo(out);
    } else {
        cv::resize(in, out, out.size(), 0, 0, cv::INTER_AREA);
    }
}

// V-U pairs exchanged in place (NV12 <-> NV21).
void swap_pairs(cv::Mat& vu) {
    for (int r = 0; r < vu.rows; ++r) {
        auto* p = vu.ptr<cv::Vec2b>(r);
        for (int c = 0; c < vu.cols; ++c) std::swap(p[c][0], p[c][1]);
    }
}

// Scratch of the three-plane RGB output, kept per thread across jobs.
struct rgb_scratch {
    cv::Mat luma, chroma, bgr;
};

// A checked scale task; the memory is looked up again, as a frame may have
// gone since the task was added. Semi-planar output is scaled plane by plane;
// three-plane RGB output is the scaled picture through the image engine's
// conversion (color.h), split into its planes.
td_s32 run_scale(const ot_vgs_task_attr& t) {
    const ot_video_frame& in = t.img_in.video_frame;
    const ot_video_frame& out = t.img_out.video_frame;
    const auto src = core::planes_of(in);
    const auto dst = core::planes_of(out);
    if (!src || !dst) return OT_ERR_VGS_BAD_ADDR;
    const cv::Mat luma(src->height, src->width, CV_8UC1, src->data[0], static_cast<std::size_t>(src->linesize[0]));
    const cv::Mat chroma(src->height / 2, src->width / 2, CV_8UC2, src->data[1],
                         static_cast<std::size_t>(src->linesize[1]));
    const int w = dst->width, h = dst->height;
    if (core::is_sp420(out.pixel_format)) {
        cv::Mat y(h, w, CV_8UC1, dst->data[0], static_cast<std::size_t>(dst->linesize[0]));
        cv::Mat vu(h / 2, w / 2, CV_8UC2, dst->data[1], static_cast<std::size_t>(dst->linesize[1]));
        scale_plane(luma, y);
        scale_plane(chroma, vu);
        if (in.pixel_format != out.pixel_format) swap_pairs(vu);
        return TD_SUCCESS;
    }
    thread_local rgb_scratch s;
    s.luma.create(h, w, CV_8UC1);
    s.chroma.create(h / 2, w / 2, CV_8UC2);
    s.bgr.create(h, w, CV_8UC3);
    scale_plane(luma, s.luma);
    scale_plane(chroma, s.chroma);
    if (in.pixel_format != OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420) swap_pairs(s.chroma);  // V first
    core::nv21_to_bgr(s.luma.data, static_cast<uint32_t>(s.luma.step), s.chroma.data,
                      static_cast<uint32_t>(s.chroma.step), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                      s.bgr.data, static_cast<uint32_t>(s.bgr.step));
    // planes_of gives three-plane RGB in the order G, B, R.
    cv::Mat planes[3] = {
        cv::Mat(h, w, CV_8UC1, dst->data[1], static_cast<std::size_t>(dst->linesize[1])),  // B
        cv::Mat(h, w, CV_8UC1, dst->data[0], static_cast<std::size_t>(dst->linesize[0])),  // G
        cv::Mat(h, w, CV_8UC1, dst->data[2], static_cast<std::size_t>(dst->linesize[2])),  // R
    };
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&s.bgr, 1, planes, 3, from_to, 3);
    return TD_SUCCESS;
}

td_s32 check_task(const ot_vgs_task_attr* task) {
    if (task == nullptr) return OT_ERR_VGS_NULL_PTR;
    if (!core::frame_in_memory(task->img_in.video_frame) || !core::frame_in_memory(task->img_out.video_frame)) {
        return OT_ERR_VGS_BAD_ADDR;
    }
    return OT_ERR_VGS_NOT_SUPPORT;
}

}  // namespace

extern "C" {

td_s32 ss_mpi_vgs_begin_job(ot_vgs_handle* handle) {
    return core::call("ss_mpi_vgs_begin_job", {}, [&]() -> td_s32 {
        if (handle == nullptr) return OT_ERR_VGS_NULL_PTR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        ot_vgs_handle h = s.next;
        s.next = s.next == INT32_MAX ? 0 : s.next + 1;
        s.jobs[h];
        *handle = h;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vgs_end_job(ot_vgs_handle handle) {
    return core::call("ss_mpi_vgs_end_job", {handle}, [&]() -> td_s32 {
        std::vector<ot_vgs_task_attr> tasks;
        {
            auto& s = st();
            std::lock_guard<std::mutex> lock(s.mu);
            auto it = s.jobs.find(handle);
            if (it == s.jobs.end()) return OT_ERR_VGS_UNEXIST;
            tasks = std::move(it->second);
            s.jobs.erase(it);
        }
        // Every task runs; the first failure is the job's result.
        td_s32 result = TD_SUCCESS;
        for (const auto& t : tasks) {
            td_s32 r = run_scale(t);
            if (result == TD_SUCCESS) result = r;
        }
        return result;
    });
}

td_s32 ss_mpi_vgs_cancel_job(ot_vgs_handle handle) {
    return core::call("ss_mpi_vgs_cancel_job", {handle}, [&]() -> td_s32 {
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        return s.jobs.erase(handle) != 0 ? TD_SUCCESS : OT_ERR_VGS_UNEXIST;
    });
}

td_s32 ss_mpi_vgs_add_scale_task(ot_vgs_handle handle, const ot_vgs_task_attr* task,
                                 ot_vgs_scale_coef_mode scale_coef_mode) {
    return core::call("ss_mpi_vgs_add_scale_task", {handle, scale_coef_mode}, [&]() -> td_s32 {
        if (task == nullptr) return OT_ERR_VGS_NULL_PTR;
        if (!core::below(scale_coef_mode, OT_VGS_SCALE_COEF_BUTT)) return OT_ERR_VGS_ILLEGAL_PARAM;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.jobs.find(handle);
        if (it == s.jobs.end()) return OT_ERR_VGS_UNEXIST;
        if (td_s32 r = check_scale(*task); r != TD_SUCCESS) return r;
        it->second.push_back(*task);
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vgs_add_cover_task(ot_vgs_handle handle, const ot_vgs_task_attr* task, const ot_cover* cover,
                                 td_u32 cover_num) {
    return core::call("ss_mpi_vgs_add_cover_task", {handle, cover_num}, [&]() -> td_s32 {
        if (cover == nullptr) return OT_ERR_VGS_NULL_PTR;
        if (cover_num == 0 || cover_num > OT_VGS_MAX_COVER_NUM) return OT_ERR_VGS_ILLEGAL_PARAM;
        return check_task(task);
    });
}

td_s32 ss_mpi_vgs_add_draw_line_task(ot_vgs_handle handle, const ot_vgs_task_attr* task, const ot_vgs_line* line,
                                     td_u32 line_num) {
    return core::call("ss_mpi_vgs_add_draw_line_task", {handle, line_num}, [&]() -> td_s32 {
        if (line == nullptr) return OT_ERR_VGS_NULL_PTR;
        if (line_num == 0 || line_num > OT_VGS_MAX_LINE_NUM) return OT_ERR_VGS_ILLEGAL_PARAM;
        return check_task(task);
    });
}

td_s32 ss_mpi_vgs_add_rotation_task(ot_vgs_handle handle, const ot_vgs_task_attr* task, ot_rotation angle) {
    return core::call("ss_mpi_vgs_add_rotation_task", {handle, angle}, [&]() -> td_s32 {
        if (task != nullptr && !core::below(angle, OT_ROTATION_BUTT)) return OT_ERR_VGS_ILLEGAL_PARAM;
        return check_task(task);
    });
}

}  // extern "C"
