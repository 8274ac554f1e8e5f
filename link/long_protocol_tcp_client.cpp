// The camera link's record, parser entry and reset, and its ring access; its
// senders and tick are in long_endpoints.cpp.
#include "link/long_protocol_tcp_client.h"

#include "data_struct/queue_table.h"
#include "link/link_tx.h"
#include "log/log.h"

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
    .lookup = nullptr,  // the camera command table registers itself at start-up (link/link_tables.h)
    .rx_buf = tcp_client_0_camera_rx_buf,
    .rx_buf_size = kRxBufSize,
    .stream_pack_buf = tcp_client_0_camera_stream_pack_buf,
    .stream_pack_buf_size = kStreamPackBufSize,
    .tx_pack_buf = tcp_client_0_camera_tx_pack_buf,
    .tx_pack_buf_size = kTxPackBufSize,
};

}  // namespace

long_link_entity* get_long_link_tcp_client_tab(uint32_t index) {
    return index == 0 ? &tcp_client_link : nullptr;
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

void long_protocol_tcp_client_parse_reset(uint8_t index) {
    long_link_entity* link = get_long_link_tcp_client_tab(index);
    if (link != nullptr) link->reset_req.fetch_add(1, std::memory_order_release);
}

uint32_t ai_tcp_client_ai_link_read(uint8_t* buf, uint32_t max) { return queue_read(kRing, buf, max); }

uint32_t ai_tcp_client_ai_link_write(const uint8_t* bytes, uint32_t len) {
    return link_tx_write(&camera_tx_ring, bytes, len, "ai_tcp_client_ai_link_write");
}
