// Frame versions 0 and 1 of the 0xAA layer (link/protocol_hal.h): version 0
// carries cmd at byte 5 and no sequence number, version 1 a u16 sequence
// number at 5 and cmd at 7.
#pragma once

#include "link/protocol_hal.h"

extern const protocol_obj_t protocol_v0_obj;
extern const protocol_obj_t protocol_v1_obj;

uint16_t v0_get_length(const uint8_t* frame);
int v0_check_data(const uint8_t* frame);
uint16_t v0_pack(uint8_t* out, const prot_msg* msg);
int v0_unpack(const uint8_t* frame, prot_msg* msg);

uint16_t v1_get_length(const uint8_t* frame);
int v1_check_data(const uint8_t* frame);  // logs a one-byte check mismatch
uint16_t v1_pack(uint8_t* out, const prot_msg* msg);
int v1_unpack(const uint8_t* frame, prot_msg* msg);
