// The AI engine's frames: where they come from and go to. The media graph
// owns the scaler channel that feeds the streaming encoder and the bind
// between the two; it registers how to reach them when it starts
// (media/oculon/ai_media_frames.cpp), so the engine needs none of the
// graph's headers.
#pragma once

#include <cstdint>

#include "ss_mpi_types.h"

// What the media graph lends the AI engine.
struct ai_frame_port_t {
    // The next frame of the scaler channel that feeds the streaming
    // encoder, waiting up to timeout_ms; the SDK status.
    int32_t (*take)(ot_video_frame_info* frame, int32_t timeout_ms);
    // The frame to the streaming encoder (unless skip), then back to the
    // scaler; the two statuses or-ed.
    int32_t (*give)(const ot_video_frame_info* frame, int32_t timeout_ms, int skip);
    // Who feeds the streaming encoder, under the graph's bind lock so that
    // an encoder restart never sees the switch word and the bind disagree.
    // From the AI: the scaler channel is unbound, the channel settles, then
    // switched() runs (it sets the switch bits). From the scaler: switched()
    // runs (it clears them), the channel settles, then the bind is made.
    void (*feed_encoder)(bool from_ai, void (*switched)(void));
};

// The graph's side, registered at its start-up (the first registration
// stays); until then the engine takes no frame and the switch changes only
// the switch word.
void apt_register_frame_port(const ai_frame_port_t& port);

// With a switch bit set: the next frame of the AI's scaler channel (the one
// that feeds the streaming encoder), waiting up to timeout_ms; the SDK
// status. Without: -1, nothing taken.
int32_t apt_ai_input_frame(ot_video_frame_info* frame, uint32_t switch_bits, int32_t timeout_ms);
// With a switch bit set: the frame to the streaming encoder (unless skip)
// and back to the scaler; the two statuses or-ed. Without: 0, nothing done.
int32_t apt_ai_output_frame(const ot_video_frame_info* frame, uint32_t switch_bits, int32_t timeout_ms, int skip);
// The encoder's source moved with the switch (see feed_encoder).
void apt_feed_encoder(bool from_ai, void (*switched)(void));
