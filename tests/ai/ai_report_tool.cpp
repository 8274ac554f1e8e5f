// Test tool: the link transports of the module (TCP 37256, the camera link,
// UDP and TCP 37260, the serial port) with the AI reports on command, so a
// Python test can read the reports as the camera simulator and the link
// clients receive them.
//
//   ai_report_tool        stdin: one command a line, each answered "DONE"
//     route SW_UDP SW_TCP SW_SERIAL OWED_UDP OWED_TCP OWED_SERIAL
//                         report switches and owed selection answers
//     detect HEX          target report (10 bytes)
//     select RESULT       late selection answer
//     state STATE         tracking state
//     focus X Y           auto focus
//     stats MODEL LABELS CLASS...   per-class counts (statistics mode on)
//     links               "LINKS camera sdk udp tcp": 1 where a peer is up
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_port.h"
#include "data_struct/queue_table.h"
#include "media/oculon/link_sdk/link_entity_common.h"
#include "net/tcp_client.h"
#include "net/tcp_sdk_server.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "uart/uart.h"
#include "media/oculon/link_sdk/link_sdk_tables.h"

namespace {

std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

void run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    ai_info_t* ai = get_ai_info();
    if (cmd == "route") {
        int v[6] = {};
        for (int& x : v) in >> x;
        Oculon_server_protocol_mian_info_t* r = get_Oculon_server_protocol_mian_info();
        r->report_udp = static_cast<uint8_t>(v[0]);
        r->report_tcp = static_cast<uint8_t>(v[1]);
        r->report_uart = static_cast<uint8_t>(v[2]);
        r->pending_udp = static_cast<uint8_t>(v[3]);
        r->pending_tcp = static_cast<uint8_t>(v[4]);
        r->pending_uart = static_cast<uint8_t>(v[5]);
    } else if (cmd == "detect") {
        std::string hex;
        in >> hex;
        const std::vector<uint8_t> bytes = from_hex(hex);
        if (bytes.size() == sizeof(ai_detect_info_t)) {
            {
                std::lock_guard<std::mutex> lock(ai->report_lock);
                std::memcpy(&ai->detect_info, bytes.data(), bytes.size());
            }
            apt_send_info_of_ai_detect(&ai->detect_info);
        }
    } else if (cmd == "select") {
        int r = 0;
        in >> r;
        apt_ack_of_select_ai_target(static_cast<uint8_t>(r));
    } else if (cmd == "state") {
        int s = 0;
        in >> s;
        apt_send_state_of_ai_track(static_cast<uint8_t>(s));
    } else if (cmd == "focus") {
        int x = 0;
        int y = 0;
        in >> x >> y;
        apt_auto_focus(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    } else if (cmd == "stats") {
        int model = 0;
        int labels = 0;
        in >> model >> labels;
        std::vector<ai_detect_box_t> boxes;
        float cls;
        while (in >> cls) {
            ai_detect_box_t b{};
            b.cls = cls;
            boxes.push_back(b);
        }
        ai->ai_model_id = static_cast<uint8_t>(model);
        ai->model_info[model % AI_MODEL_NUM].label_count = static_cast<uint32_t>(labels);
        ai->statistics_mode = 1;
        apt_push_datect_obj_statistics(boxes.data(), static_cast<uint32_t>(boxes.size()));
    } else if (cmd == "links") {
        std::printf("LINKS %u %u %u %u\n", get_tcp_client_info()->link_up.load(),
                    get_tcp_server_info()->client_connected.load(), get_udp_server_info()->peer_valid.load(),
                    get_tcp_sdk_server_info()->client_connected.load());
    }
    std::printf("DONE\n");
    std::fflush(stdout);
}

}  // namespace

int main() {
    queue_table_init();
    uart_init();
    link_sdk_register_tables();
    tcp_server_init();
    tcp_sdk_server_init();
    tcp_client_init();
    udp_server_init();
    std::printf("READY\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) run(line);
    std::fflush(stdout);
    _exit(0);  // the link threads run for the life of the process
}
