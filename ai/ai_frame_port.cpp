#include "ai/ai_frame_port.h"

#include <atomic>

#include "ai/ai.h"

namespace {

// Written once by the graph's start, before any AI worker or switch uses it.
std::atomic<const ai_frame_port_t*> s_port{nullptr};

bool switched_on(uint32_t switch_bits) { return (switch_bits & (AI_SWITCH_DETECT | AI_SWITCH_TRACK)) != 0; }

}  // namespace

void apt_register_frame_port(const ai_frame_port_t& port) {
    // The first registration stays (the graph may start again in tests; its
    // functions are the same).
    static const ai_frame_port_t kept = port;
    s_port = &kept;
}

int32_t apt_ai_input_frame(ot_video_frame_info* frame, uint32_t switch_bits, int32_t timeout_ms) {
    const ai_frame_port_t* port = s_port.load();
    if (!switched_on(switch_bits) || port == nullptr) return -1;
    return port->take(frame, timeout_ms);
}

int32_t apt_ai_output_frame(const ot_video_frame_info* frame, uint32_t switch_bits, int32_t timeout_ms, int skip) {
    const ai_frame_port_t* port = s_port.load();
    if (!switched_on(switch_bits) || port == nullptr) return 0;
    return port->give(frame, timeout_ms, skip);
}

void apt_feed_encoder(bool from_ai, void (*switched)(void)) {
    const ai_frame_port_t* port = s_port.load();
    if (port == nullptr) {
        switched();
        return;
    }
    port->feed_encoder(from_ai, switched);
}
