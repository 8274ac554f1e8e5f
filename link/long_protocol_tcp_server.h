// The TCP 37256 link: long protocol, module as server, byte ring 0.
#pragma once

#include <cstdint>

#include "link/long_protocol.h"

// The TCP 37256 link's record (index 0 only; nullptr otherwise).
long_link_entity* get_long_link_tcp_server_tab(uint32_t index);

// Logs the link's name and sets its sequence number to 0 (start-up does not
// call it).
void long_protocol_tcp_server_init(void);

// Builds one frame from msg and stores it in transmit ring 0; cmd 0x90 is
// refused on this link.
void long_protocol_tcp_server_send(prot_msg* msg);
// A request to the TCP 37256 client (is-ack 0). Returns 0.
int long_tcp_server_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len, uint8_t need_ack);
// An answer to the TCP 37256 client (need-ack 0, is-ack 1). Returns 0.
int long_tcp_server_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len);

// One received byte into the TCP 37256 parser; handlers run on the calling
// thread ("tcp_parse").
void long_protocol_tcp_server_parse_char_ontick(uint8_t index, uint8_t byte);
void long_prot_tcp_server_parse_char(long_link_entity* link, uint8_t byte);
// After each pass of the parse thread: a run of junk still open is logged
// unless a pass logged one less than a second ago or the link has used
// its lines of the period (link/link_junk.h).
void long_protocol_tcp_server_parse_tick(uint8_t index);

// A new client: call from the receive thread when it accepts a client,
// before it stores that client's first bytes in receive ring 0. The next
// read through the link's read function first skips the bytes the old
// client left in the receive ring and drops the parser's partly received
// frame. The transmit ring is untouched: what is queued goes to the new
// client.
void long_protocol_tcp_server_parse_reset(uint8_t index);

// The record's read and write functions (byte ring 0). The parse thread
// reads through the read function, which applies a pending reset.
uint32_t ai_tcp_server_ai_camera_link_read(uint8_t* buf, uint32_t max);
uint32_t ai_tcp_server_ai_camera_link_write(const uint8_t* bytes, uint32_t len);
