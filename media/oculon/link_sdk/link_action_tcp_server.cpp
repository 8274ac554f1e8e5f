/*
 * Handles the AI and housekeeping commands of the TCP 37256 server link; the small links use
 * several of these same handlers. Most handlers call the AI port (apt_*) and answer through
 * Oculon_sdk_direct_common_ack_protocol. An AI call that returns an answer buffer, given back with
 * free(), goes through answer_and_free. That helper sends only when the call returned 0 with a
 * buffer, and it always frees the buffer. Time, encoding-parameter and pseudo-colour commands are
 * passed on over the long-protocol client link 0.
 */
#include "media/oculon/link_sdk/link_action_tcp_server.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "ai/ai_port.h"

#include "link/long_protocol_tcp_client.h"
#include "log/log.h"
#include "media/oculon/link_sdk/link_action_ip_config.h"
#include "media/oculon/link_sdk/link_entity_common.h"
#include "misc/custom_misc_func.h"
#include "misc/local/local.h"
#include "net/tcp_server.h"

namespace {

// The time frame must hold a whole utc_time_raw_t. A shorter frame changes no time but is still
// passed on.
constexpr uint32_t kTimeAnswerLen = sizeof(utc_time_raw_t);
// Local info: byte 0 is skipped, bytes 1 to 2 are the geo code and bytes 3 to 5 the alpha code.
constexpr uint32_t kLocalAnswerLen = 6;
// A selection request uses at most 9 bytes and needs at least 5. A shorter one is answered 4, and
// a selection result of 255 means no answer now.
constexpr uint32_t kSelectLen = 9;
constexpr uint32_t kSelectMinLen = 5;
constexpr uint8_t kSelectShort = 4;
constexpr uint8_t kSelectLater = 255;

// An answer buffer of the AI command port, given back with free().
struct free_deleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using answer_ptr = std::unique_ptr<uint8_t, free_deleter>;

// Sends the answer an AI command produced (result 0 with a buffer) and frees it.
void answer_and_free(const prot_msg* msg, int result, uint8_t* buf, uint32_t n) {
    // Taking ownership on the first line frees the buffer on every path, including when result is
    // non-zero.
    answer_ptr owned(buf);
    // Sent whatever the need-ack bit.
    if (result == 0 && owned) Oculon_sdk_direct_common_ack_protocol(msg, owned.get(), n);
}

// In table order.
const link_action tcp_server_link_action_tab[] = {
    {0, 0x74, server_0_camera_sdk_get_ip_config_action},
    {0, 0x75, server_0_camera_sdk_set_ip_config_action},
    {0, 0x91, server_0_camera_sdk_get_utc_time_info_action},
    {0, 0xF0, server_0_camera_sdk_get_local_info_action},
    {0, 0x80, server_0_camera_sdk_get_sd_record_status_action},
    {0, 0x90, server_0_camera_sdk_video_stream_data_action},
    {0, 0xA2, server_0_camera_sdk_get_ai_target_tracking_switch_action},
    {0, 0xA3, server_0_camera_sdk_set_ai_target_tracking_switch_action},
    {0, 0xAA, server_0_camera_sdk_select_ai_target_tarcking_action},
    {0, 0xAC, server_0_camera_sdk_cancel_ai_target_tracking_action},
    {0, 0xAD, server_0_camera_sdk_set_get_ai_threshold_action},
    {0, 0xA9, server_0_camera_sdk_get_set_ai_model_id_action},
    {0, 0xAE, server_0_camera_sdk_load_or_unload_model_action},
    {0, 0xAF, server_0_camera_sdk_get_set_plate_rec_mode_action},
    {0, 0xD5, server_0_camera_sdk_get_set_object_count_or_mask_action},
    {0, 0xF1, server_0_camera_sdk_ai_model_manage_action},
    {0, 0xA5, server_0_camera_sdk_set_pseudo_color_action},
    {0, 0x83, server_0_camera_sdk_get_encode_param_action},
};

}  // namespace

link_action_func get_ai_tcp_server_ai_action_func(uint8_t sub, uint8_t cmd) {
    // Every row uses sub 0.
    return link_action_find(tcp_server_link_action_tab, std::size(tcp_server_link_action_tab), sub, cmd);
}

void server_0_camera_sdk_get_utc_time_info_action(prot_msg* msg) {
    if (msg->len < kTimeAnswerLen) {
        SYS_LOGE("data len error %u", msg->len);
    } else {
        std::memcpy(get_utc_time_raw(), msg->data, kTimeAnswerLen);
        update_utc_time();
    }
    // Forwarded as an answer with command 0x91 and the data as received, even when it is too
    // short.
    long_tcp_client_ack_protocol(0, 0x91, msg->data, msg->len);
}

void server_0_camera_sdk_get_local_info_action(prot_msg* msg) {
    // Too short: ignored, with nothing answered or forwarded.
    if (msg->len < kLocalAnswerLen) return;
    local_info_t value{};
    std::memcpy(value.GeoCode, msg->data + 1, 2);
    std::memcpy(value.AlphaCode, msg->data + 3, 3);
    update_local(&value);
}

void server_0_camera_sdk_get_encode_param_action(prot_msg* msg) {
    // Passed on unchanged over the client link; this handler itself answers nothing.
    long_tcp_client_send(0, 0x83, msg->data, msg->len, 1);
}

// Only renews the server link's keep-alive, without an answer.
void server_0_camera_sdk_get_sd_record_status_action(prot_msg*) { tcp_server_keepalive(); }

void server_0_camera_sdk_video_stream_data_action(prot_msg*) {
    SYS_LOGW("QARO FPV privately stream is no longer supported!");
}

void server_0_camera_sdk_get_ai_target_tracking_switch_action(prot_msg* msg) {
    const uint8_t on = static_cast<uint8_t>(apt_ai_is_open());
    SYS_LOGD("get ai_switch: %d", on);
    if (msg->need_ack) Oculon_sdk_direct_common_ack_protocol(msg, &on, 1);
}

void server_0_camera_sdk_set_ai_target_tracking_switch_action(prot_msg* msg) {
    if (msg->len == 0) {
        // Answered whatever the need-ack bit.
        SYS_LOGE("data len error %u", msg->len);
        const uint8_t answer = 0;
        Oculon_sdk_direct_common_ack_protocol(msg, &answer, 1);
        return;
    }
    const uint16_t result = apt_set_ai_switch(msg->data[0]);
    if (!msg->need_ack) return;
    // The 16-bit result goes out low byte first.
    const uint8_t answer[2] = {static_cast<uint8_t>(result), static_cast<uint8_t>(result >> 8)};
    Oculon_sdk_direct_common_ack_protocol(msg, answer, sizeof answer);
}

void server_0_camera_sdk_select_ai_target_tarcking_action(prot_msg* msg) {
    if (msg->len < kSelectMinLen) {
        SYS_LOGE("data len error %u", msg->len);
        const uint8_t answer = kSelectShort;
        Oculon_sdk_direct_common_ack_protocol(msg, &answer, 1);
        return;
    }
    // 5 to 8 bytes: the missing coordinates read as 0 (5 bytes select the point p0).
    uint8_t request[kSelectLen] = {};
    // Bytes past the ninth are ignored. Example: a 7-byte request copies 7 bytes and leaves bytes
    // 7 and 8 at 0.
    std::memcpy(request, msg->data, msg->len < kSelectLen ? msg->len : kSelectLen);
    // A small link is marked owed the late answer inside the selection, under
    // its lock: the engine may answer as soon as the selection returns.
    const int small_link = msg->prot_type == PROT_TYPE_SMALL ? static_cast<int>(msg->link) : -1;
    const uint8_t result = apt_select_ai_target_for_link(request, 0, small_link);
    // A result of 255 sends nothing now.
    if (result != kSelectLater) Oculon_sdk_direct_common_ack_protocol(msg, &result, 1);
}

void server_0_camera_sdk_cancel_ai_target_tracking_action(prot_msg* msg) {
    // Always answers: 1 when the tracking state is 0, otherwise 0. Nothing here changes the
    // tracking.
    const uint8_t idle = apt_ai_is_track() == 0 ? 1 : 0;
    sdk_server_common_ack_protocol(msg->link, 0xAC, &idle, 1);
}

void server_0_camera_sdk_set_get_ai_threshold_action(prot_msg* msg) {
    // Only an exactly two-byte request sets the value, read as a little-endian u16 (0xF4 0x01 is
    // 500). Any other length only reads it.
    if (msg->len == 2) apt_set_get_ai_threshold(static_cast<uint16_t>(msg->data[0] | msg->data[1] << 8));
    // Rounded: the float of e.g. 0.251 times 1000 lies just below 251.
    const auto value = static_cast<uint16_t>(std::lround(apt_set_get_ai_threshold(0) * 1000.0f));
    if (!msg->need_ack) return;
    const uint8_t answer[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    Oculon_sdk_direct_common_ack_protocol(msg, answer, sizeof answer);
}

void server_0_camera_sdk_get_set_ai_model_id_action(prot_msg* msg) {
    // With no data the handler asks with 255. It is always answered.
    const uint8_t id = apt_get_set_ai_model_id(msg->len > 0 ? msg->data[0] : 255);
    Oculon_sdk_direct_common_ack_protocol(msg, &id, 1);
}

void server_0_camera_sdk_load_or_unload_model_action(prot_msg* msg) {
    uint8_t* buf = nullptr;
    uint32_t n = 0;
    // Only an exactly one-byte request passes its byte on; any other length asks with 255.
    const int result = apt_load_model(msg->len == 1 ? msg->data[0] : 255, &buf, &n);
    answer_and_free(msg, result, buf, n);
}

void server_0_camera_sdk_get_set_plate_rec_mode_action(prot_msg* msg) {
    uint8_t* buf = nullptr;
    uint32_t n = 0;
    // Passes the first byte, or 255 when there is none.
    const int result = apt_get_set_plate_rec_mode(msg->len > 0 ? msg->data[0] : 255, &buf, &n);
    answer_and_free(msg, result, buf, n);
}

void server_0_camera_sdk_get_set_object_count_or_mask_action(prot_msg* msg) {
    uint8_t mode = 255;
    uint8_t count = 0;
    const uint8_t* mask = nullptr;
    if (msg->len > 0) mode = msg->data[0];
    // Count and mask are read only when at least two bytes came; the mask starts right after them.
    if (msg->len >= 2) {
        count = msg->data[1];
        mask = msg->data + 2;
        // A mask never reads past the bytes that came.
        if (mode == 2 && count > msg->len - 2) {
            // Example: 5 bytes with mode 2 and count 4 leave 3 mask bytes, so the request is
            // dropped without an answer.
            SYS_LOGE("param error");
            return;
        }
    }
    uint8_t* buf = nullptr;
    uint32_t n = 0;
    const int result = apt_get_set_object_count_or_mask(mode, count, mask, &buf, &n);
    if (result == -1) SYS_LOGE("param error");
    answer_and_free(msg, result, buf, n);
}

void server_0_camera_sdk_ai_model_manage_action(prot_msg* msg) {
    // Fewer than three bytes: dropped without an answer.
    if (msg->len < 3) {
        SYS_LOGE("param error");
        return;
    }
    uint8_t* buf = nullptr;
    uint32_t n = 0;
    // Passes byte 0, then a u16 from bytes 1 and 2 (low byte first), then the remaining len − 3
    // bytes.
    const int result = apt_model_manage_callback(msg->data[0], static_cast<uint16_t>(msg->data[1] | msg->data[2] << 8),
                                                 msg->data + 3, msg->len - 3, &buf, &n);
    if (result == -1) SYS_LOGE("param error");
    answer_and_free(msg, result, buf, n);
}

void server_0_camera_sdk_set_pseudo_color_action(prot_msg* msg) {
    if (msg->len == 0) {
        SYS_LOGE("data len error %u", msg->len);
        return;
    }
    // The value the recorder returns, not the request byte, goes to the client link. The requester
    // gets no answer here.
    const uint8_t value = apt_record_pseudo_color(msg->data[0]);
    long_tcp_client_send(0, 0xA5, &value, 1, 1);
}
