// The requests the housekeeping thread (misc/custom_misc_func) makes on the
// links: the periodic camera queries and the time and locale requests to the
// TCP 37256 client. Their frames and the handling of the answers belong to
// the command handlers here; the housekeeping only says when.
#pragma once

#include <cstdint>

// A request to the TCP 37256 client (is-ack 0).
void sdk_server_common_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n, uint8_t need_ack);

// Queries sent while the camera link is up: record status 0x80 {1} every
// 500 ms, encoding parameters 0x83 {1} every 3 s, both with need-ack.
void client_0_camera_sdk_get_record_sta_ontick(void);
void client_0_camera_sdk_get_encode_param_ontick(void);
