// The AI engine's command port: what the link handlers call.
#pragma once

#include <cstdint>

// 1 when detection or tracking is on, else 0.
int apt_ai_is_open(void);
// Display mode reported by the camera (cmds 0x92, 0x93).
void apt_record_vdisp_val(uint8_t mode);
// Pseudo colour; returns the value in force.
uint8_t apt_record_pseudo_color(uint8_t value);
// The camera's stream size (from its encoding report).
void apt_record_stream_resolution(uint32_t width, uint32_t height);
