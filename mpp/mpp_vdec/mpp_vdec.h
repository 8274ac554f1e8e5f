// Decoder (VDEC) wrappers: the decoder's requests and module pool, channel
// start and stop, one frame into a channel, and the payload switch.
#pragma once

#include <cstdint>

#include "mpp_common/sample_comm.h"

// Low delay on, each of the first min(count, arr_len) requests completed
// (send mode, decode mode, buffer counts), then the decoder's module pool.
// 0 or the failing status.
td_s32 sample_init_vdec_vb(sample_vdec_attr* attr, td_u32 count, td_u32 arr_len);
// Module parameters, channel, channel parameters, low delay, receiving.
// 0 or the failing SDK status; nothing is undone.
td_s32 mpp_vdec_start(ot_vdec_chn chn, const sample_vdec_attr* attr);
// Stop receiving, destroy; 0 or the failing SDK status.
td_s32 mpp_vdec_stop(ot_vdec_chn chn);
// One whole frame, stamped with the current time, 10 ms time-out; -1 when
// the decoder refuses it. Refusals are logged at most a few lines a second
// (log/log_pace.h); a line counts those held back before it.
int mpp_send_vdec_stream(ot_vdec_chn chn, const uint8_t* data, uint32_t length);
// The channel's payload type (96 H.264, 265 H.265), -1 when it cannot be read.
int32_t mpp_vdec_get_payload_type(ot_vdec_chn chn);
// The channel's stream buffer: the largest frame it takes, in bytes; 0 when
// it cannot be read.
uint32_t mpp_vdec_get_stream_buf_size(ot_vdec_chn chn);
// Switches a running decoder channel to another payload type (96 H.264, 265
// H.265); 0 when the channel runs with it afterwards, else the failing
// status. A failed switch starts receiving again with what the channel had.
int mpp_vdec_set_payload_type(int32_t chn, int32_t payload_type);
