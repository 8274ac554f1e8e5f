#include "media/oculon/ai_media_video.h"

static ai_media_video_info_t s_ai_media_video_info;

ai_media_video_info_t* get_ai_media_video_info(void) { return &s_ai_media_video_info; }
