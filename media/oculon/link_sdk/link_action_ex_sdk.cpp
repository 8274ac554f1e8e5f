/*
 * Maps the command bytes of the three small links (serial, UDP and TCP, numbered 0, 1 and 2) to
 * their handlers and sends frames on those links. A lookup that finds a handler also writes the
 * protocol type and link number into the shared routing record, so the lookup must run before its
 * handler. Each link has its own table: all three share most rows, each has its own 0xFF test
 * echo, and only TCP has the 0x00 heartbeat. Every answer and request goes through small_send,
 * which fills one prot_msg and hands it to small_protocol_send.
 */
#include "media/oculon/link_sdk/link_action_ex_sdk.h"

#include <atomic>
#include <iterator>

#include "ai/ai_port.h"
#include "link/small_protocol_hal.h"
#include "log/log.h"
#include "media/oculon/link_sdk/link_action_tcp_server.h"
#include "media/oculon/link_sdk/link_entity_common.h"
#include "media/oculon/link_sdk/link_func_camera.h"
#include "net/tcp_client.h"
#include "net/tcp_sdk_server.h"

namespace {

// Small link numbers. The same values go into the routing record and into every sent message, and
// they choose the target-report switch.
enum : uint8_t { kSerial = 0, kUdp = 1, kTcp = 2 };

// Rows in table order.
const link_action uart_ex_sdk_action_tab[] = {
    {0, 0xFF, uart_ex_sdk_for_test_action},
    {0, 0x01, server_0_ex_sdk_fw_version_action},
    {0, 0x03, server_0_camera_sdk_get_ai_target_tracking_switch_action},
    {0, 0x04, server_0_camera_sdk_set_ai_target_tracking_switch_action},
    {0, 0x05, server_0_camera_sdk_get_AI_target_tracking_sta_action},
    {0, 0x06, server_0_camera_sdk_select_ai_target_tarcking_action},
    {0, 0x08, server_0_camera_sdk_get_ai_target_info_stream_sta_action},
    {0, 0x09, server_0_camera_sdk_set_ai_target_info_stream_sta_action},
    {0, 0x0B, server_0_ex_sdk_set_rtsp_action},
};

// Same rows as the serial table, except that the 0xFF echo answers on UDP.
const link_action udp_ex_sdk_action_tab[] = {
    {0, 0xFF, udp_ex_sdk_for_test_action},
    {0, 0x01, server_0_ex_sdk_fw_version_action},
    {0, 0x03, server_0_camera_sdk_get_ai_target_tracking_switch_action},
    {0, 0x04, server_0_camera_sdk_set_ai_target_tracking_switch_action},
    {0, 0x05, server_0_camera_sdk_get_AI_target_tracking_sta_action},
    {0, 0x06, server_0_camera_sdk_select_ai_target_tarcking_action},
    {0, 0x08, server_0_camera_sdk_get_ai_target_info_stream_sta_action},
    {0, 0x09, server_0_camera_sdk_set_ai_target_info_stream_sta_action},
    {0, 0x0B, server_0_ex_sdk_set_rtsp_action},
};

// Only this table has the 0x00 heartbeat row.
const link_action tcp_ex_sdk_action_tab[] = {
    {0, 0xFF, tcp_ex_sdk_for_test_action},
    {0, 0x00, server_0_ex_sdk_heartbeat_action},
    {0, 0x01, server_0_ex_sdk_fw_version_action},
    {0, 0x03, server_0_camera_sdk_get_ai_target_tracking_switch_action},
    {0, 0x04, server_0_camera_sdk_set_ai_target_tracking_switch_action},
    {0, 0x05, server_0_camera_sdk_get_AI_target_tracking_sta_action},
    {0, 0x06, server_0_camera_sdk_select_ai_target_tarcking_action},
    {0, 0x08, server_0_camera_sdk_get_ai_target_info_stream_sta_action},
    {0, 0x09, server_0_camera_sdk_set_ai_target_info_stream_sta_action},
    {0, 0x0B, server_0_ex_sdk_set_rtsp_action},
};

// Returns func unchanged. Only a found handler touches the routing record, so a miss leaves the
// previous request's routing as it was.
link_action_func found(link_action_func func, uint8_t small_link) {
    if (func != nullptr) {
        Oculon_server_protocol_mian_info_t* route = get_Oculon_server_protocol_mian_info();
        route->prot = PROT_TYPE_SMALL;
        route->small_link = small_link;
    }
    return func;
}

// Builds the frame on the stack and returns 0 whatever small_protocol_send does. need_ack is
// narrowed to 0 or 1 (0x80 becomes 1); is_ack is passed as given.
int small_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint16_t n, uint8_t need_ack, uint8_t is_ack) {
    prot_msg msg{};
    msg.link = link;
    msg.cmd = cmd;
    msg.len = n;
    msg.need_ack = need_ack ? 1 : 0;
    msg.is_ack = is_ack;
    msg.data = data;
    msg.prot_type = PROT_TYPE_SMALL;
    small_protocol_send(&msg);
    return 0;
}

// Logs the request's need-ack bit and length, then answers command 0xFF without data through the
// given link's ack sender.
void echo(prot_msg* msg, int (*ack)(uint8_t, const uint8_t*, uint16_t)) {
    SYS_LOGD("neek ack, data_len:%u, %u", static_cast<unsigned>(msg->need_ack), static_cast<unsigned>(msg->len));
    ack(0xFF, nullptr, 0);
}

// The target-report switch byte of small link `link`, or nullptr.
std::atomic<uint8_t>* report_switch(uint8_t link) {
    Oculon_server_protocol_mian_info_t* route = get_Oculon_server_protocol_mian_info();
    // An unknown link number gives nullptr. The 0x08 handler then answers 3 even while tracking,
    // and the 0x09 handler stays silent.
    switch (link) {
    case kSerial:
        return &route->report_uart;
    case kUdp:
        return &route->report_udp;
    case kTcp:
        return &route->report_tcp;
    default:
        return nullptr;
    }
}

}  // namespace

link_action_func get_uart_ex_sdk_action_func(uint8_t, uint8_t cmd) {
    // Walks the rows in order and ignores sub, so the first row with this cmd wins.
    for (const link_action& row : uart_ex_sdk_action_tab) {
        if (row.cmd == cmd) return found(row.func, kSerial);
    }
    return nullptr;
}

link_action_func get_udp_ex_sdk_action_func(uint8_t sub, uint8_t cmd) {
    return found(link_action_find(udp_ex_sdk_action_tab, std::size(udp_ex_sdk_action_tab), sub, cmd), kUdp);
}

link_action_func get_tcp_ex_sdk_action_func(uint8_t sub, uint8_t cmd) {
    return found(link_action_find(tcp_ex_sdk_action_tab, std::size(tcp_ex_sdk_action_tab), sub, cmd), kTcp);
}

void uart_ex_sdk_for_test_action(prot_msg* msg) { echo(msg, small_protocol_uart_ex_sdk_ack); }
void udp_ex_sdk_for_test_action(prot_msg* msg) { echo(msg, small_protocol_udp_ex_sdk_ack); }
void tcp_ex_sdk_for_test_action(prot_msg* msg) { echo(msg, small_protocol_tcp_ex_sdk_ack); }

void server_0_ex_sdk_heartbeat_action(prot_msg*) { tcp_sdk_server_heartbeat(); }

void server_0_ex_sdk_fw_version_action(prot_msg* msg) {
    if (!msg->need_ack) return;
    // Sent low byte first: version 0x01020304 goes out as 04 03 02 01.
    const uint32_t v = module_fw_version;
    const uint8_t answer[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 24)};
    Oculon_sdk_direct_common_ack_protocol(msg, answer, sizeof answer);
}

void server_0_ex_sdk_set_rtsp_action(prot_msg* msg) {
    tcp_client_info_t* tc = get_tcp_client_info();
    // Any other length, including 0, only reads the flag, so the answer always shows the value now
    // in force.
    if (msg->len == 1) tc->rtsp_enable = msg->data[0];
    if (!msg->need_ack) return;
    const uint8_t answer = tc->rtsp_enable;
    Oculon_sdk_direct_common_ack_protocol(msg, &answer, 1);
}

void server_0_camera_sdk_get_AI_target_tracking_sta_action(prot_msg* msg) {
    // Answered whether or not the request asked for an answer.
    const uint8_t state = apt_ai_is_track();
    Oculon_sdk_direct_common_ack_protocol(msg, &state, 1);
}

void server_0_camera_sdk_get_ai_target_info_stream_sta_action(prot_msg* msg) {
    std::atomic<uint8_t>* sw = report_switch(msg->link);
    // Starts at 3. AI off gives 2, and AI on with tracking state 1 gives the switch value.
    // Example: AI on with tracking state 2 (KCF) answers 3.
    uint8_t answer = 3;
    if (apt_ai_is_open() != 1) {
        answer = 2;
    } else if (apt_ai_is_track() == 1 && sw != nullptr) {
        answer = sw->load();
    }
    Oculon_sdk_direct_common_ack_protocol(msg, &answer, 1);
}

void server_0_camera_sdk_set_ai_target_info_stream_sta_action(prot_msg* msg) {
    std::atomic<uint8_t>* sw = report_switch(msg->link);
    // A request with no data, a value above 1 or an unknown link is dropped without an answer.
    if (msg->len == 0 || msg->data[0] > 1 || sw == nullptr) return;
    *sw = msg->data[0];
    // Echoes the stored byte straight from the request's own buffer.
    Oculon_sdk_direct_common_ack_protocol(msg, msg->data, 1);
}

int small_protocol_uart_ex_sdk_ack(uint8_t cmd, const uint8_t* data, uint16_t n) {
    // Answers never ask for an answer back, so need_ack is fixed at 0.
    return small_send(kSerial, cmd, data, n, 0, 1);
}
int small_protocol_udp_ex_sdk_ack(uint8_t cmd, const uint8_t* data, uint16_t n) {
    return small_send(kUdp, cmd, data, n, 0, 1);
}
int small_protocol_tcp_ex_sdk_ack(uint8_t cmd, const uint8_t* data, uint16_t n) {
    return small_send(kTcp, cmd, data, n, 0, 1);
}
int small_protocol_uart_ex_sdk_send(uint8_t cmd, const uint8_t* data, uint16_t n, uint8_t need_ack) {
    return small_send(kSerial, cmd, data, n, need_ack, 0);
}
int small_protocol_udp_ex_sdk_send(uint8_t cmd, const uint8_t* data, uint16_t n, uint8_t need_ack) {
    return small_send(kUdp, cmd, data, n, need_ack, 0);
}
int small_protocol_tcp_ex_sdk_send(uint8_t cmd, const uint8_t* data, uint16_t n, uint8_t need_ack) {
    return small_send(kTcp, cmd, data, n, need_ack, 0);
}
