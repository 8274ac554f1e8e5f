// Frame checks: a constant, 8- and 32-bit sums, CRC-8, CRC-16 and CRC-32,
// and the two tables of check functions indexed by check kind 0 to 2.
//
//   CRC-8   polynomial 0x31, reflected (table polynomial 0x8C), no final XOR;
//           from 0, "123456789" gives 0xA1
//   CRC-16  polynomial 0x1021, most significant bit first, no final XOR
//           (XMODEM); from 0, "123456789" gives 0x31C3
//   CRC-32  polynomial 0x04C11DB7, most significant bit first, no reflection,
//           no final XOR; from 0, "123456789" gives 0x89A1897F
// Over no bytes every CRC returns its initial value. All functions are pure;
// the tables are read-only.
#pragma once

#include <array>
#include <cstdint>

extern const std::array<uint8_t, 256> crc8_tab;
extern const std::array<uint16_t, 256> crc16_tab;
extern const std::array<uint32_t, 256> crc32_tab;

uint8_t CRC8_cal(const uint8_t* data, uint32_t length, uint8_t initial);
uint16_t CRC16_cal(const uint8_t* data, uint32_t length, uint16_t initial);
uint32_t CRC32_cal(const uint8_t* data, uint32_t length, uint32_t initial);
// The CRC-16 above, bit by bit without the table.
uint16_t cal_crc16_none_table(const uint8_t* data, uint32_t length, uint16_t initial);

// A check function writes its value into *result and returns the number of
// bytes the check occupies in a frame.
typedef int (*check_func_t)(const uint8_t* data, uint32_t length, uint32_t* result);

int head_none_check(const uint8_t* data, uint32_t length, uint32_t* result);    // 0x55, 1
int data_none_check(const uint8_t* data, uint32_t length, uint32_t* result);    // 0x66, 1
int sum_check_8bits(const uint8_t* data, uint32_t length, uint32_t* result);    // sum mod 256, 1
int sum_check_32bits(const uint8_t* data, uint32_t length, uint32_t* result);   // sum as u32, 4
int crc_check_8bites(const uint8_t* data, uint32_t length, uint32_t* result);   // CRC-8, 1
int crc_check_16bites(const uint8_t* data, uint32_t length, uint32_t* result);  // CRC-16, 2
int crc_check_32bites(const uint8_t* data, uint32_t length, uint32_t* result);  // CRC-32, 4

// Indexed by check kind: 0 constant, 1 8-bit sum, 2 CRC (CRC-8 for the
// header, CRC-16 for the data).
constexpr int CHECK_KIND_COUNT = 3;
extern const std::array<check_func_t, CHECK_KIND_COUNT> head_check_func_tab;
extern const std::array<check_func_t, CHECK_KIND_COUNT> data_check_func_tab;
