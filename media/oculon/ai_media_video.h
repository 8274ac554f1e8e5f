// The media record: how the other subsystems reach the media graph.
//
// Only the fields that the camera link's handlers read and write are here so
// far; the media graph completes the record with the rest.
#pragma once

#include <cstdint>

#include "mpp/mpp_sys/mpp_sys.h"
#include "mpp/mpp_venc/mpp_venc.h"

// The decoder channel's request; the payload type leads.
struct ai_media_vdec_attr_t {
    int32_t type = 265;  // 96 H.264, 265 H.265
};

struct ai_media_video_info_t {
    mpp_bind_t venc_bind{{7, 0, 0}, {8, 0, 0}};  // scaler group/channel that feed the encoder channel
    rtsp_venc_param_t venc_param{};
    int32_t vdec_chn = 0;                         // decoder channel the codec switch changes
    mpp_bind_t vdec_bind{{5, 0, 0}, {7, 0, 0}};  // decoder channel and the scaler it feeds
    uint32_t stream_queue_id = 0;                 // video stream queue of the decoder channel
    ai_media_vdec_attr_t vdec_attr{};
};

ai_media_video_info_t* get_ai_media_video_info(void);
