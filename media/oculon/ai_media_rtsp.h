// What the RTSP server reads of the media graph: the streaming encoder's
// parameters and channel. The server's start reads the payload type and the
// stream switch, its source reads the channel and sizes its buffer from the
// picture size; nothing else of the graph is the server's business.
#pragma once

#include <cstdint>

#include "mpp/mpp_venc/mpp_venc.h"

// The media record's venc_param (written by the graph's start and by the
// codec switch and size change).
const rtsp_venc_param_t& ai_media_rtsp_venc_param(void);
// The streaming encoder channel: the destination channel of the record's
// venc_bind.
int32_t ai_media_rtsp_venc_chn(void);
