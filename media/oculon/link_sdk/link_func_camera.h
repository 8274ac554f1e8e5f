// What the module does with the camera's frames, and the queries it sends
// the camera on its own.
#pragma once

#include <cstdint>

#include "link/prot_msg.h"
#include "media/oculon/link_sdk/link_requests.h"

// The module's version, sent after the camera's in the version answer.
inline constexpr uint32_t module_fw_version = 0x88010100u;

// cmd 0x90: the data after a 6-byte sub-header is one encoded frame for the
// video stream queue. Fewer than 6 bytes write nothing.
void client_0_camera_sdk_video_stream_data_action(prot_msg* msg);
// cmd 0x83, the encoding report {u8 valid, u8 codec, u16 width, u16 height}:
// codec switch, first stream enable, size record and video request.
// Fewer than 6 bytes take no action.
void client_0_camera_sdk_get_encode_param_action(prot_msg* msg);

// The periodic camera queries are declared in link_requests.h.
