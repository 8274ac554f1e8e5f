#include "media/oculon/link_sdk/link_action_tcp_server.h"

#include <cstring>
#include <iterator>

#include "link/long_protocol_tcp_client.h"
#include "log/log.h"
#include "media/oculon/link_sdk/link_action_ip_config.h"
#include "misc/custom_misc_func.h"
#include "misc/local/local.h"
#include "net/tcp_server.h"

namespace {

constexpr uint32_t kTimeAnswerLen = sizeof(utc_time_raw_t);
constexpr uint32_t kLocalAnswerLen = 6;

// In the order of the whole table; the rows of the AI commands (0xA2 to 0xF1,
// 0xA5) join as their handlers land.
const link_action tcp_server_link_action_tab[] = {
    {0, 0x74, server_0_camera_sdk_get_ip_config_action},
    {0, 0x75, server_0_camera_sdk_set_ip_config_action},
    {0, 0x91, server_0_camera_sdk_get_utc_time_info_action},
    {0, 0xF0, server_0_camera_sdk_get_local_info_action},
    {0, 0x80, server_0_camera_sdk_get_sd_record_status_action},
    {0, 0x90, server_0_camera_sdk_video_stream_data_action},
    {0, 0x83, server_0_camera_sdk_get_encode_param_action},
};

}  // namespace

link_action_func get_ai_tcp_server_ai_action_func(uint8_t sub, uint8_t cmd) {
    return link_action_find(tcp_server_link_action_tab, std::size(tcp_server_link_action_tab), sub, cmd);
}

void server_0_camera_sdk_get_utc_time_info_action(prot_msg* msg) {
    if (msg->len < kTimeAnswerLen) {
        SYS_LOGE("data len error %u", msg->len);
    } else {
        std::memcpy(get_utc_time_raw(), msg->data, kTimeAnswerLen);
        update_utc_time();
    }
    long_tcp_client_ack_protocol(0, 0x91, msg->data, msg->len);
}

void server_0_camera_sdk_get_local_info_action(prot_msg* msg) {
    if (msg->len < kLocalAnswerLen) return;
    local_info_t value{};
    std::memcpy(value.GeoCode, msg->data + 1, 2);
    std::memcpy(value.AlphaCode, msg->data + 3, 3);
    update_local(&value);
}

void server_0_camera_sdk_get_encode_param_action(prot_msg* msg) {
    long_tcp_client_send(0, 0x83, msg->data, msg->len, 1);
}

void server_0_camera_sdk_get_sd_record_status_action(prot_msg*) { tcp_server_keepalive(); }

void server_0_camera_sdk_video_stream_data_action(prot_msg*) {
    SYS_LOGW("QARO FPV privately stream is no longer supported!");
}
