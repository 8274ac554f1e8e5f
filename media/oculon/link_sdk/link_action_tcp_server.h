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

// AI commands. The rows shared with the small links (0xA2, 0xA3, 0xAA)
// answer on the link the request came from.
// 0xA2: with need-ack, 1 when the AI is on, else 0.
void server_0_camera_sdk_get_ai_target_tracking_switch_action(prot_msg* msg);
// 0xA3: {1 on, 0 off}; with need-ack the answer {switch state, status (0
// done, 6 refused above 1920 x 1080)}. Without data the answer is the one
// byte 0, whatever the need-ack bit.
void server_0_camera_sdk_set_ai_target_tracking_switch_action(prot_msg* msg);
// 0xAA: target selection (9 bytes; 5 to 8 bytes read the missing ones as
// 0). Answers the result, 4 for fewer than 5 bytes; a result of 255 is
// answered later, also on the small link that asked.
void server_0_camera_sdk_select_ai_target_tarcking_action(prot_msg* msg);
// 0xAC: 1 when not tracking, else 0, to the TCP 37256 client.
void server_0_camera_sdk_cancel_ai_target_tracking_action(prot_msg* msg);
// 0xAD: exactly 2 bytes set the threshold (thousandths, 100 to 950); with
// need-ack the threshold in force in thousandths.
void server_0_camera_sdk_set_get_ai_threshold_action(prot_msg* msg);
// 0xA9: model id (none: query); answers the id in force.
void server_0_camera_sdk_get_set_ai_model_id_action(prot_msg* msg);
// 0xAE: user model load (1), unload (0), otherwise query.
void server_0_camera_sdk_load_or_unload_model_action(prot_msg* msg);
// 0xAF: plate recognition mode (none: query).
void server_0_camera_sdk_get_set_plate_rec_mode_action(prot_msg* msg);
// 0xD5: {mode[, count, mask bytes]} class statistics and mask (none:
// query). A mask count above the bytes that came is refused unanswered.
void server_0_camera_sdk_get_set_object_count_or_mask_action(prot_msg* msg);
// 0xF1: {operation, u16 task id, payload} model management.
void server_0_camera_sdk_ai_model_manage_action(prot_msg* msg);
// 0xA5: pseudo colour recorded, the value in force to the camera with
// need-ack; without data nothing is recorded or sent.
void server_0_camera_sdk_set_pseudo_color_action(prot_msg* msg);
