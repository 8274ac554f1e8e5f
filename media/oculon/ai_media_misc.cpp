/*
 * Maps a camera width to the encoder's picture size, and re-makes the streaming encoder for a size
 * or codec change with HDMI output stopped around it.
 */
#include "media/oculon/ai_media_misc.h"

#include "log/log.h"
#include "media/oculon/ai_media_video.h"

int ai_media_pic_size_for_width(uint16_t width) {
    switch (width) {
        case 640: return PIC_640X512;
        case 1280: return PIC_720P;
        default: return PIC_1080P;
    }
}

void ai_set_rtsp_venc_encode_param(rtsp_venc_encode_param_t request) {
    if (request.update != 1) return;
    ai_media_video_info_t* m = get_ai_media_video_info();
    if (mpp_vo_stop() != 0) SYS_LOGE("mpp_vo_stop fail!");
    ai_media_video_rtsp_venc_stop();
    // An unknown codec leaves payload_type as it was, so only the picture size changes.
    if (request.codec == 1) {
        m->venc_param.payload_type = OT_PT_H264;
    } else if (request.codec == 2) {
        m->venc_param.payload_type = OT_PT_H265;
    }
    m->venc_param.pic_size = ai_media_pic_size_for_width(request.width);
    if (ai_media_video_rtsp_venc_start() != 0) SYS_LOGE("media_video_rtsp_venc_start!");
    if (mpp_vo_start() != 0) SYS_LOGE("mpp_vo_start fail!");
}
