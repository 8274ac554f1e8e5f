// The camera link's record, senders and parser entry.
#include "link/long_protocol_tcp_client.h"

#include "data_struct/queue_table.h"
#include "link/link_tx.h"
#include "link/long_protocol_tcp_server.h"
#include "log/log.h"
#include "media/oculon/link_sdk/link_action_tcp_client.h"

namespace {

constexpr uint32_t kRing = 1;                   // queue_table entry of the camera link
constexpr uint32_t kRxBufSize = 4096000;        // bounds one camera frame (a video frame arrives whole)
constexpr uint32_t kStreamPackBufSize = 4096;   // camera-bound cmd 0x90
constexpr uint32_t kTxPackBufSize = 204800 - 1;  // what transmit ring 1 can hold

uint8_t tcp_client_0_camera_rx_buf[kRxBufSize];
uint8_t tcp_client_0_camera_stream_pack_buf[kStreamPackBufSize];
uint8_t tcp_client_0_camera_tx_pack_buf[kTxPackBufSize];

link_tx_ring camera_tx_ring{kRing, false};

long_link_entity tcp_client_link = {
    .name = "tcp client ai to camera",
    .link = 0,
    .prot_type = PROT_TYPE_LONG_CLIENT,
    .read = ai_tcp_client_ai_link_read,
    .write = ai_tcp_client_ai_link_write,
    .lookup = get_ai_tcp_client_ai_action_func,
    .rx_buf = tcp_client_0_camera_rx_buf,
    .rx_buf_size = kRxBufSize,
    .stream_pack_buf = tcp_client_0_camera_stream_pack_buf,
    .stream_pack_buf_size = kStreamPackBufSize,
    .tx_seq = 0,
    .state = 0,
    .status = 0,
    .rx_count = 0,
    .data_len = 0,
    .send_lock = {},
    .tx_pack_buf = tcp_client_0_camera_tx_pack_buf,
    .tx_pack_buf_size = kTxPackBufSize,
    .reset_req = {0},
    .reset_done = 0,
    .junk = {},
};

// A camera frame that no handler takes goes to the TCP 37256 client as an
// answer, whatever the camera's ctrl bits were.
void bridge_to_server(const prot_msg* msg) {
    long_tcp_server_ack_protocol(0, msg->cmd, msg->data, msg->len);
}

}  // namespace

long_link_entity* get_long_link_tcp_client_tab(uint32_t index) {
    return index == 0 ? &tcp_client_link : nullptr;
}

void long_protocol_tcp_client_init(void) {
    SYS_LOGD("long_protocol_tcp_client_init:%s !", tcp_client_link.name);
    std::lock_guard<std::mutex> lock(tcp_client_link.send_lock);
    tcp_client_link.tx_seq = 0;
}

void long_protocol_tcp_client_send(prot_msg* msg) {
    long_prot_send(get_long_link_tcp_client_tab(msg->link), msg, PROT_TYPE_LONG_CLIENT, true);
}

int long_tcp_client_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len, uint8_t need_ack) {
    prot_msg msg = long_prot_msg(link, cmd, data, len, need_ack, 0);
    long_protocol_tcp_client_send(&msg);
    return 0;
}

int long_tcp_client_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len) {
    prot_msg msg = long_prot_msg(link, cmd, data, len, 0, 1);
    long_protocol_tcp_client_send(&msg);
    return 0;
}

void long_prot_tcp_client_parse_char(long_link_entity* link, uint8_t byte) {
    long_prot_parse_char(link, byte, bridge_to_server);
}

void long_protocol_tcp_client_parse_char_ontick(uint8_t index, uint8_t byte) {
    long_link_entity* link = get_long_link_tcp_client_tab(index);
    if (link == nullptr) return;
    const uint32_t req = link->reset_req.load(std::memory_order_acquire);
    if (req != link->reset_done) {
        long_prot_parse_clear(link);
        link->reset_done = req;
    }
    long_prot_tcp_client_parse_char(link, byte);
}

void long_protocol_tcp_client_parse_tick(uint8_t index) {
    long_link_entity* link = get_long_link_tcp_client_tab(index);
    if (link != nullptr) long_prot_parse_tick(link, link_monotonic_ms());
}

void long_protocol_tcp_client_parse_reset(uint8_t index) {
    long_link_entity* link = get_long_link_tcp_client_tab(index);
    if (link != nullptr) link->reset_req.fetch_add(1, std::memory_order_release);
}

uint32_t ai_tcp_client_ai_link_read(uint8_t* buf, uint32_t max) { return queue_read(kRing, buf, max); }

uint32_t ai_tcp_client_ai_link_write(const uint8_t* bytes, uint32_t len) {
    return link_tx_write(&camera_tx_ring, bytes, len, "ai_tcp_client_ai_link_write");
}
