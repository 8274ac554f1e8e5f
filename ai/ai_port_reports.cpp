/*
 * Sends the AI engine's reports on the links. Each function builds a small payload and passes it
 * to the link entity's common sends, for the camera link or the TCP 37256 client. The detection
 * report and the late selection answer also go out to the small links. Routing for those two comes
 * from the record returned by get_Oculon_server_protocol_mian_info: its report switches pick the
 * small links for detection info. Its pending bytes, set by apt_owe_select_answer, pick the small
 * links for the selection answer, and each is taken back to 0 once.
 */
#include "ai/ai_port_reports.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_port.h"
// The reports go out on the links: the camera link and the TCP 37256
// client through the link entity's common sends, the small links through
// their own answers.
#include "media/oculon/link_sdk/link_action_ex_sdk.h"
#include "media/oculon/link_sdk/link_entity_common.h"

namespace {

// Command bytes for the camera link and the TCP 37256 client; the two kSmallCmd values are the
// small links' own numbers for the same two reports.
constexpr uint8_t kCmdDetectInfo = 0xAB;
constexpr uint8_t kCmdSelectAck = 0xAA;
constexpr uint8_t kCmdTrackState = 0xAC;
constexpr uint8_t kCmdStatistics = 0xD5;
constexpr uint8_t kCmdAutoFocus = 0x97;
constexpr uint8_t kCmdPseudoColor = 0xA5;
constexpr uint8_t kCmdAiSwitch = 0xA3;
constexpr uint8_t kSmallCmdDetectInfo = 0x0A;
constexpr uint8_t kSmallCmdSelectAck = 0x06;
// Small link numbers, the same as the small_link argument that apt_select_ai_target_for_link
// takes.
enum : uint8_t { kSmallSerial = 0, kSmallUdp = 1, kSmallTcp = 2 };

// Takes a pending byte of the routing record: true when it was 1 (now 0).
bool take_pending(std::atomic<uint8_t>& pending) {
    // The compare-and-swap turns 1 into 0 in one step, so if two callers race, only one sees true
    // and the answer goes out once; any other value is left as it is and gives false.
    uint8_t owed = 1;
    return pending.compare_exchange_strong(owed, 0);
}

}  // namespace

void apt_send_info_of_ai_detect(const ai_detect_info_t* info) {
    ai_info_t* ai = get_ai_info();
    uint8_t bytes[sizeof(ai_detect_info_t)];
    {
        // The copy is made while the report lock is held, so every send below works from the same
        // snapshot.
        std::lock_guard<std::mutex> lock(ai->report_lock);
        std::memcpy(bytes, info, sizeof bytes);
    }
    sdk_client_common_send(0, kCmdDetectInfo, bytes, sizeof bytes, 0);

    Oculon_server_protocol_mian_info_t* route = get_Oculon_server_protocol_mian_info();
    // A small link gets the report only when its switch byte is exactly 1.
    if (route->report_uart.load() == 1) sdk_small_common_ack_to_peer(kSmallSerial, kSmallCmdDetectInfo, bytes, sizeof bytes);
    if (route->report_udp.load() == 1) sdk_small_common_ack_to_peer(kSmallUdp, kSmallCmdDetectInfo, bytes, sizeof bytes);
    if (route->report_tcp.load() == 1) sdk_small_common_ack_to_peer(kSmallTcp, kSmallCmdDetectInfo, bytes, sizeof bytes);
}

void apt_send_state_of_ai_track(uint8_t state) {
    apt_threshold_to_default();
    sdk_server_common_ack_protocol(0, kCmdTrackState, &state, 1);
}

void apt_ack_of_select_ai_target(uint8_t result) {
    // The selection is marked answered before anything is sent; the small links that follow each
    // get the answer only if take_pending finds their byte at 1.
    apt_selection_answered();
    sdk_server_common_ack_protocol(0, kCmdSelectAck, &result, 1);
    Oculon_server_protocol_mian_info_t* route = get_Oculon_server_protocol_mian_info();
    if (take_pending(route->pending_uart)) small_protocol_uart_ex_sdk_ack(kSmallCmdSelectAck, &result, 1);
    if (take_pending(route->pending_udp)) small_protocol_udp_ex_sdk_ack(kSmallCmdSelectAck, &result, 1);
    if (take_pending(route->pending_tcp)) small_protocol_tcp_ex_sdk_ack(kSmallCmdSelectAck, &result, 1);
}

void apt_owe_select_answer(int small_link) {
    Oculon_server_protocol_mian_info_t* route = get_Oculon_server_protocol_mian_info();
    switch (small_link) {
    case kSmallSerial:
        route->pending_uart = 1;
        break;
    case kSmallUdp:
        route->pending_udp = 1;
        break;
    case kSmallTcp:
        route->pending_tcp = 1;
        break;
    default:
        break;
    }
}

void apt_push_datect_obj_statistics(const ai_detect_box_t* boxes, uint32_t count) {
    ai_info_t* ai = get_ai_info();
    if (ai->statistics_mode.load() == 0) return;
    const uint8_t model = ai->ai_model_id.load();
    // A model id at or past AI_MODEL_NUM gives 0 labels, so the payload is just the 3-byte header.
    // Otherwise the label count is capped at AI_MAX_LABELS: 80 labels make an 83-byte payload {1,
    // model, 80, count0..count79}.
    const uint32_t labels =
        model < AI_MODEL_NUM ? std::min<uint32_t>(ai->model_info[model].label_count.load(), AI_MAX_LABELS) : 0;
    std::vector<uint8_t> data(labels + 3, 0);
    data[0] = 1;
    data[1] = model;
    data[2] = static_cast<uint8_t>(labels);
    for (uint32_t i = 0; i < count; ++i) {
        // Negative, out-of-range and not-a-number classes are not counted.
        const float cls = boxes[i].cls;
        // The negated test also rejects NaN, because every comparison with NaN is false; a class
        // of 2.7 is truncated to index 2.
        if (!(cls >= 0.0f && cls < static_cast<float>(labels))) continue;
        uint32_t index = static_cast<uint32_t>(cls);
        if (index >= labels) continue;
        data[3 + index] = static_cast<uint8_t>(data[3 + index] + 1);  // wraps at 256
    }
    sdk_server_common_ack_protocol(0, kCmdStatistics, data.data(), static_cast<uint32_t>(data.size()));
}

void apt_auto_focus(uint16_t x, uint16_t y) {
    // Coordinates go out low byte first: x = 0x0123 is sent as 0x23, then 0x01.
    const uint8_t data[5] = {1, static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y),
                             static_cast<uint8_t>(y >> 8)};
    sdk_client_common_send(0, kCmdAutoFocus, data, sizeof data, 0);
}

void apt_tell_ai_switch_to_extern(void) {
    const uint8_t on = apt_ai_is_open() ? 1 : 0;
    sdk_client_common_send(0, kCmdAiSwitch, &on, 1, 1);
}

void apt_tell_pseudo_color_off(void) {
    const uint8_t off = 0;
    sdk_client_common_send(0, kCmdPseudoColor, &off, 1, 1);
}

