// Placeholder until the streaming encoder lands: records the call only.
#include "mpp/mpp_venc/mpp_venc.h"

#include "media/oculon/placeholder_calls.h"

int mpp_comm_venc_start(int32_t chn, const rtsp_venc_param_t& param) {
    placeholder_call("mpp_comm_venc_start(%d,%d)", chn, param.payload_type);
    return 0;
}
