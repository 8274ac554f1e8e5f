/*
 * Starts and adjusts the scaler group that follows video input. mpp_vpss_init starts group 0 with
 * only channel 0 enabled at 3840 x 2160 through mpp_common_start_vpss, then binds VI pipe 0 to it;
 * mpp_vpss_stop unbinds the same pair and stops the group. mpp_common_start_vpss fills the group
 * and channel records from sample defaults and turns low delay on for each enabled channel through
 * mpp_comm_vpss_set_low_delay. The other functions read or change one setting of a running group
 * or channel, and turn any failing SDK status into -1 after logging it.
 */
#include "mpp/mpp_vpss/mpp_vpss.h"

#include "log/log.h"
#include "mpp_common/sample_comm.h"
#include "ss_mpi_sys.h"

namespace {

// Group input limits that mpp_common_start_vpss applies to whatever group it is given.
constexpr td_u32 kGrpMaxWidth = 1920;
constexpr td_u32 kGrpMaxHeight = 1080;
constexpr td_u32 kLowDelayLines = 300;
// Default size of an extended channel, also the size of channel 0 in mpp_vpss_init.
constexpr td_u32 kExtDefaultWidth = 3840;
constexpr td_u32 kExtDefaultHeight = 2160;
// The two ends of the bind; init and stop use the same constants, so the unbind names exactly the
// pair that was bound.
constexpr ot_mpp_chn kViPipe0{OT_ID_VI, 0, 0};
constexpr ot_mpp_chn kVpssGrp0{OT_ID_VPSS, 0, 0};

}  // namespace

int mpp_common_start_vpss(ot_vpss_grp grp, const td_bool enable[MPP_VPSS_CHN_NUM],
                          const ot_size sizes[MPP_VPSS_CHN_NUM]) {
    ot_vpss_grp_attr grp_attr{};
    sample_comm_vpss_get_default_grp_attr(&grp_attr);
    grp_attr.max_width = kGrpMaxWidth;
    grp_attr.max_height = kGrpMaxHeight;
    // Every channel gets the sample defaults, because the start call receives the whole array.
    // Only enabled channels get the caller's size, depth 1 and no compression.
    ot_vpss_chn_attr chn_attr[MPP_VPSS_CHN_NUM]{};
    for (int i = 0; i < MPP_VPSS_CHN_NUM; ++i) {
        sample_comm_vpss_get_default_chn_attr(&chn_attr[i]);
        if (enable[i] != TD_TRUE) continue;
        chn_attr[i].width = sizes[i].width;
        chn_attr[i].height = sizes[i].height;
        chn_attr[i].depth = 1;
        chn_attr[i].compress_mode = OT_COMPRESS_MODE_NONE;
    }
    // Any start failure becomes -1. Low delay is tried only once the group is running, so a
    // channel whose low delay fails still counts as started.
    const td_s32 ret = sample_common_vpss_start(grp, enable, &grp_attr, chn_attr, MPP_VPSS_CHN_NUM);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("start vpss failed. ret: 0x%x !", ret);
        return -1;
    }
    for (int i = 0; i < MPP_VPSS_CHN_NUM; ++i) {
        if (enable[i] == TD_TRUE) mpp_comm_vpss_set_low_delay(grp, i);
    }
    return 0;
}

int mpp_comm_vpss_set_low_delay(ot_vpss_grp grp, ot_vpss_chn chn) {
    // Read-modify-write: fields other than enable, line_cnt and one_buf_en keep the values the SDK
    // reported.
    ot_low_delay_info info{};
    td_s32 ret = ss_mpi_vpss_get_low_delay_attr(grp, chn, &info);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_get_low_delay_attr failed. ret: 0x%x !", ret);
        return -1;
    }
    info.enable = TD_TRUE;
    info.line_cnt = kLowDelayLines;
    info.one_buf_en = TD_FALSE;
    ret = ss_mpi_vpss_set_low_delay_attr(grp, chn, &info);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_set_low_delay_attr failed. ret: 0x%x !", ret);
        return -1;
    }
    return 0;
}

int mpp_common_vpss_fix_resolution(ot_vpss_grp grp, ot_vpss_chn chn, int pic_size) {
    // Channels from OT_VPSS_MAX_PHYS_CHN_NUM up are extended channels with their own attribute
    // record and get/set calls. Both records are declared, but only the one that matches the
    // channel is read and written.
    const bool ext = chn >= OT_VPSS_MAX_PHYS_CHN_NUM;
    ot_vpss_chn_attr attr{};
    ot_vpss_ext_chn_attr ext_attr{};
    td_s32 ret = ext ? ss_mpi_vpss_get_ext_chn_attr(grp, chn, &ext_attr) : ss_mpi_vpss_get_chn_attr(grp, chn, &attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_get_chn_attr failed. ret: 0x%x !", ret);
        return -1;
    }
    ot_size size{};
    // The size index is resolved after the read and before any write, so a bad index fails with
    // nothing changed.
    ret = sample_comm_sys_get_pic_size(static_cast<ot_pic_size>(pic_size), &size);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("sample_comm_sys_get_pic_size failed. ret: 0x%x !", ret);
        return -1;
    }
    if (ext) {
        ext_attr.width = size.width;
        ext_attr.height = size.height;
        ret = ss_mpi_vpss_set_ext_chn_attr(grp, chn, &ext_attr);
    } else {
        attr.width = size.width;
        attr.height = size.height;
        ret = ss_mpi_vpss_set_chn_attr(grp, chn, &attr);
    }
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_set_chn_attr failed. ret: 0x%x !", ret);
        return -1;
    }
    return 0;
}

int mpp_common_vpss_chn_abs_crop(ot_vpss_grp grp, ot_vpss_chn chn, const ot_rect* rect) {
    if (rect == nullptr) return -1;
    // Crop enabled with absolute coordinates. The rectangle is copied into the record, so the
    // caller's pointer is not used after this line.
    const ot_crop_info crop{TD_TRUE, OT_COORD_ABS, *rect};
    const td_s32 ret = ss_mpi_vpss_set_chn_crop(grp, chn, &crop);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_set_chn_crop failed. ret: 0x%x !", ret);
        return -1;
    }
    return 0;
}

int mpp_common_vpss_abs_crop(ot_vpss_grp grp, const ot_rect* rect) {
    if (rect == nullptr) return -1;
    const ot_crop_info crop{TD_TRUE, OT_COORD_ABS, *rect};
    const td_s32 ret = ss_mpi_vpss_set_grp_crop(grp, &crop);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_set_grp_crop failed. ret: 0x%x !", ret);
        return -1;
    }
    return 0;
}

int mpp_common_vpss_ratio_crop(ot_vpss_grp grp, int ratio) {
    if (ratio < 1) return -1;
    // Ratio coordinates run from 0 to 1000. The window is 1000/ratio on each side, centred by half
    // the remainder: ratio 2 gives offset 250 and size 500, ratio 3 gives 333 and 333, and ratio 1
    // gives 0 and 1000, the whole picture.
    const td_s32 offset = (ratio - 1) * 500 / ratio;
    const td_u32 size = static_cast<td_u32>(1000 / ratio);
    const ot_crop_info crop{TD_TRUE, OT_COORD_RATIO, {offset, offset, size, size}};
    const td_s32 ret = ss_mpi_vpss_set_grp_crop(grp, &crop);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_set_grp_crop failed. ret: 0x%x !", ret);
        return -1;
    }
    return 0;
}

int mpp_common_vpss_fixed_rotation(ot_vpss_grp grp, ot_vpss_chn chn, ot_rotation rotation) {
    const td_s32 ret = ss_mpi_vpss_set_chn_rotation(grp, chn, rotation);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_set_chn_rotation failed. ret: 0x%x !", ret);
        return -1;
    }
    return 0;
}

int mpp_common_vpss_disable_chn(ot_vpss_grp grp, ot_vpss_chn chn) {
    const td_s32 ret = ss_mpi_vpss_disable_chn(grp, chn);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_disable_chn failed. ret: 0x%x !", ret);
        return -1;
    }
    return 0;
}

// A null pointer writes nothing. The record is zeroed first, so every field not set below is 0.
void mpp_common_vpss_get_default_ext_chn_attr(ot_vpss_ext_chn_attr* attr) {
    if (attr == nullptr) return;
    *attr = ot_vpss_ext_chn_attr{};
    attr->width = kExtDefaultWidth;
    attr->height = kExtDefaultHeight;
    attr->pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    attr->frame_rate = {-1, -1};
}

// Attributes are set before the channel is enabled; a failed enable leaves the new attributes in
// place.
int mpp_common_vpss_start_ext_chn(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_ext_chn_attr* attr) {
    td_s32 ret = ss_mpi_vpss_set_ext_chn_attr(grp, chn, attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vpss_set_ext_chn_attr failed. ret: 0x%x !", ret);
        return -1;
    }
    ret = ss_mpi_vpss_enable_chn(grp, chn);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("enable vpss ext chn failed!");
        return -1;
    }
    return 0;
}

// Only channel 0 is enabled; the sizes of disabled channels are never read, because
// mpp_common_start_vpss skips them. If the bind fails, the group stays started.
int mpp_vpss_init(void) {
    const td_bool enable[MPP_VPSS_CHN_NUM] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
    const ot_size sizes[MPP_VPSS_CHN_NUM] = {{kExtDefaultWidth, kExtDefaultHeight}, {0, 0}, {0, 0}, {0, 0}};
    if (mpp_common_start_vpss(0, enable, sizes) != 0) return -1;
    const td_s32 ret = ss_mpi_sys_bind(&kViPipe0, &kVpssGrp0);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("vi bind vpss failed. ret: 0x%x !", ret);
        return -1;
    }
    return 0;
}

// A failed unbind is only logged and the group is stopped anyway; the result is the stop's status
// alone. The enable array matches the one mpp_vpss_init starts with.
int mpp_vpss_stop(void) {
    const td_s32 ret = ss_mpi_sys_unbind(&kViPipe0, &kVpssGrp0);
    if (ret != TD_SUCCESS) SYS_LOGE("vi unbind vpss failed. ret: 0x%x !", ret);
    const td_bool enable[MPP_VPSS_CHN_NUM] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
    return sample_common_vpss_stop(0, enable, MPP_VPSS_CHN_NUM);
}
