// Media set-up layer: the VI-VPSS working mode and the VI video mode.
#include "log/log.h"
#include "mpp_common/sample_comm.h"

// Pipe 0 takes the requested mode. Pipes 1 to OT_VI_MAX_PIPE_NUM-1 take OT_VI_OFFLINE_VPSS_ONLINE
// only when that is the request, and OT_VI_OFFLINE_VPSS_OFFLINE for any other request.
td_s32 sample_comm_vi_set_vi_vpss_mode(ot_vi_vpss_mode_type mode, ot_vi_video_mode video_mode) {
    ot_vi_vpss_mode vi_vpss_mode{};
    vi_vpss_mode.mode[0] = mode;
    for (td_u32 pipe = 1; pipe < OT_VI_MAX_PIPE_NUM; ++pipe) {
        vi_vpss_mode.mode[pipe] =
            mode == OT_VI_OFFLINE_VPSS_ONLINE ? OT_VI_OFFLINE_VPSS_ONLINE : OT_VI_OFFLINE_VPSS_OFFLINE;
    }
    if (ss_mpi_sys_set_vi_vpss_mode(&vi_vpss_mode) != TD_SUCCESS) {
        SYS_LOGD("set vi vpss mode failed!");
        return TD_FAILURE;
    }
    // Runs only after the VPSS mode is set, and a failure here leaves that mode in place.
    if (ss_mpi_sys_set_vi_video_mode(video_mode) != TD_SUCCESS) {
        SYS_LOGD("set vi video mode failed!");
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}
