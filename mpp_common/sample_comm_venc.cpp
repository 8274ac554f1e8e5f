// Media set-up layer: encoder rate-control defaults, GOP attributes,
// re-encode settings and the channel stop.
#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace {

// k x F / 30 (integer division): a bit rate given for 30 frames per second
// scaled to F.
td_u32 per_fps(td_u32 k, td_u32 frame_rate) { return k * frame_rate / 30; }

// Maximum bit rate of VBR and AVBR by picture size, kbit/s.
td_u32 vbr_max_bit_rate(ot_pic_size size, td_u32 f) {
    switch (size) {
        case PIC_360P: return per_fps(1024, f) + 1024;
        case PIC_D1_NTSC: return per_fps(1024, f);
        case PIC_720P: return per_fps(1024, f) + 2048;
        case PIC_2592X1944: return per_fps(3072, f) + 3072;
        case PIC_3840X2160: return per_fps(5120, f) + 5120;
        case PIC_4000X3000: return per_fps(5120, f) + 10240;
        case PIC_7680X4320: return per_fps(5120, f) + 20480;
        default: return per_fps(2048, f) + 2048;
    }
}

struct cvbr_rates {
    td_u32 max_bit_rate;
    td_u32 long_term_max;
    td_u32 long_term_min;
};

cvbr_rates cvbr_bit_rates(ot_pic_size size, td_u32 f) {
    switch (size) {
        case PIC_D1_NTSC: return {per_fps(512, f) + 1024, per_fps(512, f) + 1024, 256};
        case PIC_720P: return {per_fps(1024, f) + 1024, per_fps(1024, f) + 512, 512};
        case PIC_1080P: return {per_fps(2048, f) + 1024, per_fps(2048, f) + 1024, 1024};
        case PIC_640X512: return {per_fps(1024, f) + 3072, per_fps(1024, f) + 1536, 512};
        case PIC_2592X1944: return {per_fps(3072, f) + 4096, per_fps(3072, f) + 3072, 2048};
        case PIC_3840X2160: return {per_fps(5120, f) + 8192, per_fps(5120, f) + 5120, 3072};
        case PIC_4000X3000: return {per_fps(5120, f) + 12288, per_fps(5120, f) + 10240, 4096};
        case PIC_7680X4320: return {per_fps(5120, f) + 24576, per_fps(5120, f) + 15360, 5120};
        default: return {per_fps(2048, f) + 24576, per_fps(2048, f) + 15360, 5120};
    }
}

td_u32 qvbr_target_bit_rate(ot_pic_size size, td_u32 f) {
    switch (size) {
        case PIC_D1_NTSC: return per_fps(512, f) + 1024;
        case PIC_720P: return per_fps(1024, f) + 2048;
        case PIC_1080P: return per_fps(2048, f) + 2048;
        case PIC_2592X1944: return per_fps(3072, f) + 3072;
        case PIC_3840X2160: return per_fps(5120, f) + 5120;
        case PIC_4000X3000: return per_fps(5120, f) + 10240;
        case PIC_7680X4320: return per_fps(5120, f) + 20480;
        default: return per_fps(2048, f) + 15360;
    }
}

constexpr td_u32 kFixIQp = 25;
constexpr td_u32 kFixPQp = 30;
constexpr td_u32 kFixBQp = 32;

// Writes a rate-control mode and its words into the channel attributes.
template <class Rc>
td_s32 set_rc(ot_venc_chn_attr* chn_attr, ot_venc_rc_mode mode, Rc ot_venc_rc_attr::*member, const Rc& words) {
    if (chn_attr == nullptr) return TD_FAILURE;
    chn_attr->rc_attr.rc_mode = mode;
    chn_attr->rc_attr.*member = words;
    return TD_SUCCESS;
}

ot_venc_h264_vbr vbr_words(td_u32 gop, td_u32 stats_time, td_u32 frame_rate, ot_pic_size size) {
    return {gop, stats_time, frame_rate, frame_rate, vbr_max_bit_rate(size, frame_rate)};
}

ot_venc_h264_qvbr qvbr_words(td_u32 gop, td_u32 stats_time, td_u32 frame_rate, ot_pic_size size) {
    return {gop, stats_time, frame_rate, frame_rate, qvbr_target_bit_rate(size, frame_rate)};
}

ot_venc_h264_fixqp fixqp_words(td_u32 gop, td_u32 frame_rate) {
    return {gop, frame_rate, frame_rate, kFixIQp, kFixPQp, kFixBQp};
}

}  // namespace

td_s32 sample_comm_venc_h264_vbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                            td_u32 frame_rate, ot_pic_size size) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H264_VBR, &ot_venc_rc_attr::h264_vbr,
                  vbr_words(gop, stats_time, frame_rate, size));
}

td_s32 sample_comm_venc_h264_avbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H264_AVBR, &ot_venc_rc_attr::h264_avbr,
                  vbr_words(gop, stats_time, frame_rate, size));
}

td_s32 sample_comm_venc_h264_cvbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size) {
    cvbr_rates r = cvbr_bit_rates(size, frame_rate);
    return set_rc(
        chn_attr, OT_VENC_RC_MODE_H264_CVBR, &ot_venc_rc_attr::h264_cvbr,
        {gop, stats_time, frame_rate, frame_rate, r.max_bit_rate, stats_time, 1, r.long_term_max, r.long_term_min});
}

td_s32 sample_comm_venc_h264_qvbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H264_QVBR, &ot_venc_rc_attr::h264_qvbr,
                  qvbr_words(gop, stats_time, frame_rate, size));
}

td_s32 sample_comm_venc_h265_qvbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H265_QVBR, &ot_venc_rc_attr::h265_qvbr,
                  qvbr_words(gop, stats_time, frame_rate, size));
}

td_s32 sample_comm_venc_h264_qpmap_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate,
                                              td_u32 stats_time) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H264_QPMAP, &ot_venc_rc_attr::h264_qpmap,
                  {gop, stats_time, frame_rate, frame_rate});
}

td_s32 sample_comm_venc_h265_qpmap_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate,
                                              td_u32 stats_time) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H265_QPMAP, &ot_venc_rc_attr::h265_qpmap,
                  {gop, stats_time, frame_rate, frame_rate, 0});
}

td_s32 sample_comm_venc_h264_fixqp_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H264_FIXQP, &ot_venc_rc_attr::h264_fixqp, fixqp_words(gop, frame_rate));
}

td_s32 sample_comm_venc_h265_fixqp_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H265_FIXQP, &ot_venc_rc_attr::h265_fixqp, fixqp_words(gop, frame_rate));
}

td_s32 sample_comm_venc_set_gop_attr(ot_payload_type type, ot_venc_chn_attr* chn_attr,
                                     const ot_venc_gop_attr* gop_attr) {
    if (chn_attr == nullptr || gop_attr == nullptr) return TD_FAILURE;
    if (type == OT_PT_JPEG || type == OT_PT_MJPEG) {
        chn_attr->gop_attr.gop_mode = OT_VENC_GOP_MODE_NORMAL_P;
        chn_attr->gop_attr.normal_p.ip_qp_delta = 0;
        return TD_SUCCESS;
    }
    chn_attr->gop_attr = *gop_attr;
    if (type == OT_PT_H264 && gop_attr->gop_mode == OT_VENC_GOP_MODE_BIPRED_B &&
        chn_attr->venc_attr.profile == OT_VENC_H264_PROFILE_BASELINE) {
        chn_attr->venc_attr.profile = OT_VENC_H264_PROFILE_MAIN;
        SYS_LOGD("H.264 base profile not support BIPREDB, so change profile to main profile!");
    }
    return TD_SUCCESS;
}

td_s32 sample_comm_venc_close_reencode(ot_venc_chn venc_chn) {
    ot_venc_chn_attr chn_attr{};
    if (ss_mpi_venc_get_chn_attr(venc_chn, &chn_attr) != TD_SUCCESS) {
        SYS_LOGD("GetChnAttr failed!");
        return TD_FAILURE;
    }
    ot_venc_rc_param rc_param{};
    if (ss_mpi_venc_get_rc_param(venc_chn, &rc_param) != TD_SUCCESS) {
        SYS_LOGD("GetRcParam failed!");
        return TD_FAILURE;
    }
    switch (chn_attr.rc_attr.rc_mode) {
        case OT_VENC_RC_MODE_H264_CBR: {
            ot_venc_h264_cbr_param& p = rc_param.h264_cbr_param;
            p.max_i_qp = 48;
            p.min_i_qp = 12;
            p.max_qp = 48;
            p.min_qp = 12;
            p.max_reencode_times = 0;
            break;
        }
        case OT_VENC_RC_MODE_H265_CBR: {
            ot_venc_h265_cbr_param& p = rc_param.h265_cbr_param;
            p.max_i_qp = 51;
            p.min_i_qp = 20;
            p.max_qp = 51;
            p.min_qp = 32;
            p.max_reencode_times = 0;
            break;
        }
        case OT_VENC_RC_MODE_H264_VBR: rc_param.h264_vbr_param.max_reencode_times = 0; break;
        case OT_VENC_RC_MODE_H265_VBR: rc_param.h265_vbr_param.max_reencode_times = 0; break;
        default: return TD_SUCCESS;
    }
    if (ss_mpi_venc_set_rc_param(venc_chn, &rc_param) != TD_SUCCESS) {
        SYS_LOGD("SetRcParam failed!");
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}

td_s32 sample_comm_venc_stop(ot_venc_chn venc_chn) {
    td_s32 ret = ss_mpi_venc_stop_chn(venc_chn);
    if (ret != TD_SUCCESS) SYS_LOGD("ss_mpi_venc_stop_chn vechn[%d] failed with %#x!", venc_chn, ret);
    ret = ss_mpi_venc_destroy_chn(venc_chn);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_destroy_chn vechn[%d] failed with %#x!", venc_chn, ret);
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}
