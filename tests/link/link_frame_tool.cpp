// Test tool: builds frames with the product's senders and parses byte
// streams with the product's parsers, so that a Python test can hold both
// against the independent framing module in tools/framing.
//
//   link_frame_tool build    stdin lines "<link> <cmd> <need_ack> <is_ack> <hex data or ->"
//                            stdout one line "FRAME <hex>" (or "NONE") per request
//   link_frame_tool parse <link>
//                            stdin: hex of a byte stream
//                            stdout one line "FRAME <cmd> <need_ack> <is_ack> <seq> <hex data or ->"
//                            per frame delivered
// <link>: camera, server (long); udp, tcp (small).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "data_struct/queue_table.h"
#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"
#include "link/small_protocol_hal.h"

namespace {

std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return n ? s : "-";
}

// Tool output goes to stderr-free stdout lines prefixed "FRAME"; log lines
// may interleave and are ignored by the reader.
void print_frame(prot_msg* m) {
    std::printf("FRAME %02x %d %d %u %s\n", m->cmd, m->need_ack, m->is_ack, m->seq, to_hex(m->data, m->len).c_str());
    std::fflush(stdout);
}
link_action_func take_all(uint8_t, uint8_t) { return print_frame; }

int build() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string link, hex;
        unsigned cmd, need_ack, is_ack;
        if (!(in >> link >> std::hex >> cmd >> need_ack >> is_ack >> hex)) continue;
        const std::vector<uint8_t> data = hex == "-" ? std::vector<uint8_t>{} : from_hex(hex);
        const uint32_t n = static_cast<uint32_t>(data.size());
        uint32_t ring;
        if (link == "camera" || link == "server") {
            ring = link == "camera" ? 1 : 0;
            prot_msg m{};
            m.cmd = static_cast<uint8_t>(cmd);
            m.len = n;
            m.need_ack = static_cast<uint8_t>(need_ack);
            m.is_ack = static_cast<uint8_t>(is_ack);
            m.data = data.data();
            if (link == "camera") long_protocol_tcp_client_send(&m);
            else long_protocol_tcp_server_send(&m);
        } else {
            ring = link == "udp" ? 2 : 3;
            prot_msg m{};
            m.link = static_cast<uint8_t>(link == "udp" ? 1 : 2);
            m.cmd = static_cast<uint8_t>(cmd);
            m.len = n;
            m.need_ack = static_cast<uint8_t>(need_ack);
            m.is_ack = static_cast<uint8_t>(is_ack);
            m.data = data.data();
            m.prot_type = PROT_TYPE_SMALL;
            small_protocol_send(&m);
        }
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        uint32_t got;
        while ((got = read_tx_queue(ring, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + got);
        if (out.empty()) std::printf("NONE\n");
        else std::printf("FRAME %s\n", to_hex(out.data(), out.size()).c_str());
        std::fflush(stdout);
    }
    return 0;
}

int parse(const std::string& link) {
    std::stringstream all;
    all << std::cin.rdbuf();
    const std::vector<uint8_t> bytes = from_hex(all.str());
    if (link == "camera" || link == "server") {
        const bool camera = link == "camera";
        long_link_entity* l = camera ? get_long_link_tcp_client_tab(0) : get_long_link_tcp_server_tab(0);
        l->lookup = take_all;
        for (uint8_t b : bytes) {
            if (camera) long_protocol_tcp_client_parse_char_ontick(0, b);
            else long_protocol_tcp_server_parse_char_ontick(0, b);
        }
    } else {
        small_link_entity* l = get_small_link_info(link == "udp" ? 1 : 2);
        l->lookup = take_all;
        for (uint8_t b : bytes) small_prot_parse_char(l, b);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    queue_table_init();
    if (argc == 2 && std::strcmp(argv[1], "build") == 0) return build();
    if (argc == 3 && std::strcmp(argv[1], "parse") == 0) return parse(argv[2]);
    std::fprintf(stderr, "usage: link_frame_tool build | parse <link>\n");
    return 2;
}
