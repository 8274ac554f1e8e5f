// Media set-up layer: binds and unbinds of every module pair besides the
// scaler-to-encoder pair (VI 16, AVS 6, VPSS 7, VENC 8, VDEC 5, VO 15).
#include "mpp_common/sample_comm.h"
#include "mpp_common/sample_comm_bind.h"

using sample_comm_detail::bind_pair;

// Both ends are addressed as module, device and channel. The status of the bind call is returned
// unchanged. On failure it is also logged under this function's name and this line, so the log
// points at the wrapper rather than at bind_pair.
td_s32 sample_comm_vi_bind_vo(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn) {
    return bind_pair(true, {OT_ID_VI, vi_pipe, vi_chn}, {OT_ID_VO, vo_layer, vo_chn}, "VI-VO", __FUNCTION__, __LINE__);
}

// Unbinding must pass the same pipe, channel, layer and VO channel numbers as the matching bind.
// Different numbers name a different link, and the unbind call's failure status comes straight
// back.
td_s32 sample_comm_vi_un_bind_vo(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn) {
    return bind_pair(false, {OT_ID_VI, vi_pipe, vi_chn}, {OT_ID_VO, vo_layer, vo_chn}, "VI-VO", __FUNCTION__, __LINE__);
}

// The VI pipe goes in the device slot and the VI channel in the channel slot. VPSS is addressed by
// group and channel in the same way.
td_s32 sample_comm_vi_bind_vpss(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn) {
    return bind_pair(true, {OT_ID_VI, vi_pipe, vi_chn}, {OT_ID_VPSS, vpss_grp, vpss_chn}, "VI-VPSS", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vi_un_bind_vpss(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn) {
    return bind_pair(false, {OT_ID_VI, vi_pipe, vi_chn}, {OT_ID_VPSS, vpss_grp, vpss_chn}, "VI-VPSS", __FUNCTION__, __LINE__);
}

// VENC has no device level here: its end is always device 0, with the encoder channel in the
// channel slot. Every VENC end in this file is built the same way.
td_s32 sample_comm_vi_bind_venc(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_venc_chn venc_chn) {
    return bind_pair(true, {OT_ID_VI, vi_pipe, vi_chn}, {OT_ID_VENC, 0, venc_chn}, "VI-VENC", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vi_un_bind_venc(ot_vi_pipe vi_pipe, ot_vi_chn vi_chn, ot_venc_chn venc_chn) {
    return bind_pair(false, {OT_ID_VI, vi_pipe, vi_chn}, {OT_ID_VENC, 0, venc_chn}, "VI-VENC", __FUNCTION__, __LINE__);
}

// The AVS group fills the device slot and the AVS channel the channel slot. The encoder end is
// device 0, as in the VI-VENC pair.
td_s32 sample_comm_avs_bind_venc(ot_avs_grp avs_grp, ot_avs_chn avs_chn, ot_venc_chn venc_chn) {
    return bind_pair(true, {OT_ID_AVS, avs_grp, avs_chn}, {OT_ID_VENC, 0, venc_chn}, "AVS-VENC", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_avs_un_bind_venc(ot_avs_grp avs_grp, ot_avs_chn avs_chn, ot_venc_chn venc_chn) {
    return bind_pair(false, {OT_ID_AVS, avs_grp, avs_chn}, {OT_ID_VENC, 0, venc_chn}, "AVS-VENC", __FUNCTION__, __LINE__);
}

// The AVS output channel goes to one VO channel on the given layer. The layer fills the device
// slot on the VO side.
td_s32 sample_comm_avs_bind_vo(ot_avs_grp avs_grp, ot_avs_chn avs_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn) {
    return bind_pair(true, {OT_ID_AVS, avs_grp, avs_chn}, {OT_ID_VO, vo_layer, vo_chn}, "AVS-VO", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_avs_un_bind_vo(ot_avs_grp avs_grp, ot_avs_chn avs_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn) {
    return bind_pair(false, {OT_ID_AVS, avs_grp, avs_chn}, {OT_ID_VO, vo_layer, vo_chn}, "AVS-VO", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vpss_bind_vo(ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn) {
    return bind_pair(true, {OT_ID_VPSS, vpss_grp, vpss_chn}, {OT_ID_VO, vo_layer, vo_chn}, "VPSS-VO", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vpss_un_bind_vo(ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn) {
    return bind_pair(false, {OT_ID_VPSS, vpss_grp, vpss_chn}, {OT_ID_VO, vo_layer, vo_chn}, "VPSS-VO", __FUNCTION__, __LINE__);
}

// On the AVS side the pipe number takes the channel slot. So this links one VPSS channel to one
// input pipe of the AVS group rather than to an AVS output channel.
td_s32 sample_comm_vpss_bind_avs(ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn, ot_avs_grp avs_grp, ot_avs_pipe avs_pipe) {
    return bind_pair(true, {OT_ID_VPSS, vpss_grp, vpss_chn}, {OT_ID_AVS, avs_grp, avs_pipe}, "VPSS-AVS", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vpss_un_bind_avs(ot_vpss_grp vpss_grp, ot_vpss_chn vpss_chn, ot_avs_grp avs_grp, ot_avs_pipe avs_pipe) {
    return bind_pair(false, {OT_ID_VPSS, vpss_grp, vpss_chn}, {OT_ID_AVS, avs_grp, avs_pipe}, "VPSS-AVS", __FUNCTION__, __LINE__);
}

// Both ends are VPSS, chained from a source group's channel into a destination group's channel.
// Nothing here compares the two addresses.
td_s32 sample_comm_vpss_bind_vpss(ot_vpss_grp src_grp, ot_vpss_chn src_chn, ot_vpss_grp dst_grp, ot_vpss_chn dst_chn) {
    return bind_pair(true, {OT_ID_VPSS, src_grp, src_chn}, {OT_ID_VPSS, dst_grp, dst_chn}, "VPSS-VPSS", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vpss_un_bind_vpss(ot_vpss_grp src_grp, ot_vpss_chn src_chn, ot_vpss_grp dst_grp, ot_vpss_chn dst_chn) {
    return bind_pair(false, {OT_ID_VPSS, src_grp, src_chn}, {OT_ID_VPSS, dst_grp, dst_chn}, "VPSS-VPSS", __FUNCTION__, __LINE__);
}

// The decoder end is device 0 with the decoder channel. The VPSS end is fixed at channel 0 of the
// group, so callers choose only the group.
td_s32 sample_comm_vdec_bind_vpss(ot_vdec_chn vdec_chn, ot_vpss_grp vpss_grp) {
    return bind_pair(true, {OT_ID_VDEC, 0, vdec_chn}, {OT_ID_VPSS, vpss_grp, 0}, "VDEC-VPSS", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vdec_un_bind_vpss(ot_vdec_chn vdec_chn, ot_vpss_grp vpss_grp) {
    return bind_pair(false, {OT_ID_VDEC, 0, vdec_chn}, {OT_ID_VPSS, vpss_grp, 0}, "VDEC-VPSS", __FUNCTION__, __LINE__);
}

// VO is addressed by layer in the device slot. The decoder end again uses device 0.
td_s32 sample_comm_vdec_bind_vo(ot_vdec_chn vdec_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn) {
    return bind_pair(true, {OT_ID_VDEC, 0, vdec_chn}, {OT_ID_VO, vo_layer, vo_chn}, "VDEC-VO", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vdec_un_bind_vo(ot_vdec_chn vdec_chn, ot_vo_layer vo_layer, ot_vo_chn vo_chn) {
    return bind_pair(false, {OT_ID_VDEC, 0, vdec_chn}, {OT_ID_VO, vo_layer, vo_chn}, "VDEC-VO", __FUNCTION__, __LINE__);
}

// Both ends are VO addresses, layer then channel. The step name in a failure log is "VO-VO".
td_s32 sample_comm_vo_bind_vo(ot_vo_layer src_layer, ot_vo_chn src_chn, ot_vo_layer dst_layer, ot_vo_chn dst_chn) {
    return bind_pair(true, {OT_ID_VO, src_layer, src_chn}, {OT_ID_VO, dst_layer, dst_chn}, "VO-VO", __FUNCTION__, __LINE__);
}

td_s32 sample_comm_vo_un_bind_vo(ot_vo_layer src_layer, ot_vo_chn src_chn, ot_vo_layer dst_layer, ot_vo_chn dst_chn) {
    return bind_pair(false, {OT_ID_VO, src_layer, src_chn}, {OT_ID_VO, dst_layer, dst_chn}, "VO-VO", __FUNCTION__, __LINE__);
}
