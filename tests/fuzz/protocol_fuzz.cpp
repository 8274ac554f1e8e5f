// Fuzz harness of the 0xAA framing layer's receive tick.
//
// Input byte 0: bits 0-1 the link's version (3 has no frame object), bits
// 2-3 the receive buffer size (536, 268, 64, 5), bits 4-7 the most bytes a
// read hands out (1 + 9 x value). The rest is the received byte stream. A
// handler reads every delivered byte, checks that the data lies inside the
// receive buffer and answers with a frame of its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "link/protocol_hal.h"

namespace {

constexpr uint16_t kSizes[] = {2 * PROTOCOL_MAX_FRAME, PROTOCOL_MAX_FRAME, 64, PROTOCOL_HEAD_LEN};
uint8_t rx_storage[2 * PROTOCOL_MAX_FRAME];

const uint8_t* stream;
size_t stream_len;
size_t stream_pos;
size_t per_read;
volatile uint32_t sink;

uint16_t fuzz_read(uint8_t* buf, uint16_t max) {
    const size_t n = std::min({static_cast<size_t>(max), stream_len - stream_pos, per_read});
    std::copy_n(stream + stream_pos, n, buf);
    stream_pos += n;
    return static_cast<uint16_t>(n);
}

uint16_t fuzz_write(const uint8_t* bytes, uint16_t len) {
    uint32_t s = 0;
    for (uint16_t i = 0; i < len; ++i) s += bytes[i];
    sink = s;
    return len;
}

void touch(prot_msg* m) {
    const protocol_link_entity* l = get_link_tab(0);
    if (m->len > PROTOCOL_MAX_DATA || m->data < l->rx_buf || m->data + m->len > l->rx_buf + l->rx_buf_size) {
        __builtin_trap();
    }
    uint32_t s = m->seq + m->cmd + m->sub + m->tag;
    for (uint32_t i = 0; i < m->len; ++i) s += m->data[i];
    sink = s;
    prot_msg ack = *m;
    ack.is_ack = 1;
    protocol_send(&ack);
}

link_action_func lookup(uint8_t, uint8_t cmd) { return (cmd & 1) ? touch : nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    link_tab = {};
    protocol_link_entity* l = get_link_tab(0);
    l->name = "fuzz link";
    l->protocol_version = data[0] & 3;
    l->read = fuzz_read;
    l->write = fuzz_write;
    l->lookup = lookup;
    l->rx_buf = rx_storage;
    l->rx_buf_size = kSizes[(data[0] >> 2) & 3];
    protocol_init();
    stream = data + 1;
    stream_len = size - 1;
    stream_pos = 0;
    per_read = 1 + 9 * (data[0] >> 4);
    for (size_t tick = 0; tick <= stream_len + 1; ++tick) {
        protocol_ontick();
        if (tick % 16 == 0) protocol_link_diag_on_tick();
        if (stream_pos == stream_len && tick > 0) break;
    }
    protocol_ontick();
    protocol_link_diag_on_tick();
    return 0;
}
