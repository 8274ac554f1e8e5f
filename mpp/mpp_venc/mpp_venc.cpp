/*
 * Turns the streaming parameters into an encoder channel. mpp_comm_config_venc edits the H.265 and
 * H.264 module parameters. mpp_comm_venc_start derives the picture size, stream buffer and
 * statistics time, then fills the rate control through h264_rc or h265_rc by payload type. It then
 * copies the GOP words in with sdk_gop_attr, creates the channel, turns re-encoding off and starts
 * receiving. Frame rates are set last through mpp_comm_venc_frame_rate_ctl, and only when
 * frame_rate_ctrl is 1. Width, height and stats_time are written back into the caller's parameters
 * before the channel is created, so they change even when a later step fails.
 */
#include "mpp/mpp_venc/mpp_venc.h"

#include <cstring>

#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace {

// Second word of the H.264 codec attributes, after codec_attr; mpp_comm_venc_start writes it
// whatever the payload type.
constexpr td_u32 kCodecFrameBufRatio = 100;

// Reinterprets a signed parameter as the SDK's unsigned word; a negative value becomes a large one
// (-1 gives 0xFFFFFFFF).
td_u32 u(int32_t v) { return static_cast<td_u32>(v); }

// Rate control of an H.264 channel; -1 for an unknown mode.
int h264_rc(ot_venc_chn_attr& attr, const rtsp_venc_param_t& p, td_u32 stats) {
    // Only CBR is filled here, from gop, stats, frame_rate as both source and destination, and
    // bit_rate. Every other mode goes to a sample helper whose status is returned as is. VBR to
    // QVBR helpers get the picture-size index instead of bit_rate; QPMAP and FIXQP get neither.
    const auto size = static_cast<ot_pic_size>(p.pic_size);
    switch (p.rc_mode) {
        case RTSP_VENC_RC_CBR:
            attr.rc_attr.rc_mode = OT_VENC_RC_MODE_H264_CBR;
            attr.rc_attr.h264_cbr = {u(p.gop), stats, u(p.frame_rate), u(p.frame_rate), u(p.bit_rate)};
            return 0;
        case RTSP_VENC_RC_VBR: return sample_comm_venc_h264_vbr_param_init(&attr, u(p.gop), stats, u(p.frame_rate), size);
        case RTSP_VENC_RC_AVBR:
            return sample_comm_venc_h264_avbr_param_init(&attr, u(p.gop), stats, u(p.frame_rate), size);
        case RTSP_VENC_RC_CVBR:
            return sample_comm_venc_h264_cvbr_param_init(&attr, u(p.gop), stats, u(p.frame_rate), size);
        case RTSP_VENC_RC_QVBR:
            return sample_comm_venc_h264_qvbr_param_init(&attr, u(p.gop), stats, u(p.frame_rate), size);
        case RTSP_VENC_RC_QPMAP:
            return sample_comm_venc_h264_qpmap_param_init(&attr, u(p.gop), u(p.frame_rate), stats);
        case RTSP_VENC_RC_FIXQP: return sample_comm_venc_h264_fixqp_param_init(&attr, u(p.gop), u(p.frame_rate));
        default: return -1;
    }
}

// Rate control of an H.265 channel; -1 for an unknown mode.
int h265_rc(ot_venc_chn_attr& attr, const rtsp_venc_param_t& p, td_u32 stats) {
    const auto size = static_cast<ot_pic_size>(p.pic_size);
    // The five CBR words are built once and reused: VBR, AVBR and CVBR take the same first five.
    // CVBR adds stats, 1, the bit rate and half of it, so bit_rate 1536 ends its words with 1536
    // and 768. Only QVBR, QPMAP and FIXQP go to sample helpers here.
    const ot_venc_h265_cbr words{u(p.gop), stats, u(p.frame_rate), u(p.frame_rate), u(p.bit_rate)};
    switch (p.rc_mode) {
        case RTSP_VENC_RC_CBR:
            attr.rc_attr.rc_mode = OT_VENC_RC_MODE_H265_CBR;
            attr.rc_attr.h265_cbr = words;
            return 0;
        case RTSP_VENC_RC_VBR:
            attr.rc_attr.rc_mode = OT_VENC_RC_MODE_H265_VBR;
            attr.rc_attr.h265_vbr = {words.gop, words.stats_time, words.src_frame_rate, words.dst_frame_rate,
                                     words.bit_rate};
            return 0;
        case RTSP_VENC_RC_AVBR:
            attr.rc_attr.rc_mode = OT_VENC_RC_MODE_H265_AVBR;
            attr.rc_attr.h265_avbr = {words.gop, words.stats_time, words.src_frame_rate, words.dst_frame_rate,
                                      words.bit_rate};
            return 0;
        case RTSP_VENC_RC_CVBR:
            attr.rc_attr.rc_mode = OT_VENC_RC_MODE_H265_CVBR;
            attr.rc_attr.h265_cvbr = {words.gop, words.stats_time, words.src_frame_rate, words.dst_frame_rate,
                                      words.bit_rate, stats, 1, u(p.bit_rate), u(p.bit_rate / 2)};
            return 0;
        case RTSP_VENC_RC_QVBR:
            return sample_comm_venc_h265_qvbr_param_init(&attr, u(p.gop), stats, u(p.frame_rate), size);
        case RTSP_VENC_RC_QPMAP:
            return sample_comm_venc_h265_qpmap_param_init(&attr, u(p.gop), u(p.frame_rate), stats);
        case RTSP_VENC_RC_FIXQP: return sample_comm_venc_h265_fixqp_param_init(&attr, u(p.gop), u(p.frame_rate));
        default: return -1;
    }
}

// Copies the caller's three GOP words into the start of the SDK's GOP union byte for byte;
// gop_mode decides which member the SDK reads them as. The static_assert stops the build if the
// sizes ever differ.
ot_venc_gop_attr sdk_gop_attr(const rtsp_venc_gop_attr_t& g) {
    ot_venc_gop_attr out{};
    out.gop_mode = static_cast<ot_venc_gop_mode>(g.mode);
    // Every GOP mode keeps its parameter words at the start of the union, in
    // the order the parameters list them.
    static_assert(sizeof(out.dual_p) == sizeof(g.words));
    std::memcpy(&out.dual_p, g.words, sizeof(g.words));
    return out;
}

}  // namespace

// Reads, edits and writes back the module parameters, H.265 first. Any failure returns at once, so
// when the H.264 step fails the H.265 change stays applied.
int mpp_comm_config_venc(void) {
    for (ot_venc_mod_type type : {OT_VENC_MOD_H265, OT_VENC_MOD_H264}) {
        ot_venc_mod_param mod{};
        mod.mod_type = type;
        td_s32 ret = ss_mpi_venc_get_mod_param(&mod);
        if (ret != TD_SUCCESS) {
            SYS_LOGD("ss_mpi_venc_get_mod_param failed! 0x%08x", ret);
            return ret;
        }
        // The codec records share one layout: first and third words.
        ot_venc_codec_mod_param& words = type == OT_VENC_MOD_H265 ? mod.h265_mod_param : mod.h264_mod_param;
        words.one_stream_buf = 1;
        words.mini_buf_mode = 0;
        ret = ss_mpi_venc_set_mod_param(&mod);
        if (ret != TD_SUCCESS) {
            SYS_LOGD("ss_mpi_venc_set_mod_param failed! 0x%08x", ret);
            return ret;
        }
    }
    return 0;
}

int mpp_comm_venc_start(int32_t chn, rtsp_venc_param_t& p) {
    ot_size size{};
    if (sample_comm_sys_get_pic_size(static_cast<ot_pic_size>(p.pic_size), &size) != TD_SUCCESS) {
        SYS_LOGD("get picture size failed!");
        return -1;
    }
    p.width = static_cast<int32_t>(size.width);
    p.height = static_cast<int32_t>(size.height);

    ot_venc_chn_attr attr{};
    ot_venc_attr& va = attr.venc_attr;
    va.type = static_cast<ot_payload_type>(p.payload_type);
    va.max_pic_width = size.width;
    va.max_pic_height = size.height;
    // Stream buffer of three quarters of the pixel count, rounded up to a multiple of 64: 1920 x
    // 1080 gives 1555200, which is already a multiple of 64.
    va.buf_size = (size.width * size.height * 3 / 4 + 63) / 64 * 64;
    va.profile = u(p.profile);
    va.is_by_frame = TD_TRUE;
    va.pic_width = size.width;
    va.pic_height = size.height;
    va.h264_attr = {u(p.codec_attr), kCodecFrameBufRatio};

    // Statistics time is the first GOP word divided by gop, and only in smart-P mode with a
    // non-zero gop (words[0] 90 and gop 30 give 3); otherwise it is 1. The zero test keeps the
    // division defined.
    const td_u32 stats = p.gop_attr.mode == OT_VENC_GOP_MODE_SMART_P && p.gop != 0 ? u(p.gop_attr.words[0] / p.gop) : 1;
    p.stats_time = static_cast<int32_t>(stats);

    // An unsupported payload returns OT_ERR_VENC_NOT_SUPPORT before any channel exists; an unknown
    // rc_mode and a failing helper both become -1.
    int rc = 0;
    if (p.payload_type == OT_PT_H264) {
        rc = h264_rc(attr, p, stats);
    } else if (p.payload_type == OT_PT_H265) {
        rc = h265_rc(attr, p, stats);
    } else {
        SYS_LOGD("can't support this type (%d) in this version!", p.payload_type);
        return OT_ERR_VENC_NOT_SUPPORT;
    }
    if (rc != 0) {
        SYS_LOGD("%s,%d,rc_mode(%d) not support", __FUNCTION__, __LINE__, p.rc_mode);
        return -1;
    }

    // GOP attributes are applied after the rate control, through a sample helper that is given the
    // payload type.
    const ot_venc_gop_attr gop = sdk_gop_attr(p.gop_attr);
    sample_comm_venc_set_gop_attr(va.type, &attr, &gop);

    td_s32 ret = ss_mpi_venc_create_chn(chn, &attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_create_chn [%d] failed with %#x! ===", chn, ret);
        return ret;
    }
    // Re-encoding is turned off right after creation; if that fails, the channel just created is
    // destroyed before its status is returned.
    ret = sample_comm_venc_close_reencode(chn);
    if (ret != TD_SUCCESS) {
        ss_mpi_venc_destroy_chn(chn);
        return ret;
    }
    const ot_venc_start_param start{-1};
    ret = ss_mpi_venc_start_recv_pic(chn, &start);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_start_recv_pic failed with%#x! ", ret);
        return -1;
    }
    // With frame_rate_ctrl 1 the source rate is set three below the destination: frame_rate 30
    // gives 27 in and 30 out. A failure here returns -1 while the channel is already receiving.
    if (p.frame_rate_ctrl == 1) {
        ret = mpp_comm_venc_frame_rate_ctl(chn, p.frame_rate - 3, p.frame_rate);
        if (ret != TD_SUCCESS) {
            SYS_LOGD("mpp_comm_venc_frame_rate_ctl failed! 0x%08x", ret);
            return -1;
        }
    }
    return 0;
}

// Reads the channel parameters first, so only the two frame rates change and every other field
// goes back as the SDK reported it.
int mpp_comm_venc_frame_rate_ctl(int32_t chn, int32_t src_frame_rate, int32_t dst_frame_rate) {
    ot_venc_chn_param param{};
    td_s32 ret = ss_mpi_venc_get_chn_param(chn, &param);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_get_chn_param failed! 0x%08x", ret);
        return ret;
    }
    param.frame_rate = {src_frame_rate, dst_frame_rate};
    ret = ss_mpi_venc_set_chn_param(chn, &param);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_venc_set_chn_param failed! 0x%08x", ret);
        return ret;
    }
    return 0;
}
