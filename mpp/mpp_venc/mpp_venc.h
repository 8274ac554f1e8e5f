// Streaming encoder (VENC) wrappers: module parameters, the channel's
// creation and start from the streaming parameters, its frame rates.
#pragma once

#include <cstdint>

#include "ss_mpi_venc.h"

// Rate-control modes of rtsp_venc_param_t.
enum rtsp_venc_rc_mode_e : int32_t {
    RTSP_VENC_RC_CBR = 0,
    RTSP_VENC_RC_VBR = 1,
    RTSP_VENC_RC_AVBR = 2,
    RTSP_VENC_RC_CVBR = 3,
    RTSP_VENC_RC_QVBR = 4,
    RTSP_VENC_RC_QPMAP = 5,
    RTSP_VENC_RC_FIXQP = 6,
};

// GOP mode (0 normal P) and its three parameter words, as the SDK's GOP
// attributes hold them.
struct rtsp_venc_gop_attr_t {
    int32_t mode = 0;
    int32_t words[3] = {2, 0, 0};  // normal P: the I/P QP delta
};

// The streaming encoder's parameters.
struct rtsp_venc_param_t {
    int32_t frame_rate = 30;       // source and destination rate of the rate control
    int32_t frame_rate_ctrl = 0;   // 1: the channel's frame rates are set after each start
    int32_t stats_time = 1;        // seconds; written by each start
    int32_t gop = 30;
    int32_t width = 0;             // written by each start, from pic_size
    int32_t height = 0;
    int32_t pic_size = 6;          // picture-size index: 1920 x 1080
    int32_t profile = 0;
    int32_t codec_attr = 0;
    rtsp_venc_gop_attr_t gop_attr{};
    int32_t payload_type = 265;    // 96 H.264, 265 H.265
    int32_t rc_mode = RTSP_VENC_RC_CBR;
    int32_t bit_rate = 1536;       // kbit/s
    int32_t rtsp_stream_enable = 0;  // the RTSP server offers "video0" only when 1
};

// H.265 and H.264 module parameters: one stream buffer per frame, stream
// buffers sized by the channel. 0, or non-zero on failure.
int mpp_comm_config_venc(void);
// Creates and starts a channel from the parameters (and writes width,
// height and stats_time back into them). 0, -1, 0xa008800c for a payload
// type other than 96 and 265, or the status of a failed creation or
// re-encode step.
int mpp_comm_venc_start(int32_t chn, rtsp_venc_param_t& param);
// The channel's source and destination frame rate; 0 or the SDK status.
int mpp_comm_venc_frame_rate_ctl(int32_t chn, int32_t src_frame_rate, int32_t dst_frame_rate);
