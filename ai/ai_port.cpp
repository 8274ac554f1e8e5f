// Placeholders until the AI engine lands: they record the call only.
#include "ai/ai_port.h"

#include "media/oculon/placeholder_calls.h"

int apt_ai_is_open(void) { return 0; }

void apt_record_vdisp_val(uint8_t mode) { placeholder_call("apt_record_vdisp_val(%u)", mode); }

uint8_t apt_record_pseudo_color(uint8_t value) {
    placeholder_call("apt_record_pseudo_color(%u)", value);
    return value;
}

void apt_record_stream_resolution(uint32_t width, uint32_t height) {
    placeholder_call("apt_record_stream_resolution(%u,%u)", width, height);
}
