// Fuzz harness of the long-protocol parsers of both links, with dispatch,
// bridging to the other link and the per-connection reset.
//
// Input: byte 0 picks the path (bit 0: TCP 37256 through receive ring 0 and
// the link's read function, else the camera link byte by byte; bit 1: a
// parser reset halfway), the rest is the received byte stream.
#include <cstddef>
#include <cstdint>

#include "data_struct/queue_table.h"
#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"

namespace {

volatile uint32_t sink;

// Reads every byte it is given, so that a handler past the frame shows up.
void touch(prot_msg* m) {
    uint32_t s = m->seq + m->cmd;
    for (uint32_t i = 0; i < m->len; ++i) s += m->data[i];
    sink = s;
}

// Odd commands have a handler; even ones are bridged to the other link.
link_action_func lookup(uint8_t, uint8_t cmd) { return (cmd & 1) ? touch : nullptr; }

void drain_tx() {
    uint8_t buf[4096];
    for (uint32_t ring : {0u, 1u}) {
        while (read_tx_queue(ring, buf, sizeof buf) > 0) {
        }
    }
}

bool set_up() {
    queue_table_init();
    get_long_link_tcp_client_tab(0)->lookup = lookup;
    get_long_link_tcp_server_tab(0)->lookup = lookup;
    return true;
}

void feed_server(const uint8_t* data, size_t size) {
    long_link_entity* link = get_long_link_tcp_server_tab(0);
    size_t pos = 0;
    while (pos < size) {
        const uint32_t stored = write_rx_queue(0, data + pos, static_cast<uint32_t>(size - pos));
        pos += stored;
        uint8_t buf[4096];
        uint32_t n;
        while ((n = link->read(buf, sizeof buf)) > 0) {
            for (uint32_t i = 0; i < n; ++i) long_protocol_tcp_server_parse_char_ontick(0, buf[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    if (size == 0) return 0;
    const uint8_t sel = data[0];
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    const size_t half = (sel & 2) ? n / 2 : n;
    long_prot_parse_clear(get_long_link_tcp_client_tab(0));
    long_prot_parse_clear(get_long_link_tcp_server_tab(0));
    if (sel & 1) {
        feed_server(bytes, half);
        if (half < n) {
            // Part of the new client's bytes arrive before the reset is applied.
            long_protocol_tcp_server_parse_reset(0);
            feed_server(bytes + half, n - half);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            if (i == half) long_protocol_tcp_client_parse_reset(0);
            long_protocol_tcp_client_parse_char_ontick(0, bytes[i]);
        }
    }
    drain_tx();
    return 0;
}
