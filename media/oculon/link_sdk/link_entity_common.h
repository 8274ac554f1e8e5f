// Routing of module-made requests and answers to the right link, and the
// small links' report switches.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/prot_msg.h"
#include "media/oculon/link_sdk/link_requests.h"

// Small-link routing and report switches, 8 bytes, all 0 at start. Each
// byte is written and read whole.
struct Oculon_server_protocol_mian_info_t {
    std::atomic<uint8_t> prot;          // protocol of the last request a small link's table accepted: 2
    std::atomic<uint8_t> small_link;    // that request's link: 0 serial, 1 UDP 37260, 2 TCP 37260
    std::atomic<uint8_t> report_udp;    // target-report switches (0 or 1)
    std::atomic<uint8_t> report_tcp;
    std::atomic<uint8_t> report_uart;
    std::atomic<uint8_t> pending_udp;   // target-selection answers owed (1)
    std::atomic<uint8_t> pending_tcp;
    std::atomic<uint8_t> pending_uart;
};

Oculon_server_protocol_mian_info_t* get_Oculon_server_protocol_mian_info(void);

// sdk_server_common_send, a request to the TCP 37256 client: link_requests.h.
// An answer to the TCP 37256 client (need-ack 0, is-ack 1).
void sdk_server_common_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n);
// A request to the camera (is-ack 0).
void sdk_client_common_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n, uint8_t need_ack);
// An answer to the camera.
void sdk_client_common_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n);

// A small answer frame on small link 0 serial, 1 UDP 37260 or 2 TCP 37260,
// sent only when the link has a peer to hear it: the serial link always,
// UDP 37260 once a datagram has come in, TCP 37260 while a client is
// connected. 1 when the frame was sent, 0 when the link has no peer.
int sdk_small_common_ack_to_peer(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n);

// The answer to the request msg on the link it came from: TCP 37256 or one
// of the small links; nothing for the camera link.
void Oculon_sdk_direct_common_ack_protocol(const prot_msg* msg, const uint8_t* data, uint32_t n);
// An answer to the last request a small link's table accepted (bytes 0 and
// 1 of the routing record).
void Oculon_sdk_indirect_common_ack_protocol(const prot_msg* msg, const uint8_t* data, uint32_t n);
