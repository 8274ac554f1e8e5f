// Media set-up layer: picture sizes and the media system with its pools.
#include <array>

#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace {

constexpr std::array<ot_size, PIC_BUTT> kPicSize = {{
    {352, 288},   {640, 360},   {720, 576},   {720, 480},   {960, 576},   {1280, 720},  {1920, 1080},
    {720, 480},   {720, 576},   {800, 600},   {1024, 768},  {1280, 1024}, {1366, 768},  {1440, 900},
    {1280, 800},  {1600, 1200}, {1680, 1050}, {1920, 1200}, {640, 480},   {640, 512},   {1920, 2160},
    {2560, 1440}, {2560, 1600}, {2592, 1520}, {2592, 1944}, {2688, 1520}, {3840, 2160}, {4096, 2160},
    {3000, 3000}, {4000, 3000}, {6080, 2800}, {7680, 4320}, {3840, 8640},
}};

}  // namespace

td_s32 sample_comm_sys_get_pic_size(ot_pic_size pic_size, ot_size* size) {
    if (size == nullptr) {
        SYS_LOGD("null ptr arg!");
        return TD_FAILURE;
    }
    if (static_cast<td_u32>(pic_size) >= PIC_BUTT) {
        SYS_LOGD("illegal pic_size!");
        return TD_FAILURE;
    }
    *size = kPicSize[pic_size];
    return TD_SUCCESS;
}

td_s32 sample_comm_sys_init_with_vb_supplement(const ot_vb_cfg* vb_cfg, td_u32 supplement_config) {
    ss_mpi_sys_exit();
    ss_mpi_vb_exit();

    if (vb_cfg == nullptr) {
        SYS_LOGD("input parameter is null, it is invalid!");
        return TD_FAILURE;
    }
    if (ss_mpi_vb_set_conf(vb_cfg) != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vb_set_conf failed!");
        return TD_FAILURE;
    }
    ot_vb_supplement_cfg supplement{};
    supplement.supplement_cfg = supplement_config;
    if (ss_mpi_vb_set_supplement_conf(&supplement) != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vb_set_supplement_conf failed!");
        return TD_FAILURE;
    }
    if (ss_mpi_vb_init() != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vb_init failed!");
        return TD_FAILURE;
    }
    if (ss_mpi_sys_init() != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_sys_init failed!");
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}
