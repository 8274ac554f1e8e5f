// The command tables of the three small links (serial, UDP 37260, TCP
// 37260), their lookups, the handlers that belong to the small links alone,
// and the small-link senders. Commands without a row are dropped.
#pragma once

#include <cstdint>

#include "link/prot_msg.h"

// Handler of the first matching row, or nullptr. A match records the request
// in bytes 0 and 1 of the routing record (protocol 2, the small link). The
// serial lookup compares the command only.
link_action_func get_uart_ex_sdk_action_func(uint8_t sub, uint8_t cmd);
link_action_func get_udp_ex_sdk_action_func(uint8_t sub, uint8_t cmd);
link_action_func get_tcp_ex_sdk_action_func(uint8_t sub, uint8_t cmd);

// 0xFF, test echo: answers 0xFF without data, whatever the need-ack bit.
void uart_ex_sdk_for_test_action(prot_msg* msg);
void udp_ex_sdk_for_test_action(prot_msg* msg);
void tcp_ex_sdk_for_test_action(prot_msg* msg);
// 0x00, heartbeat (TCP 37260 only): renews the client's last-heartbeat time.
void server_0_ex_sdk_heartbeat_action(prot_msg* msg);
// 0x01, firmware version: with need-ack, the u32 module version.
void server_0_ex_sdk_fw_version_action(prot_msg* msg);
// 0x0B, RTSP keep-up: one data byte sets rtsp_enable; with need-ack the
// answer is rtsp_enable in force.
void server_0_ex_sdk_set_rtsp_action(prot_msg* msg);
// 0x05: the tracking state (0 idle, 1 detection lock, 2 KCF), always.
void server_0_camera_sdk_get_AI_target_tracking_sta_action(prot_msg* msg);
// 0x08: 2 AI off; with a detection lock this link's target-report switch;
// otherwise 3. Always answered.
void server_0_camera_sdk_get_ai_target_info_stream_sta_action(prot_msg* msg);
// 0x09: 0 or 1 sets this link's target-report switch and is answered; no
// data or a larger value does nothing.
void server_0_camera_sdk_set_ai_target_info_stream_sta_action(prot_msg* msg);

// Answers (need-ack 0, is-ack 1) and requests (is-ack 0) on small link 0
// serial, 1 UDP, 2 TCP 37260. Each returns 0.
int small_protocol_uart_ex_sdk_ack(uint8_t cmd, const uint8_t* data, uint16_t n);
int small_protocol_udp_ex_sdk_ack(uint8_t cmd, const uint8_t* data, uint16_t n);
int small_protocol_tcp_ex_sdk_ack(uint8_t cmd, const uint8_t* data, uint16_t n);
int small_protocol_uart_ex_sdk_send(uint8_t cmd, const uint8_t* data, uint16_t n, uint8_t need_ack);
int small_protocol_udp_ex_sdk_send(uint8_t cmd, const uint8_t* data, uint16_t n, uint8_t need_ack);
int small_protocol_tcp_ex_sdk_send(uint8_t cmd, const uint8_t* data, uint16_t n, uint8_t need_ack);
