// Placeholder until the stream decode input lands: records the call only.
#include "mpp/mpp_vdec/mpp_vdec.h"

#include "media/oculon/placeholder_calls.h"

int mpp_vdec_set_payload_type(int32_t chn, int32_t payload_type) {
    placeholder_call("mpp_vdec_set_payload_type(%d,%d)", chn, payload_type);
    return 0;
}
