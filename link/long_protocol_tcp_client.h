// The camera link: long protocol, module as client, transmit ring 1.
#pragma once

#include <cstdint>

#include "link/long_protocol.h"

// The camera link's record (index 0 only; nullptr otherwise).
long_link_entity* get_long_link_tcp_client_tab(uint32_t index);

// Logs the link's name and sets its sequence number to 0. The records are
// static and usable from process start, so start-up does not call it.
void long_protocol_tcp_client_init(void);

// Builds one frame from msg (link, cmd, len, need_ack, is_ack, data) and
// stores it in the transmit ring. cmd 0x90 is built in the 4,096-byte stream
// pack buffer with sequence number 0.
void long_protocol_tcp_client_send(prot_msg* msg);
// A request to the camera (is-ack 0). Returns 0.
int long_tcp_client_send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len, uint8_t need_ack);
// An answer to the camera (need-ack 0, is-ack 1). Returns 0.
int long_tcp_client_ack_protocol(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len);

// One received byte into the camera link's parser; handlers run on the
// calling thread (the camera receive thread).
void long_protocol_tcp_client_parse_char_ontick(uint8_t index, uint8_t byte);
void long_prot_tcp_client_parse_char(long_link_entity* link, uint8_t byte);
// After each received chunk is parsed: a run of junk still open is logged
// unless a pass logged one less than a second ago or the link has used
// its lines of the period (link/link_junk.h).
void long_protocol_tcp_client_parse_tick(uint8_t index);

// Asks the parser to drop a partly received frame before it takes the next
// byte. Any thread may call it; call it for every new camera connection
// before its first byte is parsed.
void long_protocol_tcp_client_parse_reset(uint8_t index);

// The record's read and write functions (byte ring 1). The read function is
// not used: the camera receive thread feeds the parser from its socket.
uint32_t ai_tcp_client_ai_link_read(uint8_t* buf, uint32_t max);
uint32_t ai_tcp_client_ai_link_write(const uint8_t* bytes, uint32_t len);
