// The AI engine's reports: what the engine sends on the links (the camera
// link, the TCP 37256 client, the small links). Sent by the AI threads and
// by the port's commands.
#pragma once

#include <cstdint>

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
// Marks the small link (0 serial, 1 UDP, 2 TCP 37260) owed the late answer
// of the selection now pending; any other value marks none.
void apt_owe_select_answer(int small_link);
// Per-class counts of the decoded boxes (cmd 0xD5 to the TCP 37256 client)
// while the statistics mode is on.
void apt_push_datect_obj_statistics(const ai_detect_box_t* boxes, uint32_t count);
// Auto focus at (x, y): cmd 0x97 {1, u16 x, u16 y} to the camera.
void apt_auto_focus(uint16_t x, uint16_t y);
// The AI on/off state to the camera: cmd 0xA3 {1 when a switch bit is set,
// else 0}, need-ack.
void apt_tell_ai_switch_to_extern(void);
// Pseudo colour off at the camera: cmd 0xA5 {0}, need-ack.
void apt_tell_pseudo_color_off(void);
