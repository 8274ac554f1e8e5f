#include "media/oculon/link_sdk/link_action_tcp_client.h"

#include <cstring>
#include <iterator>

#include "ai/ai_port.h"
#include "link/long_protocol_tcp_server.h"
#include "log/log.h"
#include "media/oculon/link_sdk/link_func_camera.h"

namespace {

void pass_to_client(const prot_msg* msg) { long_tcp_server_ack_protocol(0, msg->cmd, msg->data, msg->len); }

const link_action camera_link_action_tab[] = {
    {0, 0x90, tcp_client_0_camera_sdk_video_stream_data_action},
    {0, 0x83, tcp_client_0_camera_sdk_get_encode_param_action},
    {0, 0x93, tcp_client_0_camera_sdk_vdisp_mode_2_action},
    {0, 0x92, tcp_client_0_camera_sdk_vdisp_mode_1_action},
    {0, 0x94, tcp_client_0_camera_sdk_get_ver_action},
    {0, 0xA4, tcp_client_0_camera_sdk_get_pseudo_color_action},
};

// Display mode: a frame without data sets no mode (a zero would be a mode
// the camera never sent); it is still passed on.
void vdisp_mode_action(prot_msg* msg) {
    if (msg->len >= 1) apt_record_vdisp_val(msg->data[0]);
    pass_to_client(msg);
}

}  // namespace

link_action_func get_ai_tcp_client_ai_action_func(uint8_t sub, uint8_t cmd) {
    return link_action_find(camera_link_action_tab, std::size(camera_link_action_tab), sub, cmd);
}

void tcp_client_0_camera_sdk_video_stream_data_action(prot_msg* msg) {
    client_0_camera_sdk_video_stream_data_action(msg);
}

void tcp_client_0_camera_sdk_get_encode_param_action(prot_msg* msg) {
    client_0_camera_sdk_get_encode_param_action(msg);
    pass_to_client(msg);
}

void tcp_client_0_camera_sdk_vdisp_mode_2_action(prot_msg* msg) { vdisp_mode_action(msg); }

void tcp_client_0_camera_sdk_vdisp_mode_1_action(prot_msg* msg) { vdisp_mode_action(msg); }

// The camera's u32 version followed by the module's, both little-endian.
// A shorter answer from the camera is taken with its missing bytes as 0.
void tcp_client_0_camera_sdk_get_ver_action(prot_msg* msg) {
    uint8_t out[8] = {};
    if (msg->len > 0) std::memcpy(out, msg->data, msg->len < 4 ? msg->len : 4);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(module_fw_version >> (8 * i));
    const uint32_t camera = static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
                            static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
    SYS_LOGD("get version: Camera[0x%X] Oculon[0x%X]", camera, module_fw_version);
    long_tcp_server_ack_protocol(0, msg->cmd, out, sizeof(out));
}

// Pseudo colour: as the display mode, nothing is recorded without data.
void tcp_client_0_camera_sdk_get_pseudo_color_action(prot_msg* msg) {
    if (msg->len >= 1) apt_record_pseudo_color(msg->data[0]);
    pass_to_client(msg);
}
