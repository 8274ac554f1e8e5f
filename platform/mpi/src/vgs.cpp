// VGS jobs. The engine is not here yet: every call checks its arguments and
// the memory of the frames it would touch, then answers "not supported".
#include "checks.h"
#include "mpi_core.h"
#include "ss_mpi_vgs.h"

namespace core = ss_mpi_core;

namespace {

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
    return core::call("ss_mpi_vgs_begin_job", {},
                      [&]() -> td_s32 { return handle == nullptr ? OT_ERR_VGS_NULL_PTR : OT_ERR_VGS_NOT_SUPPORT; });
}

td_s32 ss_mpi_vgs_end_job(ot_vgs_handle handle) {
    return core::call("ss_mpi_vgs_end_job", {handle}, []() -> td_s32 { return OT_ERR_VGS_NOT_SUPPORT; });
}

td_s32 ss_mpi_vgs_cancel_job(ot_vgs_handle handle) {
    return core::call("ss_mpi_vgs_cancel_job", {handle}, []() -> td_s32 { return OT_ERR_VGS_NOT_SUPPORT; });
}

td_s32 ss_mpi_vgs_add_scale_task(ot_vgs_handle handle, const ot_vgs_task_attr* task,
                                 ot_vgs_scale_coef_mode scale_coef_mode) {
    return core::call("ss_mpi_vgs_add_scale_task", {handle, scale_coef_mode}, [&]() -> td_s32 {
        if (task != nullptr && !core::below(scale_coef_mode, OT_VGS_SCALE_COEF_BUTT)) return OT_ERR_VGS_ILLEGAL_PARAM;
        return check_task(task);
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
