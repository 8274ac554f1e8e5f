// The TCP 37256 link's command table: the commands the module owns. Every
// other command is passed to the camera as a request by the link's parser.
#pragma once

#include <cstdint>

#include "link/prot_msg.h"

// Handler of (sub, cmd) in the TCP 37256 table, or nullptr.
link_action_func get_ai_tcp_server_ai_action_func(uint8_t sub, uint8_t cmd);

// 0x91, the client's answer to the time request {u16 year, u8 month, day,
// hour, minute, second}: sets the clock once, then goes to the camera as an
// answer. Fewer than 7 bytes leave the clock alone.
void server_0_camera_sdk_get_utc_time_info_action(prot_msg* msg);
// 0xF0, the client's answer to the locale request: byte 0 not read, bytes 1
// and 2 the region code, 3 to 5 the language code. Fewer than 6 bytes
// change nothing.
void server_0_camera_sdk_get_local_info_action(prot_msg* msg);
// 0x80, the client's keep-alive: renews the link's last-activity time; no
// answer, and the frame stays in the module.
void server_0_camera_sdk_get_sd_record_status_action(prot_msg* msg);
// 0x90: video from the client is refused with a warning.
void server_0_camera_sdk_video_stream_data_action(prot_msg* msg);
// 0x83: to the camera as a request with need-ack, whatever the client's bit.
void server_0_camera_sdk_get_encode_param_action(prot_msg* msg);
