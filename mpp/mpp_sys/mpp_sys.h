// Media system wrappers: binds between the SoC media modules.
#pragma once

#include <cstdint>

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

// Bind or unbind the source to the destination; 0 or -1.
int mpp_comm_sys_bind(mpp_bind_t bind);
int mpp_comm_sys_unbind(mpp_bind_t bind);
