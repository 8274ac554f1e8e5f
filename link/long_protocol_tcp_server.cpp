// The TCP 37256 link's record, parser entry, per-client reset and ring access;
// its senders and tick are in long_endpoints.cpp.
#include "link/long_protocol_tcp_server.h"

#include <algorithm>

#include "data_struct/queue_table.h"
#include "link/link_tx.h"
#include "log/log.h"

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
    .lookup = nullptr,  // the TCP 37256 command table registers itself at start-up (link/link_tables.h)
    .rx_buf = tcp_camera_rx_buf,
    .rx_buf_size = kRxBufSize,
    .stream_pack_buf = nullptr,  // cmd 0x90 is refused on this link
    .stream_pack_buf_size = 0,
    .tx_pack_buf = tcp_camera_tx_pack_buf,
    .tx_pack_buf_size = kTxPackBufSize,
};

// Orders a reset request (receive thread) against a read of ring 0 (parse
// thread): bytes counted as the old client's are exactly those not yet read.
std::mutex rx_reset_lock;
uint32_t rx_skip = 0;  // bytes of the old client left in receive ring 0, under rx_reset_lock

}  // namespace

long_link_entity* get_long_link_tcp_server_tab(uint32_t index) {
    return index == 0 ? &tcp_server_link : nullptr;
}

void long_protocol_tcp_server_parse_char_ontick(uint8_t index, uint8_t byte) {
    long_link_entity* link = get_long_link_tcp_server_tab(index);
    if (link != nullptr) long_prot_tcp_server_parse_char(link, byte);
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
