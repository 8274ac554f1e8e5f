// The AI engine's command port: what the link handlers and the media graph
// call. Log lines use the tag "AI".
#pragma once

#include <cstdint>

// 1 when detection or tracking is on, else 0.
int apt_ai_is_open(void);
// AI on (non-zero) or off. Low byte of the result: the switch state (1 on,
// 0 off); high byte: the status (0, or 6 refused).
uint16_t apt_set_ai_switch(uint8_t on);
// Display mode reported by the camera (cmds 0x92, 0x93): 0 normal, 2 picture
// mode. A change turns the AI off; picture mode selects the infrared model
// (unless the user model is requested) and turns plate recognition off;
// normal mode moves the infrared model back to the general one.
void apt_record_vdisp_val(uint8_t mode);
// Pseudo colour; refused while detection runs the infrared model in picture
// mode. Returns the value in force.
uint8_t apt_record_pseudo_color(uint8_t value);
// The camera's stream size (from its encoding report). A size that differs
// from the recorded one restarts the streaming encoder at the size that
// follows the width, then is recorded.
void apt_record_stream_resolution(uint32_t width, uint32_t height);
