// VGS jobs: a job is begun, collects scale tasks and runs them when it is
// ended (libswscale: a semi-planar 4:2:0 source into the destination's size
// and format). Cover, line and rotation tasks check their arguments, then
// answer "not supported".
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "checks.h"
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

// A checked scale task; the memory is looked up again, as a frame may have
// gone since the task was added.
td_s32 run_scale(const ot_vgs_task_attr& t, core::scaler& sc) {
    const auto src = core::planes_of(t.img_in.video_frame);
    const auto dst = core::planes_of(t.img_out.video_frame);
    if (!src || !dst) return OT_ERR_VGS_BAD_ADDR;
    return sc.run(*src, *dst) ? TD_SUCCESS : OT_ERR_VGS_ILLEGAL_PARAM;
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
        core::scaler sc;
        for (const auto& t : tasks) {
            td_s32 r = run_scale(t, sc);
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
