// Media set-up layer: encoder rate-control defaults, GOP attributes,
// re-encode settings and the channel stop.
#include <poll.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace {

// k x F / 30 (integer division): a bit rate given for 30 frames per second
// scaled to F.
td_u32 per_fps(td_u32 k, td_u32 frame_rate) { return k * frame_rate / 30; }

// Maximum bit rate of VBR and AVBR by picture size, kbit/s.
td_u32 vbr_max_bit_rate(ot_pic_size size, td_u32 f) {
    // Picks the VBR/AVBR maximum from a per-size rate quoted for 30 fps, scaled by per_fps, plus a
    // fixed sum. Division truncates before the addition: PIC_720P at 25 fps gives 1024 x 25 / 30 =
    // 853, then 853 + 2048 = 2901 kbit/s. At 30 fps the scaled part equals its constant, so the
    // default case gives 2048 + 2048 = 4096.
    switch (size) {
        case PIC_360P: return per_fps(1024, f) + 1024;
        case PIC_D1_NTSC: return per_fps(1024, f);
        case PIC_720P: return per_fps(1024, f) + 2048;
        case PIC_2592X1944: return per_fps(3072, f) + 3072;
        case PIC_3840X2160: return per_fps(5120, f) + 5120;
        case PIC_4000X3000: return per_fps(5120, f) + 10240;
        case PIC_7680X4320: return per_fps(5120, f) + 20480;
        // Every size without its own case lands here, PIC_1080P among them, since this switch has
        // no case for it.
        default: return per_fps(2048, f) + 2048;
    }
}

// The three bit rates of a CVBR channel, kbit/s, in the order they are placed into the CVBR words.
struct cvbr_rates {
    td_u32 max_bit_rate;
    td_u32 long_term_max;
    td_u32 long_term_min;
};

// The first two rates scale with the frame rate through per_fps. The third is a fixed value per
// size. PIC_1080P at 15 fps gives {1024 + 1024, 1024 + 1024, 1024} = {2048, 2048, 1024}.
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

// The QVBR target rate, built like vbr_max_bit_rate. Its default differs, and it has its own case
// for PIC_1080P but none for PIC_360P.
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

// Fixed QPs handed to both the H.264 and the H.265 FIXQP words by fixqp_words, for I, P and B
// frames.
constexpr td_u32 kFixIQp = 25;
constexpr td_u32 kFixPQp = 30;
constexpr td_u32 kFixBQp = 32;

// Writes a rate-control mode and its words into the channel attributes.
template <class Rc>
td_s32 set_rc(ot_venc_chn_attr* chn_attr, ot_venc_rc_mode mode, Rc ot_venc_rc_attr::*member, const Rc& words) {
    // A null attribute block is the only failure. Every param_init wrapper returns this result
    // unchanged.
    if (chn_attr == nullptr) return TD_FAILURE;
    chn_attr->rc_attr.rc_mode = mode;
    // The member pointer selects which rate-control struct inside rc_attr receives the words. Rc
    // is deduced from that pointer alone, which lets callers pass a braced list for the words.
    chn_attr->rc_attr.*member = words;
    return TD_SUCCESS;
}

// The aggregate is positional: gop, stats_time, the frame rate twice (source and destination),
// then the size-derived maximum. Reordering the struct's members would silently shift these
// values.
ot_venc_h264_vbr vbr_words(td_u32 gop, td_u32 stats_time, td_u32 frame_rate, ot_pic_size size) {
    return {gop, stats_time, frame_rate, frame_rate, vbr_max_bit_rate(size, frame_rate)};
}

ot_venc_h264_qvbr qvbr_words(td_u32 gop, td_u32 stats_time, td_u32 frame_rate, ot_pic_size size) {
    return {gop, stats_time, frame_rate, frame_rate, qvbr_target_bit_rate(size, frame_rate)};
}

// Neither the picture size nor stats_time enters the FIXQP words. They hold only gop, the frame
// rate twice and the three fixed QPs.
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
    // Nine positional values. stats_time appears twice and 1 is passed as a constant, so they must
    // follow the member order of the CVBR struct exactly.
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

// Unlike the other wrappers, frame_rate comes before stats_time here. Callers such as h264_rc must
// pass the arguments in this order.
td_s32 sample_comm_venc_h264_qpmap_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate,
                                              td_u32 stats_time) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H264_QPMAP, &ot_venc_rc_attr::h264_qpmap,
                  {gop, stats_time, frame_rate, frame_rate});
}

td_s32 sample_comm_venc_h265_qpmap_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 frame_rate,
                                              td_u32 stats_time) {
    // The H.265 QPMAP words carry a fifth value, set to 0, that the H.264 ones lack.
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
    // For JPEG and MJPEG the contents of gop_attr are ignored. Only the mode and the IP QP delta
    // are written, and the rest of the channel's GOP fields keep what they held.
    if (type == OT_PT_JPEG || type == OT_PT_MJPEG) {
        chn_attr->gop_attr.gop_mode = OT_VENC_GOP_MODE_NORMAL_P;
        chn_attr->gop_attr.normal_p.ip_qp_delta = 0;
        return TD_SUCCESS;
    }
    // Other payloads take the caller's GOP attributes whole, overwriting the channel's.
    chn_attr->gop_attr = *gop_attr;
    // For H.264, a BIPRED_B GOP is kept and a baseline profile is raised to main, so the channel's
    // profile may differ from what the caller set.
    if (type == OT_PT_H264 && gop_attr->gop_mode == OT_VENC_GOP_MODE_BIPRED_B &&
        chn_attr->venc_attr.profile == OT_VENC_H264_PROFILE_BASELINE) {
        chn_attr->venc_attr.profile = OT_VENC_H264_PROFILE_MAIN;
        SYS_LOGD("H.264 base profile not support BIPREDB, so change profile to main profile!");
    }
    return TD_SUCCESS;
}

td_s32 sample_comm_venc_close_reencode(ot_venc_chn venc_chn) {
    // Reads the attributes only to learn the rate-control mode. That mode decides which member of
    // rc_param is edited below.
    ot_venc_chn_attr chn_attr{};
    if (ss_mpi_venc_get_chn_attr(venc_chn, &chn_attr) != TD_SUCCESS) {
        SYS_LOGD("GetChnAttr failed!");
        return TD_FAILURE;
    }
    // Read first so that the rewrite of rc_param changes only the fields set below and leaves the
    // channel's other parameters as they were.
    ot_venc_rc_param rc_param{};
    if (ss_mpi_venc_get_rc_param(venc_chn, &rc_param) != TD_SUCCESS) {
        SYS_LOGD("GetRcParam failed!");
        return TD_FAILURE;
    }
    switch (chn_attr.rc_attr.rc_mode) {
        case OT_VENC_RC_MODE_H264_CBR: {
            ot_venc_h264_cbr_param& p = rc_param.h264_cbr_param;
            // These QP bounds overwrite whatever the channel had. Setting max_reencode_times to 0
            // is the step this function exists for.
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
        // For VBR, only the re-encode count changes; the QP bounds stay as read.
        case OT_VENC_RC_MODE_H264_VBR: rc_param.h264_vbr_param.max_reencode_times = 0; break;
        case OT_VENC_RC_MODE_H265_VBR: rc_param.h265_vbr_param.max_reencode_times = 0; break;
        // Any other rate-control mode leaves the parameters untouched and counts as success,
        // without calling set_rc_param.
        default: return TD_SUCCESS;
    }
    // Only one of the four edited modes reaches this write-back.
    if (ss_mpi_venc_set_rc_param(venc_chn, &rc_param) != TD_SUCCESS) {
        SYS_LOGD("SetRcParam failed!");
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}

td_s32 sample_comm_venc_stop(ot_venc_chn venc_chn) {
    td_s32 ret = ss_mpi_venc_stop_chn(venc_chn);
    if (ret != TD_SUCCESS) SYS_LOGD("ss_mpi_venc_stop_chn vechn[%d] failed with %#x!", venc_chn, ret);
    // Destroy is attempted even when stop failed. Only a failed destroy makes the result
    // TD_FAILURE.
    ret = ss_mpi_venc_destroy_chn(venc_chn);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_destroy_chn vechn[%d] failed with %#x!", venc_chn, ret);
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}

// ---------------------------------------------------------------------------
// The layer's own encoder channels.

namespace {

// CBR bit rate by picture size, kbit/s.
td_u32 cbr_bit_rate(ot_pic_size size) {
    // CBR rates do not scale with the frame rate, unlike the VBR family. PIC_720P is 1024 kbit/s
    // at any fps, and PIC_1080P falls to the default of 1536.
    switch (size) {
        case PIC_360P:
        case PIC_D1_NTSC: return 768;
        case PIC_720P: return 1024;
        case PIC_2592X1944: return 3072;
        case PIC_3840X2160:
        case PIC_4000X3000: return 5120;
        case PIC_7680X4320: return 10240;
        default: return 1536;
    }
}

constexpr td_u32 kJpegQfactor = 90;
constexpr td_u32 kMjpegFixQfactor = 90;

// Rate control of an H.264 channel by mode.
td_s32 h264_rc(const sample_comm_venc_chn_param& p, ot_venc_chn_attr* a) {
    // Dispatches on the layer's rate-control enum. Every mode passes the same fields of p, apart
    // from FIXQP, which needs no size or stats_time.
    switch (p.rc_mode) {
        case SAMPLE_RC_CBR: return sample_comm_venc_h264_cbr_param_init(a, p.gop, p.stats_time, p.frame_rate, p.size);
        case SAMPLE_RC_VBR: return sample_comm_venc_h264_vbr_param_init(a, p.gop, p.stats_time, p.frame_rate, p.size);
        case SAMPLE_RC_AVBR:
            return sample_comm_venc_h264_avbr_param_init(a, p.gop, p.stats_time, p.frame_rate, p.size);
        case SAMPLE_RC_CVBR:
            return sample_comm_venc_h264_cvbr_param_init(a, p.gop, p.stats_time, p.frame_rate, p.size);
        case SAMPLE_RC_QVBR:
            return sample_comm_venc_h264_qvbr_param_init(a, p.gop, p.stats_time, p.frame_rate, p.size);
        // The QPMAP wrapper takes frame_rate before stats_time, hence the swapped argument order
        // on this line only.
        case SAMPLE_RC_QPMAP: return sample_comm_venc_h264_qpmap_param_init(a, p.gop, p.frame_rate, p.stats_time);
        case SAMPLE_RC_FIXQP: return sample_comm_venc_h264_fixqp_param_init(a, p.gop, p.frame_rate);
        default: SYS_LOGD("%s,%d,rc_mode(%d) not support", __FUNCTION__, __LINE__, p.rc_mode); return TD_FAILURE;
    }
}

// Rate control of an MJPEG channel: CBR, VBR (also for AVBR) or FIXQP.
td_s32 mjpeg_rc(const sample_comm_venc_chn_param& p, td_u32 bit_rate, ot_venc_chn_attr* a) {
    // AVBR is mapped to VBR. QVBR, CVBR and QPMAP fall to the default and fail.
    sample_rc mode = p.rc_mode;
    if (mode == SAMPLE_RC_AVBR) {
        SYS_LOGD("mjpege not support AVBR, so change rcmode to VBR!");
        mode = SAMPLE_RC_VBR;
    }
    switch (mode) {
        case SAMPLE_RC_CBR:
            a->rc_attr.rc_mode = OT_VENC_RC_MODE_MJPEG_CBR;
            // The CBR rate comes from the caller; channel_param_init passes cbr_bit_rate of the
            // picture size.
            a->rc_attr.mjpeg_cbr = {p.stats_time, p.frame_rate, p.frame_rate, bit_rate};
            return TD_SUCCESS;
        case SAMPLE_RC_VBR:
            a->rc_attr.rc_mode = OT_VENC_RC_MODE_MJPEG_VBR;
            a->rc_attr.mjpeg_vbr = {p.stats_time, p.frame_rate, p.frame_rate, vbr_max_bit_rate(p.size, p.frame_rate)};
            return TD_SUCCESS;
        case SAMPLE_RC_FIXQP:
            a->rc_attr.rc_mode = OT_VENC_RC_MODE_MJPEG_FIXQP;
            a->rc_attr.mjpeg_fixqp = {p.frame_rate, p.frame_rate, kMjpegFixQfactor};
            return TD_SUCCESS;
        // The log shows the caller's mode, not the remapped one.
        default: SYS_LOGD("%s,%d,rc_mode(%d) not support", __FUNCTION__, __LINE__, p.rc_mode); return TD_FAILURE;
    }
}

// Rounds up to a multiple of 64 and then narrows to 32 bits: align64(100) = (100 + 63) / 64 x 64 =
// 128, and align64(128) stays 128.
td_u32 align64(td_u64 v) { return static_cast<td_u32>((v + 63) / 64 * 64); }

}  // namespace

td_s32 sample_comm_venc_h264_cbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                            td_u32 frame_rate, ot_pic_size size) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H264_CBR, &ot_venc_rc_attr::h264_cbr,
                  {gop, stats_time, frame_rate, frame_rate, cbr_bit_rate(size)});
}

td_s32 sample_comm_venc_h265_cbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                            td_u32 frame_rate, ot_pic_size size) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H265_CBR, &ot_venc_rc_attr::h265_cbr,
                  {gop, stats_time, frame_rate, frame_rate, cbr_bit_rate(size)});
}

td_s32 sample_comm_venc_h265_vbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                            td_u32 frame_rate, ot_pic_size size) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H265_VBR, &ot_venc_rc_attr::h265_vbr,
                  vbr_words(gop, stats_time, frame_rate, size));
}

td_s32 sample_comm_venc_h265_avbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size) {
    return set_rc(chn_attr, OT_VENC_RC_MODE_H265_AVBR, &ot_venc_rc_attr::h265_avbr,
                  vbr_words(gop, stats_time, frame_rate, size));
}

td_s32 sample_comm_venc_h265_cvbr_param_init(ot_venc_chn_attr* chn_attr, td_u32 gop, td_u32 stats_time,
                                             td_u32 frame_rate, ot_pic_size size) {
    cvbr_rates r = cvbr_bit_rates(size, frame_rate);
    return set_rc(
        chn_attr, OT_VENC_RC_MODE_H265_CVBR, &ot_venc_rc_attr::h265_cvbr,
        {gop, stats_time, frame_rate, frame_rate, r.max_bit_rate, stats_time, 1, r.long_term_max, r.long_term_min});
}

// Same dispatch as h264_rc but exposed, with the attribute block as the last argument.
td_s32 sample_comm_venc_h265_param_init(sample_rc rc_mode, td_u32 gop, td_u32 stats_time, td_u32 frame_rate,
                                        ot_pic_size size, ot_venc_chn_attr* chn_attr) {
    switch (rc_mode) {
        case SAMPLE_RC_CBR: return sample_comm_venc_h265_cbr_param_init(chn_attr, gop, stats_time, frame_rate, size);
        case SAMPLE_RC_VBR: return sample_comm_venc_h265_vbr_param_init(chn_attr, gop, stats_time, frame_rate, size);
        case SAMPLE_RC_AVBR: return sample_comm_venc_h265_avbr_param_init(chn_attr, gop, stats_time, frame_rate, size);
        case SAMPLE_RC_CVBR: return sample_comm_venc_h265_cvbr_param_init(chn_attr, gop, stats_time, frame_rate, size);
        case SAMPLE_RC_QVBR: return sample_comm_venc_h265_qvbr_param_init(chn_attr, gop, stats_time, frame_rate, size);
        case SAMPLE_RC_QPMAP: return sample_comm_venc_h265_qpmap_param_init(chn_attr, gop, frame_rate, stats_time);
        case SAMPLE_RC_FIXQP: return sample_comm_venc_h265_fixqp_param_init(chn_attr, gop, frame_rate);
        default: SYS_LOGD("%s,%d,rc_mode(%d) not support", __FUNCTION__, __LINE__, rc_mode); return TD_FAILURE;
    }
}

td_s32 sample_comm_venc_get_gop_attr(ot_venc_gop_mode gop_mode, ot_venc_gop_attr* gop_attr) {
    // The whole struct is zeroed before the mode's fields are set, so members of the other GOP
    // modes read as zero.
    if (gop_attr == nullptr) return TD_FAILURE;
    *gop_attr = ot_venc_gop_attr{};
    gop_attr->gop_mode = gop_mode;
    switch (gop_mode) {
        case OT_VENC_GOP_MODE_NORMAL_P: gop_attr->normal_p = {2}; break;
        case OT_VENC_GOP_MODE_DUAL_P: gop_attr->dual_p = {3, 2, 4}; break;
        case OT_VENC_GOP_MODE_SMART_P: gop_attr->smart_p = {90, 4, 2}; break;
        case OT_VENC_GOP_MODE_ADV_SMART_P: gop_attr->adv_smart_p = {90, 4, 2}; break;
        case OT_VENC_GOP_MODE_BIPRED_B: gop_attr->bipred_b = {2, -3, 3}; break;
        default: SYS_LOGD("not support the gop mode !"); return TD_FAILURE;
    }
    return TD_SUCCESS;
}

// Fills chn_attr from scratch in three steps: picture geometry and stream buffer, then the
// codec-specific rate control, then the GOP. The first failure stops it.
td_s32 sample_comm_venc_channel_param_init(const sample_comm_venc_chn_param* param, ot_venc_chn_attr* chn_attr) {
    if (param == nullptr || chn_attr == nullptr) {
        SYS_LOGD("func:%s,line:%d, NULL pointer", __FUNCTION__, __LINE__);
        return TD_FAILURE;
    }
    ot_size pic{};
    if (sample_comm_sys_get_pic_size(param->size, &pic) != TD_SUCCESS) {
        SYS_LOGD("get picture size failed!");
        return TD_FAILURE;
    }
    *chn_attr = ot_venc_chn_attr{};
    ot_venc_attr& v = chn_attr->venc_attr;
    v.type = param->type;
    v.max_pic_width = v.pic_width = pic.width;
    v.max_pic_height = v.pic_height = pic.height;
    v.profile = param->profile;
    v.is_by_frame = TD_TRUE;
    // The product is taken in 64 bits so that width x height x 3 cannot wrap before the buffer
    // size is derived.
    const td_u64 pixels = static_cast<td_u64>(pic.width) * pic.height;
    td_s32 ret = TD_FAILURE;
    switch (param->type) {
        case OT_PT_H264:
            // H.264 and H.265 buffers are three quarters of the pixel count. For 1920 x 1080 that
            // is 2073600 x 3 / 4 = 1555200, already a multiple of 64.
            v.buf_size = align64(pixels * 3 / 4);
            v.h264_attr = {param->is_rcn_ref_share_buf, 100};
            ret = h264_rc(*param, chn_attr);
            break;
        case OT_PT_H265:
            v.buf_size = align64(pixels * 3 / 4);
            v.h265_attr = {param->is_rcn_ref_share_buf, 100};
            ret = sample_comm_venc_h265_param_init(param->rc_mode, param->gop, param->stats_time, param->frame_rate,
                                                   param->size, chn_attr);
            break;
        case OT_PT_MJPEG:
            // JPEG and MJPEG get one and a half times the pixel count: 3110400 bytes for 1920 x
            // 1080.
            v.buf_size = align64(pixels * 3 / 2);
            ret = mjpeg_rc(*param, cbr_bit_rate(param->size), chn_attr);
            break;
        // JPEG sets no rate control, so rc_attr stays zeroed from the reset above.
        case OT_PT_JPEG:
            v.buf_size = align64(pixels * 3 / 2);
            v.jpeg_attr = {TD_FALSE, kJpegQfactor};
            ret = TD_SUCCESS;
            break;
        // An unknown payload returns the encoder's not-supported code rather than TD_FAILURE, and
        // skips the GOP step.
        default: SYS_LOGD("can't support this type (%d) in this version!", param->type); return OT_ERR_VENC_NOT_SUPPORT;
    }
    if (ret != TD_SUCCESS) return ret;
    // The GOP comes last because set_gop_attr may raise the H.264 profile that was copied from
    // param above.
    return sample_comm_venc_set_gop_attr(param->type, chn_attr, &param->gop_attr);
}

td_s32 sample_comm_venc_create(ot_venc_chn venc_chn, const sample_comm_venc_chn_param* param) {
    ot_venc_chn_attr chn_attr{};
    // Any attribute failure returns before a channel exists, so nothing needs undoing.
    td_s32 ret = sample_comm_venc_channel_param_init(param, &chn_attr);
    if (ret != TD_SUCCESS) return ret;
    ret = ss_mpi_venc_create_chn(venc_chn, &chn_attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_create_chn [%d] failed with %#x! ===", venc_chn, ret);
        return ret;
    }
    // Only H.264 and H.265 channels can carry the CBR or VBR modes that close_reencode edits.
    if (param->type == OT_PT_H264 || param->type == OT_PT_H265) {
        ret = sample_comm_venc_close_reencode(venc_chn);
        if (ret != TD_SUCCESS) {
            // The channel is destroyed again so that a failed create leaves no channel behind.
            ss_mpi_venc_destroy_chn(venc_chn);
            return ret;
        }
    }
    return TD_SUCCESS;
}

td_s32 sample_comm_venc_start(ot_venc_chn venc_chn, const sample_comm_venc_chn_param* param) {
    // The channel must exist before it is told to receive pictures, so create runs first.
    td_s32 ret = sample_comm_venc_create(venc_chn, param);
    if (ret != TD_SUCCESS) return ret;
    ot_venc_start_param start{-1};
    ret = ss_mpi_venc_start_recv_pic(venc_chn, &start);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_start_recv_pic failed with%#x! ", ret);
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}

td_s32 sample_comm_venc_mem_config(td_void) {
    // Visits every channel index from 0 to OT_VENC_MAX_CHN_NUM - 1. The first failure ends the
    // loop, and later indices are left unconfigured.
    for (ot_venc_chn chn = 0; chn < OT_VENC_MAX_CHN_NUM; ++chn) {
        ot_mpp_chn mpp_chn{OT_ID_VENC, 0, chn};
        if (ss_mpi_sys_set_mem_cfg(&mpp_chn, nullptr) != TD_SUCCESS) {
            SYS_LOGD("ss_mpi_sys_set_mem_cfg ERR!");
            return TD_FAILURE;
        }
    }
    return TD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Stream saving.

namespace {

constexpr td_u32 kMaxSaveChn = OT_VENC_MAX_CHN_NUM;
// Bounds how long after run is cleared the saving thread can keep going: one poll wait, plus the
// frames it is writing.
constexpr int kPollMs = 100;  // how long a wait lasts before the stop flag is read again

struct file_closer {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// The one stream saver: its thread, the stop flag and the channels it saves.
struct stream_saver {
    // Held across the whole of start and stop, so a start cannot interleave with a stop that is
    // still joining.
    std::mutex mu;  // start and stop
    std::thread thread;
    // Cleared by stop, and read by the saving thread before every poll.
    std::atomic<bool> run{false};
    std::vector<ot_venc_chn> chns;
};

// A single saver for the process. Being a function-local static, it is built on first use, and
// that construction is thread-safe in C++11 and later.
stream_saver& saver() {
    static stream_saver s;
    return s;
}

// Takes one ready frame of a channel and writes it; false when the file
// cannot be written (the saving of that channel ends).
bool save_one(ot_venc_chn chn, FILE* file) {
    // A failed query or fetch returns true, so the channel keeps being polled. Only a failed write
    // ends the saving of a channel.
    ot_venc_chn_status status{};
    td_s32 ret = ss_mpi_venc_query_status(chn, &status);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_query_status chn[%d] failed with %#x!", chn, ret);
        return true;
    }
    if (status.cur_packs == 0) return true;
    // One pack slot per pack the status reports, so get_stream has room for every pack of the
    // frame.
    std::vector<ot_venc_pack> packs(status.cur_packs);
    ot_venc_stream stream{packs.data(), status.cur_packs, 0};
    ret = ss_mpi_venc_get_stream(chn, &stream, 0);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_get_stream failed with %#x!", ret);
        return true;
    }
    bool ok = sample_comm_venc_save_stream(file, &stream) == TD_SUCCESS;
    if (!ok) SYS_LOGD("save stream failed!");
    // The stream is released whatever the write's outcome, so the encoder gets its buffer back
    // even when the file failed.
    ret = ss_mpi_venc_release_stream(chn, &stream);
    if (ret != TD_SUCCESS) SYS_LOGD("ss_mpi_venc_release_stream failed with %#x!", ret);
    return ok;
}

// Runs on the saver's thread with its own copy of the channel list. It sets up one output per
// channel, then polls their fds until run is cleared or no channel is left.
td_void sample_comm_venc_get_venc_stream_proc(const std::vector<ot_venc_chn>& chns) {
    prctl(PR_SET_NAME, "get_venc_stream");
    stream_saver& s = saver();
    // The fd keeps the channel's index in the poll list stable. Setting it to -1 marks the entry
    // for removal.
    struct saved {
        ot_venc_chn chn;
        int fd;
        file_ptr file;
    };
    std::vector<saved> outs;
    // Any set-up failure on any channel ends the thread before saving begins. Files opened so far
    // are closed by file_ptr on return.
    for (ot_venc_chn chn : chns) {
        ot_venc_chn_attr attr{};
        td_s32 ret = ss_mpi_venc_get_chn_attr(chn, &attr);
        if (ret != TD_SUCCESS) {
            SYS_LOGD("ss_mpi_venc_get_chn_attr chn[%d] failed with %#x!", chn, ret);
            return;
        }
        char postfix[10];
        if (sample_comm_venc_get_file_postfix(attr.venc_attr.type, postfix, sizeof(postfix)) != TD_SUCCESS) return;
        char name[64];
        // Written to the working directory: channel 1 encoding H.265 gives "stream_chn1.h265".
        std::snprintf(name, sizeof(name), "stream_chn%d%s", chn, postfix);
        file_ptr file(std::fopen(name, "wb"));
        if (!file) {
            SYS_LOGD("open file[%s] failed!", name);
            return;
        }
        td_s32 fd = ss_mpi_venc_get_fd(chn);
        if (fd < 0) {
            SYS_LOGD("ss_mpi_venc_get_fd failed with %#x!", fd);
            return;
        }
        outs.push_back({chn, fd, std::move(file)});
    }
    // The loop also ends once every channel's file has failed, even while run is still true.
    while (s.run.load() && !outs.empty()) {
        std::vector<pollfd> fds;
        // The pollfd list is rebuilt each pass because outs may have shrunk, and fds[i] must stay
        // aligned with outs[i].
        for (const auto& o : outs) fds.push_back({o.fd, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), kPollMs);
        if (n < 0) {
            // A signal-interrupted poll is retried. It does not count as a failure.
            if (errno == EINTR) continue;
            SYS_LOGD("select failed!");
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Failed channels are only marked inside this loop; removing them here would break the
            // index pairing of fds and outs.
            if ((fds[i].revents & POLLIN) != 0 && !save_one(outs[i].chn, outs[i].file.get())) outs[i].fd = -1;
        }
        // Requires C++20. Drops every channel marked -1 in one pass.
        std::erase_if(outs, [](const saved& o) { return o.fd < 0; });
    }
}

}  // namespace

// Copies the postfix including its terminator. A len that is too small fails without writing.
td_s32 sample_comm_venc_get_file_postfix(ot_payload_type payload, td_char* file_postfix, td_u32 len) {
    if (file_postfix == nullptr) return TD_FAILURE;
    const char* postfix = nullptr;
    switch (payload) {
        case OT_PT_H264: postfix = ".h264"; break;
        case OT_PT_H265: postfix = ".h265"; break;
        case OT_PT_JPEG: postfix = ".jpg"; break;
        case OT_PT_MJPEG: postfix = ".mjp"; break;
        default: SYS_LOGD("payload type err!"); return TD_FAILURE;
    }
    // The terminator needs a byte too: ".h264" is 5 characters, so len must be at least 6.
    if (std::strlen(postfix) >= len) return TD_FAILURE;
    std::memcpy(file_postfix, postfix, std::strlen(postfix) + 1);
    return TD_SUCCESS;
}

// Writes each pack's bytes from its offset to its length, in pack order, to the open file.
td_s32 sample_comm_venc_save_stream(FILE* fd, const ot_venc_stream* stream) {
    // A stream with no packs passes this check, writes nothing and only flushes.
    if (fd == nullptr || stream == nullptr || (stream->pack_cnt != 0 && stream->pack == nullptr)) return TD_FAILURE;
    for (td_u32 i = 0; i < stream->pack_cnt; ++i) {
        const ot_venc_pack& p = stream->pack[i];
        // An offset past the length is refused, because len - offset is unsigned and would wrap to
        // a huge count.
        if (p.offset > p.len) return TD_FAILURE;
        const std::size_t n = p.len - p.offset;
        if (std::fwrite(p.addr + p.offset, 1, n, fd) != n) return TD_FAILURE;
    }
    // The flush happens once per stream, so each saved frame reaches the file before the next
    // fetch.
    return std::fflush(fd) == 0 ? TD_SUCCESS : TD_FAILURE;
}

td_s32 sample_comm_venc_start_get_stream(const ot_venc_chn* venc_chn, td_u32 cnt) {
    // At most OT_VENC_MAX_CHN_NUM channels can be saved at once, and at least one.
    if (venc_chn == nullptr || cnt == 0 || cnt > kMaxSaveChn) {
        SYS_LOGD("input count invaild");
        return TD_FAILURE;
    }
    stream_saver& s = saver();
    std::lock_guard<std::mutex> lock(s.mu);
    // A thread that has ended on its own stays joinable until stop joins it. A new start therefore
    // always needs a stop first.
    if (s.thread.joinable()) {
        SYS_LOGD("get stream thread is running!");
        return TD_FAILURE;
    }
    s.chns.assign(venc_chn, venc_chn + cnt);
    // Set before the thread exists, so its loop does not find run false and exit at once.
    s.run = true;
    // std::thread copies the vector into the thread, so clearing s.chns in stop does not touch the
    // list the thread uses.
    s.thread = std::thread(sample_comm_venc_get_venc_stream_proc, s.chns);
    return TD_SUCCESS;
}

td_s32 sample_comm_venc_stop_get_stream(td_u32 chn_num) {
    (void)chn_num;  // the saver knows its channels
    stream_saver& s = saver();
    std::lock_guard<std::mutex> lock(s.mu);
    // Cleared before the join, so the thread leaves its loop within one poll wait and the join
    // returns.
    s.run = false;
    // Returns success even when no saver was started, so stop can be called more than once.
    if (s.thread.joinable()) s.thread.join();
    s.chns.clear();
    return TD_SUCCESS;
}
