/*
 * Passes each encoder-stop request, with its channel number, to placeholder_call and always
 * returns 0.
 */
#include "mpp_common/sample_comm_venc_stop_placeholder.h"

#include "media/oculon/placeholder_calls.h"

int32_t sample_comm_venc_stop(int32_t venc_chn) {
    placeholder_call("sample_comm_venc_stop(%d)", venc_chn);
    return 0;
}
