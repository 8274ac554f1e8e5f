/*
 * Thin wrappers over the media SDK's system and VB calls that turn SDK status codes into 0 or -1.
 * Binds convert this module's channel triple into the SDK's channel type and share one
 * call-and-log helper. Start-up gives the pool configuration to the sample layer before setting
 * the VI-VPSS mode, and shut-down exits the system before freeing the pools.
 */
#include "mpp/mpp_sys/mpp_sys.h"

#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace {

// Copies the triple field by field, with mod_id cast to the SDK's module enum.
ot_mpp_chn to_sdk(const mpp_chn_t& c) { return ot_mpp_chn{static_cast<ot_mod_id>(c.mod_id), c.dev_id, c.chn_id}; }

using bind_call = td_s32 (*)(const ot_mpp_chn*, const ot_mpp_chn*);

int run_bind(bind_call call, const char* fail_fmt, const mpp_bind_t& bind) {
    const ot_mpp_chn src = to_sdk(bind.src);
    const ot_mpp_chn dst = to_sdk(bind.dst);
    const td_s32 ret = call(&src, &dst);
    if (ret != TD_SUCCESS) {
        SYS_LOGE(fail_fmt, ret);
        return -1;
    }
    return 0;
}

}  // namespace

int mpp_comm_sys_bind(mpp_bind_t bind) { return run_bind(ss_mpi_sys_bind, "ss_mpi_sys_bind.ret:0x%x !", bind); }

int mpp_comm_sys_unbind(mpp_bind_t bind) { return run_bind(ss_mpi_sys_unbind, "ss_mpi_sys_unbind.ret:0x%x !", bind); }

int mpp_comm_sys_init(const mpp_sys_init_param_t* param) {
    if (param == nullptr) return -1;
    const td_s32 ret = sample_comm_sys_init_with_vb_supplement(&param->vb_cfg, param->supplement_config);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("init sys fail.ret:0x%x !", ret);
        return -1;
    }
    // This runs only after the pools and the system are up; its failure gives -1 without a log
    // line here.
    if (sample_comm_vi_set_vi_vpss_mode(param->vi_vpss_mode, param->vi_video_mode) != TD_SUCCESS) return -1;
    return 0;
}

int mpp_comm_sys_deinit(void) {
    td_s32 ret = ss_mpi_sys_exit();
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_sys_exit failed! ret:0x%x", ret);
        return -1;
    }
    // The steps run in this order and stop at the first failure, which leaves the later steps
    // undone.
    ret = ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vb_exit_mod_common_pool failed! ret:0x%x", ret);
        return -1;
    }
    ret = ss_mpi_vb_exit();
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vb_exit failed! ret:0x%x", ret);
        return -1;
    }
    return 0;
}

void mpp_get_default_vb_cfg(mpp_sys_init_param_t* param) {
    if (param == nullptr) return;
    *param = mpp_sys_init_param_t{};
    // The record was cleared first, so the VI modes and every common pool past the second stay
    // zero.
    param->vb_cfg.max_pool_cnt = 128;
    param->vb_cfg.common_pool[0].blk_size = 12493440;
    param->vb_cfg.common_pool[0].blk_cnt = 8;
    param->vb_cfg.common_pool[1].blk_size = 4177920;
    param->vb_cfg.common_pool[1].blk_cnt = 8;
    param->supplement_config = 17;
}

int mpp_sys_init(void) {
    // This is an all-zero configuration: no common pools and supplement 0.
    const mpp_sys_init_param_t param{};
    const int ret = mpp_comm_sys_init(&param);
    if (ret != 0) {
        SYS_LOGD("mpp_comm_sys_init fail.ret:0x%x !", ret);
        return -1;
    }
    return 0;
}
