// The TCP 37256 link's record, senders, parser entry and per-client reset.
#include "link/long_protocol_tcp_server.h"

#include <algorithm>

#include "data_struct/queue_table.h"
#include "link/link_tx.h"
#include "link/long_protocol_tcp_client.h"
#include "log/log.h"
#include "media/oculon/link_sdk/link_action_tcp_server.h"

namespace {

constexpr uint32_t kRing = 0;                    // queue_table entry of TCP 37256
constexpr uint32_t kRxBufSize = 409600;
constexpr uint32_t kTxPackBufSize = 204800 - 1;  // what transmit ring 0 can hold

uint8_t tcp_camera_rx_buf[kRxBufSize];
uint8_t tcp_camera_tx_pack_buf[kTxPackBufSize];

link_tx_ring server_tx_ring{kRing, false};

long_link_entity tcp_server_link = {
    .name = "tcp ai server",
    .link = 0,
    .prot_type = PROT_TYPE_LONG_SERVER,
    .read = ai_tcp_server_ai_camera_link_read,
    .write = ai_tcp_server_ai_camera_link_write,
    .lookup = get_ai_tcp_server_ai_action_func,
    .rx_buf = tcp_camera_rx_buf,
    .rx_buf_size = kRxBufSize,
    .stream_pack_buf = nullptr,  // cmd 0x90 is refused on this link
    .stream_pack_buf_size = 0,
    .tx_seq = 0,
    .state = 0,
    .status = 0,
    .rx_count = 0,
    .data_len = 0,
    .send_lock = {},
    .tx_pack_buf = tcp_camera_tx_pack_buf,
    .tx_pack_buf_size = kTxPackBufSize,
    .reset_req = {0},
    .reset_done = 0,
    .junk = {},
};

// Orders a reset request (receive thread) against a read of ring 0 (parse
// thread): bytes counted as the old client's are exactly those not yet read.
std::mutex rx_reset_lock;
uint32_t rx_skip = 0;  // bytes of the old client left in receive ring 0, under rx_reset_lock

// A client frame that no handler takes goes to the camera as a request with
// the client's need-ack bit.
void bridge_to_camera(const prot_msg* msg) {
    long_tcp_client_send(0, msg->cmd, msg->data, msg->len, msg->need_ack);
}

}  // namespace

long_link_entity* get_long_link_tcp_server_tab(uint32_t index) {
    return index == 0 ? &tcp_server_link : nullptr;
}

void long_protocol_tcp_server_init(void) {
    SYS_LOGD("long_protocol_tcp_server_init:%s !", tcp_server_link.name);
    std::lock_guard<std::mutex> lock(tcp_server_link.send_lock);
    tcp_server_link.tx_seq = 0;
}

void long_protocol_tcp_server_send(prot_msg* msg) {
    long_prot_send(get_long_link_tcp_server_tab(msg->link), msg, PROT_TYPE_LONG_SERVER, false);
}

int long_tcp_server_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len, uint8_t need_ack) {
    prot_msg msg = long_prot_msg(link, cmd, data, len, need_ack, 0);
    long_protocol_tcp_server_send(&msg);
    return 0;
}

int long_tcp_server_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len) {
    prot_msg msg = long_prot_msg(link, cmd, data, len, 0, 1);
    long_protocol_tcp_server_send(&msg);
    return 0;
}

void long_prot_tcp_server_parse_char(long_link_entity* link, uint8_t byte) {
    long_prot_parse_char(link, byte, bridge_to_camera);
}

void long_protocol_tcp_server_parse_char_ontick(uint8_t index, uint8_t byte) {
    long_link_entity* link = get_long_link_tcp_server_tab(index);
    if (link != nullptr) long_prot_tcp_server_parse_char(link, byte);
}

void long_protocol_tcp_server_parse_tick(uint8_t index) {
    long_link_entity* link = get_long_link_tcp_server_tab(index);
    if (link != nullptr) long_prot_parse_tick(link, link_monotonic_ms());
}

void long_protocol_tcp_server_parse_reset(uint8_t index) {
    long_link_entity* link = get_long_link_tcp_server_tab(index);
    if (link == nullptr) return;
    std::lock_guard<std::mutex> lock(rx_reset_lock);
    rx_skip = rx_queue_length(kRing);
    link->reset_req.fetch_add(1, std::memory_order_relaxed);
}

uint32_t ai_tcp_server_ai_camera_link_read(uint8_t* buf, uint32_t max) {
    std::lock_guard<std::mutex> lock(rx_reset_lock);
    const uint32_t req = tcp_server_link.reset_req.load(std::memory_order_relaxed);
    if (req != tcp_server_link.reset_done) {
        uint8_t scratch[4096];
        while (rx_skip > 0) {
            const uint32_t got = queue_read(kRing, scratch, std::min<uint32_t>(rx_skip, sizeof scratch));
            if (got == 0) break;
            rx_skip -= got;
        }
        rx_skip = 0;
        long_prot_parse_clear(&tcp_server_link);
        tcp_server_link.reset_done = req;
    }
    return queue_read(kRing, buf, max);
}

uint32_t ai_tcp_server_ai_camera_link_write(const uint8_t* bytes, uint32_t len) {
    return link_tx_write(&server_tx_ring, bytes, len, "ai_tcp_server_ai_camera_link_write");
}
