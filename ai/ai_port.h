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

struct ai_detect_box_t;
struct ai_detect_info_t;

// Reports the AI threads send.
//
// The target report: cmd 0xAB to the camera (no need-ack), then small cmd
// 0x0A to each small link whose report switch is on and that has a peer.
// The 10 bytes are copied under the report lock.
void apt_send_info_of_ai_detect(const ai_detect_info_t* info);
// The tracking state (cmd 0xAC to the TCP 37256 client); the threshold goes
// back to 0.6.
void apt_send_state_of_ai_track(uint8_t state);
// The late answer to a target selection: cmd 0xAA to the TCP 37256 client,
// then small cmd 0x06 to each small link that is owed it.
void apt_ack_of_select_ai_target(uint8_t result);
// Per-class counts of the decoded boxes (cmd 0xD5 to the TCP 37256 client)
// while the statistics mode is on.
void apt_push_datect_obj_statistics(const ai_detect_box_t* boxes, uint32_t count);
// Auto focus at (x, y): cmd 0x97 {1, u16 x, u16 y} to the camera.
void apt_auto_focus(uint16_t x, uint16_t y);
