// Media set-up layer: the scaler (VPSS) group, its channels and the
// VPSS-to-VENC bind.
#include "log/log.h"
#include "mpp_common/sample_comm.h"
#include "mpp_common/sample_comm_bind.h"

namespace {

// Every chn_enable and chn_attr array must hold at least this many entries, and start and stop
// walk exactly this many.
constexpr td_u32 kChnCount = OT_VPSS_MAX_PHYS_CHN_NUM;
// Default group maximum and channel output size, 3840 x 2160.
constexpr td_u32 kDefaultWidth = 3840;
constexpr td_u32 kDefaultHeight = 2160;
constexpr td_u32 kDefaultNrLevel = 5;

// Disables the enabled channels below `end`, highest first.
td_void disable_chns(ot_vpss_grp grp, const td_bool* chn_enable, td_s32 end) {
    // j is signed so the loop can end below 0. `end` is the failing channel, which never got
    // enabled, so end 3 tries channels 2, 1 and 0.
    for (td_s32 j = end - 1; j >= 0; --j) {
        if (chn_enable[j] != TD_TRUE) continue;
        td_s32 ret = ss_mpi_vpss_disable_chn(grp, j);
        if (ret != TD_SUCCESS) SYS_LOGD("ss_mpi_vpss_disable_chn failed with %#x!", ret);
    }
}

// The group is stopped before it is destroyed; each failure is logged and the next step still
// runs.
td_void stop_and_destroy_grp(ot_vpss_grp grp) {
    td_s32 ret = ss_mpi_vpss_stop_grp(grp);
    if (ret != TD_SUCCESS) SYS_LOGD("ss_mpi_vpss_stop_grp failed with %#x!", ret);
    ret = ss_mpi_vpss_destroy_grp(grp);
    if (ret != TD_SUCCESS) SYS_LOGD("ss_mpi_vpss_destroy_grp failed with %#x!", ret);
}

}  // namespace

// Attributes are set before the channel is enabled. If setting them fails, the channel stays
// disabled.
static td_s32 sample_common_vpss_start_chn(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_chn_attr* chn_attr) {
    td_s32 ret = ss_mpi_vpss_set_chn_attr(grp, chn, chn_attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_set_chn_attr failed with %#x", ret);
        return ret;
    }
    ret = ss_mpi_vpss_enable_chn(grp, chn);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_enable_chn failed with %#x", ret);
        return ret;
    }
    return TD_SUCCESS;
}

// A null pointer is ignored; otherwise the struct is reset so that fields not set here are zero.
td_void sample_comm_vpss_get_default_grp_attr(ot_vpss_grp_attr* grp_attr) {
    if (grp_attr == nullptr) return;
    *grp_attr = ot_vpss_grp_attr{};
    grp_attr->nr_en = TD_TRUE;
    grp_attr->max_width = kDefaultWidth;
    grp_attr->max_height = kDefaultHeight;
    grp_attr->pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    grp_attr->nr_level = kDefaultNrLevel;
    grp_attr->frame_rate = {-1, -1};
}

td_void sample_comm_vpss_get_default_chn_attr(ot_vpss_chn_attr* chn_attr) {
    if (chn_attr == nullptr) return;
    *chn_attr = ot_vpss_chn_attr{};
    chn_attr->mirror_en = TD_FALSE;
    chn_attr->flip_en = TD_FALSE;
    chn_attr->width = kDefaultWidth;
    chn_attr->height = kDefaultHeight;
    chn_attr->depth = 0;
    chn_attr->chn_mode = OT_VPSS_CHN_MODE_USER;
    chn_attr->pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    chn_attr->compress_mode = OT_COMPRESS_MODE_SEG;
    chn_attr->frame_rate = {-1, -1};
}

// Creates and starts the group, then starts each flagged channel in index order with chn_attr[j].
// A start failure calls destroy on the new group. A channel failure disables the channels enabled
// so far, highest first, then stops and destroys the group. Every failure returns TD_FAILURE
// rather than the driver's code.
td_s32 sample_common_vpss_start(ot_vpss_grp grp, const td_bool* chn_enable, const ot_vpss_grp_attr* grp_attr,
                                const ot_vpss_chn_attr* chn_attr, td_u32 chn_array_size) {
    // An array of exactly kChnCount entries passes this check.
    if (chn_array_size < kChnCount) {
        SYS_LOGD("array size(%u) of chn_enable and chn_attr need > %u!", chn_array_size, kChnCount);
        return TD_FAILURE;
    }
    td_s32 ret = ss_mpi_vpss_create_grp(grp, grp_attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_create_grp(grp:%d) failed with %#x!", grp, ret);
        return TD_FAILURE;
    }
    ret = ss_mpi_vpss_start_grp(grp);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_start_grp failed with %#x", ret);
        ss_mpi_vpss_destroy_grp(grp);
        return TD_FAILURE;
    }
    for (td_u32 j = 0; j < kChnCount; ++j) {
        if (chn_enable[j] != TD_TRUE) continue;
        if (sample_common_vpss_start_chn(grp, static_cast<ot_vpss_chn>(j), &chn_attr[j]) != TD_SUCCESS) {
            disable_chns(grp, chn_enable, static_cast<td_s32>(j));
            stop_and_destroy_grp(grp);
            return TD_FAILURE;
        }
    }
    return TD_SUCCESS;
}

// Disables every flagged channel, then stops and destroys the group, logging driver failures
// without stopping. Only the size check can make it return TD_FAILURE.
td_s32 sample_common_vpss_stop(ot_vpss_grp grp, const td_bool* chn_enable, td_u32 chn_array_size) {
    if (chn_array_size < kChnCount) {
        SYS_LOGD("array size(%u) of chn_enable need > %u!", chn_array_size, kChnCount);
        return TD_FAILURE;
    }
    for (td_u32 j = 0; j < kChnCount; ++j) {
        if (chn_enable[j] != TD_TRUE) continue;
        td_s32 ret = ss_mpi_vpss_disable_chn(grp, static_cast<ot_vpss_chn>(j));
        if (ret != TD_SUCCESS) SYS_LOGD("ss_mpi_vpss_disable_chn failed with %#x!", ret);
    }
    // A tear-down: what cannot be stopped or destroyed is logged and left.
    stop_and_destroy_grp(grp);
    return TD_SUCCESS;
}

// Differs from sample_comm_vpss_un_bind_venc only in the first argument. The VENC side always uses
// device 0, with venc_chn as its channel.
td_s32 sample_comm_vpss_bind_venc(ot_vpss_grp grp, ot_vpss_chn vpss_chn, ot_venc_chn venc_chn) {
    return sample_comm_detail::bind_pair(true, {OT_ID_VPSS, grp, vpss_chn}, {OT_ID_VENC, 0, venc_chn}, "VPSS-VENC",
                                         __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vpss_un_bind_venc(ot_vpss_grp grp, ot_vpss_chn vpss_chn, ot_venc_chn venc_chn) {
    return sample_comm_detail::bind_pair(false, {OT_ID_VPSS, grp, vpss_chn}, {OT_ID_VENC, 0, venc_chn}, "VPSS-VENC",
                                         __FUNCTION__, __LINE__);
}
