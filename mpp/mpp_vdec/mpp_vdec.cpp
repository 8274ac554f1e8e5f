/*
 * Sets up, feeds and reconfigures video-decoder channels of the media SDK. sample_init_vdec_vb
 * fills the channel attributes and creates the module pools. mpp_vdec_start selects those pools as
 * the buffer source, then creates the channel, sets its parameters and starts reception;
 * mpp_vdec_stop stops reception and destroys the channel. mpp_send_vdec_stream pushes one whole
 * frame per call. mpp_vdec_set_payload_type switches a running channel's codec by stopping
 * reception, rewriting attributes and parameters, and starting again.
 */
#include "mpp/mpp_vdec/mpp_vdec.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "log/log.h"
#include "log/log_pace.h"
#include "ss_mpi_sys.h"

namespace {

// Frame buffers per channel: five for video, three for JPEG, with two display frames and two
// reference frames.
constexpr td_u32 kVideoFrameBufs = 5;
constexpr td_u32 kJpegFrameBufs = 3;
constexpr td_u32 kDisplayFrames = 2;
constexpr td_u32 kRefFrames = 2;
constexpr td_u32 kAlpha = 255;
constexpr td_s32 kSendTimeoutMs = 10;

bool video_payload(ot_payload_type t) { return t == OT_PT_H264 || t == OT_PT_H265 || t == OT_PT_MP4VIDEO; }

#define VDEC_MOD_FAIL(step, ret) SYS_LOGE("%s failed at %s: LINE: %d with %#x!", step, __FUNCTION__, __LINE__, ret)
#define VDEC_CHN_FAIL(step, chn, ret)                                                                       \
    do {                                                                                                    \
        SYS_LOGE("%s chn %d failed at %s: LINE: %d with %#x!", step, chn, __FUNCTION__, __LINE__, ret); \
        std::fflush(stdout);                                                                                \
    } while (0)

}  // namespace

td_s32 sample_init_vdec_vb(sample_vdec_attr* attr, td_u32 count, td_u32 arr_len) {
    // Low delay is switched on for the whole sample layer before the loop, and both the send-mode
    // test below and mpp_vdec_start read it back.
    sample_comm_vdec_set_lowdelay_en(TD_TRUE);
    if (attr != nullptr) {
        // Only the first min(count, arr_len) entries are filled; with a null attr the pools are
        // still created.
        const td_u32 n = std::min(count, arr_len);
        for (td_u32 i = 0; i < n; ++i) {
            sample_vdec_attr& a = attr[i];
            a.mode = sample_comm_vdec_get_lowdelay_en() == TD_TRUE ? OT_VDEC_SEND_MODE_COMPAT : OT_VDEC_SEND_MODE_FRAME;
            a.sample_vdec_video.dec_mode = OT_VIDEO_DEC_MODE_IP;
            a.sample_vdec_video.bit_width = OT_DATA_BIT_WIDTH_8;
            a.display_frame_num = kDisplayFrames;
            // JPEG gets three buffers and 4:2:0 output with alpha 255; every other type gets five
            // buffers and two reference frames.
            if (a.type == OT_PT_JPEG) {
                a.frame_buf_cnt = kJpegFrameBufs;
                a.sample_vdec_picture.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
                a.sample_vdec_picture.alpha = kAlpha;
            } else {
                a.frame_buf_cnt = kVideoFrameBufs;
                a.sample_vdec_video.ref_frame_num = kRefFrames;
            }
        }
    }
    // An SDK failure is returned as its own code, not as -1.
    const td_s32 ret = sample_comm_vdec_init_vb_pool(count, attr, arr_len);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("init mod common vb fail for %#x!", ret);
        return ret;
    }
    return TD_SUCCESS;
}

td_s32 mpp_vdec_start(ot_vdec_chn chn, const sample_vdec_attr* attr) {
    if (attr == nullptr) return TD_FAILURE;
    ot_vdec_mod_param mod{};
    td_s32 ret = ss_mpi_vdec_get_mod_param(&mod);
    if (ret != TD_SUCCESS) {
        VDEC_MOD_FAIL("vdec get mod param", ret);
        return ret;
    }
    mod.vb_src = OT_VB_SRC_MOD;  // buffers from the module pool set up at start-up
    ret = ss_mpi_vdec_set_mod_param(&mod);
    if (ret != TD_SUCCESS) {
        VDEC_MOD_FAIL("vdec set mod param", ret);
        return ret;
    }

    ot_vdec_chn_attr chn_attr{};
    sample_comm_vdec_config_attr(&chn_attr, attr);
    ret = ss_mpi_vdec_create_chn(chn, &chn_attr);
    if (ret != TD_SUCCESS) {
        VDEC_CHN_FAIL("vdec create chn", chn, ret);
        return ret;
    }

    ot_vdec_chn_param param{};
    ret = ss_mpi_vdec_get_chn_param(chn, &param);
    if (ret != TD_SUCCESS) {
        VDEC_CHN_FAIL("vdec get chn param", chn, ret);
        return ret;
    }
    // H.264, H.265 and MPEG-4 take video parameters; any other payload, such as JPEG, takes
    // picture parameters.
    if (video_payload(attr->type)) {
        const ot_video_dec_mode mode = attr->sample_vdec_video.dec_mode;
        param.video_param.dec_mode = mode;
        // Only IPB decoding outputs in display order; the other modes output in decode order.
        param.video_param.out_order = mode != OT_VIDEO_DEC_MODE_IPB ? OT_VIDEO_OUT_ORDER_DEC : OT_VIDEO_OUT_ORDER_DISPLAY;
        param.video_param.compress_mode = OT_COMPRESS_MODE_NONE;
        param.video_param.video_format = OT_VIDEO_FORMAT_LINEAR;
        param.video_param.low_delay_en = sample_comm_vdec_get_lowdelay_en();
    } else {
        param.pic_param.pixel_format = attr->sample_vdec_picture.pixel_format;
        param.pic_param.alpha = attr->sample_vdec_picture.alpha;
    }
    param.display_frame_num = attr->display_frame_num;
    ret = ss_mpi_vdec_set_chn_param(chn, &param);
    if (ret != TD_SUCCESS) {
        VDEC_CHN_FAIL("vdec set chn param", chn, ret);
        return ret;
    }

    // On failure its code is returned without a log line here.
    ret = sample_comm_config_ldy_attr(chn);
    if (ret != TD_SUCCESS) return ret;

    ret = ss_mpi_vdec_start_recv_stream(chn);
    if (ret != TD_SUCCESS) {
        VDEC_CHN_FAIL("vdec start recv stream", chn, ret);
        return ret;
    }
    return TD_SUCCESS;
}

td_s32 mpp_vdec_stop(ot_vdec_chn chn) {
    // Reception stops before the channel is destroyed; if stopping fails, the channel is left as
    // it is.
    td_s32 ret = ss_mpi_vdec_stop_recv_stream(chn);
    if (ret != TD_SUCCESS) {
        VDEC_CHN_FAIL("vdec stop recv stream", chn, ret);
        return ret;
    }
    ret = ss_mpi_vdec_destroy_chn(chn);
    if (ret != TD_SUCCESS) {
        VDEC_CHN_FAIL("vdec destroy chn", chn, ret);
        return ret;
    }
    return TD_SUCCESS;
}

int mpp_send_vdec_stream(ot_vdec_chn chn, const uint8_t* data, uint32_t length) {
    td_u64 pts = 0;
    // Each frame is stamped with the system's current PTS at the moment of sending.
    ss_mpi_sys_get_cur_pts(&pts);
    ot_vdec_stream stream{};
    // Each call hands over exactly one complete frame and never ends the stream.
    stream.end_of_frame = TD_TRUE;
    stream.end_of_stream = TD_FALSE;
    stream.need_display = TD_TRUE;
    stream.pts = pts;
    stream.len = length;
    stream.addr = const_cast<td_u8*>(data);
    // This waits at most 10 ms for the decoder to take the stream.
    const td_s32 ret = ss_mpi_vdec_send_stream(chn, &stream, kSendTimeoutMs);
    // Only a negative result counts as failure; any other value gives 0.
    if (ret < 0) {
        // A stream the decoder cannot take is refused frame after frame.
        static std::mutex pace_mutex;
        static log_pace_count pace;
        // The counter is shared by every channel and thread that calls here, so it is updated
        // under the lock.
        std::lock_guard<std::mutex> lock(pace_mutex);
        LOG_PACED(pace, SYS_LOGE, "ss_mpi_vdec_send_stream faild 0x%0x", ret);
        return -1;
    }
    return 0;
}

int32_t mpp_vdec_get_payload_type(ot_vdec_chn chn) {
    ot_vdec_chn_attr attr{};
    // Gives -1 when the attributes cannot be read, otherwise the SDK's payload enum as a number.
    if (ss_mpi_vdec_get_chn_attr(chn, &attr) != TD_SUCCESS) return -1;
    return static_cast<int32_t>(attr.type);
}

uint32_t mpp_vdec_get_stream_buf_size(ot_vdec_chn chn) {
    ot_vdec_chn_attr attr{};
    // A size of 0 also stands for failure.
    if (ss_mpi_vdec_get_chn_attr(chn, &attr) != TD_SUCCESS) return 0;
    return attr.stream_buf_size;
}

int mpp_vdec_set_payload_type(int32_t chn, int32_t payload_type) {
    const auto type = static_cast<ot_payload_type>(payload_type);
    ot_vdec_chn_attr attr{};
    td_s32 ret = ss_mpi_vdec_get_chn_attr(chn, &attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("get vdec chn attr failed! ret=0x%x", ret);
        return ret;
    }
    ot_vdec_chn_param param{};
    ret = ss_mpi_vdec_get_chn_param(chn, &param);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("ss_mpi_vdec_get_chn_param failed! ret=0x%x", ret);
        return ret;
    }
    // When attributes and parameters already carry the type, nothing is touched and the stream is
    // not interrupted.
    if (attr.type == type && param.type == type) return TD_SUCCESS;

    // Saved so that a failed parameter write can restore the old codec.
    const ot_vdec_chn_attr old_attr = attr;
    attr.type = type;
    param.type = type;
    // If stopping fails, nothing has changed yet and its code is returned.
    ret = ss_mpi_vdec_stop_recv_stream(chn);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("ss_mpi_vdec_stop_recv_stream failed! ret=0x%x", ret);
        return ret;
    }
    ret = ss_mpi_vdec_set_chn_attr(chn, &attr);
    if (ret != TD_SUCCESS) {
        SYS_LOGE("set vdec chn attr failed! ret=0x%x", ret);
    } else {
        ret = ss_mpi_vdec_set_chn_param(chn, &param);
        if (ret != TD_SUCCESS) {
            SYS_LOGE("ss_mpi_vdec_set_chn_param failed! ret=0x%x", ret);
            // Back to the old codec as a whole, so the channel decodes what
            // it decoded before.
            ss_mpi_vdec_set_chn_attr(chn, &old_attr);
        }
    }
    // Receiving again in every case: a failed switch must not leave the
    // decoder stopped, since the stream keeps coming.
    const td_s32 start = ss_mpi_vdec_start_recv_stream(chn);
    if (start != TD_SUCCESS) SYS_LOGE("ss_mpi_vdec_start_recv_stream failed! ret=0x%x", start);
    // The switch's failure code takes precedence, otherwise the restart's result is returned: a
    // failed attribute write returns its own code even when reception restarted.
    return ret != TD_SUCCESS ? ret : start;
}
