/*
 * Gives the RTSP server read-only access to the streaming encoder's parameters and channel in the
 * shared media record.
 */
#include "media/oculon/ai_media_rtsp.h"

#include "media/oculon/ai_media_video.h"

const rtsp_venc_param_t& ai_media_rtsp_venc_param(void) { return get_ai_media_video_info()->venc_param; }

int32_t ai_media_rtsp_venc_chn(void) { return get_ai_media_video_info()->venc_bind.dst.chn_id; }
