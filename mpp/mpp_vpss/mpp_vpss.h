// Scaler (VPSS) wrappers: the graph's group start, low delay and output size
// of a channel, and the crop, rotation and extended-channel operations the
// running system does not use.
#pragma once

#include "ss_mpi_types.h"
#include "ss_mpi_vpss.h"

inline constexpr int MPP_VPSS_CHN_NUM = OT_VPSS_MAX_PHYS_CHN_NUM;

// The group with a largest input of 1920 x 1080 and every enabled channel at
// its size (depth 1, no compression), then low delay on each enabled channel
// (results ignored). 0 or -1.
int mpp_common_start_vpss(ot_vpss_grp grp, const td_bool enable[MPP_VPSS_CHN_NUM],
                          const ot_size sizes[MPP_VPSS_CHN_NUM]);
// Low delay {on, 300 lines} on a channel; 0 or -1.
int mpp_comm_vpss_set_low_delay(ot_vpss_grp grp, ot_vpss_chn chn);
// The channel's output at the size of a picture-size index (extended
// channels from 4 up); 0 or -1.
int mpp_common_vpss_fix_resolution(ot_vpss_grp grp, ot_vpss_chn chn, int pic_size);

// ---- not used by the running system ----
// Absolute crop rectangle of a channel or of the group.
int mpp_common_vpss_chn_abs_crop(ot_vpss_grp grp, ot_vpss_chn chn, const ot_rect* rect);
int mpp_common_vpss_abs_crop(ot_vpss_grp grp, const ot_rect* rect);
// Centred group crop of 1/ratio of the picture, in thousandths; -1 for a
// ratio below 1.
int mpp_common_vpss_ratio_crop(ot_vpss_grp grp, int ratio);
int mpp_common_vpss_fixed_rotation(ot_vpss_grp grp, ot_vpss_chn chn, ot_rotation rotation);
int mpp_common_vpss_disable_chn(ot_vpss_grp grp, ot_vpss_chn chn);
// 3840 x 2160, pixel format 28, no frame-rate control.
void mpp_common_vpss_get_default_ext_chn_attr(ot_vpss_ext_chn_attr* attr);
int mpp_common_vpss_start_ext_chn(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_ext_chn_attr* attr);
// Group 0 with channel 0 at 3840 x 2160 fed by VI pipe 0; its unbind and stop.
int mpp_vpss_init(void);
int mpp_vpss_stop(void);
