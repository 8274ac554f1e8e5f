// Media set-up layer, inside: the one bind and unbind step every module
// pair shares. Not for callers of the layer.
#pragma once

#include <cstdio>

#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace sample_comm_detail {

// Binds (or unbinds) src to dst; a failure is logged at level 1 as
// "<step> failed at <func>: LINE: <line> with <status>!" where the step
// names the call and the pair ("ss_mpi_sys_bind(VPSS-VENC)").
inline td_s32 bind_pair(bool bind, const ot_mpp_chn& src, const ot_mpp_chn& dst, const char* pair, const char* func,
                        int line) {
    td_s32 ret = bind ? ss_mpi_sys_bind(&src, &dst) : ss_mpi_sys_unbind(&src, &dst);
    if (ret != TD_SUCCESS) {
        char step[48];
        std::snprintf(step, sizeof(step), "%s(%s)", bind ? "ss_mpi_sys_bind" : "ss_mpi_sys_unbind", pair);
        SYS_LOGE("%s failed at %s: LINE: %d with %#x!", step, func, line, ret);
    }
    return ret;
}

}  // namespace sample_comm_detail
