// Streaming encoder wrappers.
#pragma once

#include <cstdint>

// The streaming encoder's parameters.
struct rtsp_venc_param_t {
    int32_t frame_rate = 30;
    int32_t frame_rate_ctrl = 0;
    int32_t stats_time = 1;
    int32_t gop = 30;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pic_size = 6;  // 1920 x 1080
    int32_t profile = 0;
    int32_t codec_attr = 0;
    int32_t gop_mode = 0;  // normal P
    int32_t gop_words[3] = {2, 0, 0};
    int32_t payload_type = 265;  // 96 H.264, 265 H.265
    int32_t rc_mode = 0;         // constant bit rate
    int32_t bit_rate = 1536;     // kbit/s
    int32_t rtsp_stream_enable = 0;  // the RTSP server offers "video0" only when 1
};

// Creates and starts an encoder channel from the parameters.
int mpp_comm_venc_start(int32_t chn, const rtsp_venc_param_t& param);
