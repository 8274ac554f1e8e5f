// Fuzz harness of the small-protocol parser and pump.
//
// Input: byte 0 picks the link (0 serial: byte by byte; 1 UDP and 2 TCP
// 37260: through their receive ring and the pump) and, with bit 2, a reset
// halfway; the rest is the received byte stream.
#include <cstddef>
#include <cstdint>

#include "data_struct/queue_table.h"
#include "link/small_protocol_hal.h"

namespace {

volatile uint32_t sink;

void touch(prot_msg* m) {
    uint32_t s = m->seq + m->cmd;
    for (uint32_t i = 0; i < m->len; ++i) s += m->data[i];
    sink = s;
    // Answer on the same link, as the command handlers do.
    prot_msg ack{};
    ack.link = m->link;
    ack.cmd = m->cmd;
    ack.len = m->len > 1014 ? 1014 : m->len;
    ack.data = m->data;
    ack.is_ack = 1;
    ack.prot_type = PROT_TYPE_SMALL;
    small_protocol_send(&ack);
}

link_action_func lookup(uint8_t, uint8_t cmd) { return (cmd & 1) ? touch : nullptr; }

bool set_up() {
    queue_table_init();
    for (uint32_t i = 0; i < SMALL_LINK_COUNT; ++i) get_small_link_info(i)->lookup = lookup;
    return true;
}

void pump(uint32_t index, uint32_t ring, const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        pos += write_rx_queue(ring, data + pos, static_cast<uint32_t>(size - pos));
        while (rx_queue_length(ring) > 0) small_prot_run_unpack_item(index);
        uint8_t buf[4096];
        while (read_tx_queue(ring, buf, sizeof buf) > 0) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    if (size == 0) return 0;
    const uint32_t index = data[0] % SMALL_LINK_COUNT;
    const bool reset = data[0] & 4;
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    const size_t half = reset ? n / 2 : n;
    small_link_entity* link = get_small_link_info(index);
    link->state = 0;
    link->rx_count = 0;
    if (index == 0) {
        for (size_t i = 0; i < n; ++i) small_prot_parse_char(link, bytes[i]);
    } else {
        const uint32_t ring = index + 1;  // UDP: ring 2, TCP 37260: ring 3
        pump(index, ring, bytes, half);
        if (half < n) {
            small_prot_parse_reset(index);
            pump(index, ring, bytes + half, n - half);
        }
    }
    return 0;
}
