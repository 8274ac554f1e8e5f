// The camera link's command table. Every camera frame whose command has a
// row is acted on here (on "client_recv"); every other one is passed to the
// TCP 37256 client as an answer by the link's parser.
#pragma once

#include <cstdint>

#include "link/prot_msg.h"

// Handler of (sub, cmd) in the camera table, or nullptr.
link_action_func get_ai_tcp_client_ai_action_func(uint8_t sub, uint8_t cmd);

// The table's rows. "Passing to the client" means an answer frame on TCP
// 37256 with the camera's command and data and that link's own numbering.
void tcp_client_0_camera_sdk_video_stream_data_action(prot_msg* msg);    // 0x90, never passed on
void tcp_client_0_camera_sdk_get_encode_param_action(prot_msg* msg);     // 0x83, then passed on
void tcp_client_0_camera_sdk_vdisp_mode_2_action(prot_msg* msg);         // 0x93, then passed on
void tcp_client_0_camera_sdk_vdisp_mode_1_action(prot_msg* msg);         // 0x92, then passed on
void tcp_client_0_camera_sdk_get_ver_action(prot_msg* msg);              // 0x94, extended
void tcp_client_0_camera_sdk_get_pseudo_color_action(prot_msg* msg);     // 0xA4, then passed on
