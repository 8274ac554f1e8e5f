// The streaming encoder's size change.
#pragma once

#include <cstdint>

// The request the AI command port passes when the camera's picture size
// changes: 6 bytes.
struct __attribute__((packed)) rtsp_venc_encode_param_t {
    uint8_t update;   // acted on only when 1
    uint8_t codec;    // 1 H.264, 2 H.265, anything else keeps the payload type
    uint16_t width;   // picks the picture size
    uint16_t height;  // carried, not used
};
static_assert(sizeof(rtsp_venc_encode_param_t) == 6);

// Picture-size index of the encoder for a camera width: 640 gives 640 x 512,
// 1280 gives 1280 x 720, any other width 1920 x 1080.
int ai_media_pic_size_for_width(uint16_t width);

// HDMI output off, the encoder channel re-made at the picture size of the
// width (and the codec when told one), scaler channel resized, bind again
// unless AI is on, HDMI output on again centred for the new size. Each step
// logs its failure and the change goes on. The RTSP server is not touched.
void ai_set_rtsp_venc_encode_param(rtsp_venc_encode_param_t request);
