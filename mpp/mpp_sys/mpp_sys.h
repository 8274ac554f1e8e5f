// Media system wrappers: start-up and exit of the media system and its
// pools, and the binds between the SoC media modules.
#pragma once

#include <cstdint>

#include "ss_mpi_sys.h"
#include "ss_mpi_vb.h"

// A channel address of the SoC media SDK.
struct mpp_chn_t {
    int32_t mod_id;
    int32_t dev_id;
    int32_t chn_id;
};

// Source channel, then destination channel.
struct mpp_bind_t {
    mpp_chn_t src;
    mpp_chn_t dst;
};

// What the media system starts with.
struct mpp_sys_init_param_t {
    ot_vb_cfg vb_cfg;
    td_u32 supplement_config;
    ot_vi_video_mode vi_video_mode;
    ot_vi_vpss_mode_type vi_vpss_mode;
};

// Bind or unbind the source to the destination; 0 or -1 (logged).
int mpp_comm_sys_bind(mpp_bind_t bind);
int mpp_comm_sys_unbind(mpp_bind_t bind);

// Pools, supplement and media system, then the VI-VPSS and VI video modes;
// 0 or -1.
int mpp_comm_sys_init(const mpp_sys_init_param_t* param);
// Media system exit, the decoder's module pool, the pools; the first failure
// is logged and gives -1.
int mpp_comm_sys_deinit(void);

// Not used by the running system: a configuration of 8 blocks of 12,493,440
// bytes and 8 of 4,177,920 bytes (at most 128 pools, supplement 17), and a
// media system start with an empty configuration.
void mpp_get_default_vb_cfg(mpp_sys_init_param_t* param);
int mpp_sys_init(void);
