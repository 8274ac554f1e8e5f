// Placeholder for the encoder stop of the media set-up layer, which is
// being built in mpp_common/sample_comm_venc; remove this file and include
// the layer's own header once it lands.
#pragma once

#include <cstdint>

int32_t sample_comm_venc_stop(int32_t venc_chn);
