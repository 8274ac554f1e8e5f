// Decoder channel wrappers.
#pragma once

#include <cstdint>

// Switches a running decoder channel to another payload type (96 H.264,
// 265 H.265); 0 when the channel runs with it afterwards.
int mpp_vdec_set_payload_type(int32_t chn, int32_t payload_type);
