// Frame version 2 of the 0xAA layer (link/protocol_hal.h): u16 sequence
// number at 5, then tag, target, sub and cmd at 7 to 10.
#pragma once

#include "link/protocol_hal.h"

extern const protocol_obj_t protocol_v2_obj;

uint16_t v2_get_length(const uint8_t* frame);
int v2_check_data(const uint8_t* frame);  // logs a two-byte check mismatch
uint16_t v2_pack(uint8_t* out, const prot_msg* msg);
int v2_unpack(const uint8_t* frame, prot_msg* msg);
