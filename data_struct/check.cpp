/*
 * Builds the CRC-8, CRC-16 and CRC-32 lookup tables at compile time from their polynomials, then
 * folds data through them one byte at a time; CRC-32 instead takes sixteen bytes per step through
 * slicing tables. The check wrappers run a CRC, a plain sum or a constant over part of a frame.
 * Each writes its value into *result and returns the width that value takes in the frame. The two
 * dispatch tables pick a wrapper by check kind, one table for headers and one for data. All tables
 * come from constexpr builders and are only read afterwards.
 */
#include "data_struct/check.h"

namespace {
// Table rule: entry i is the register after shifting the byte value i through
// eight steps, least significant bit first here and most significant bit
// first below.
constexpr std::array<uint8_t, 256> make_crc8_lsb(uint8_t poly) {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        // Low bit first: shift right and XOR the polynomial when a 1 falls out. For i = 1 the
        // register runs 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61, 0xBC and ends at 0x5E.
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ poly : c >> 1;
        t[i] = static_cast<uint8_t>(c);
    }
    return t;
}

template <typename T>
constexpr std::array<T, 256> make_crc_msb(T poly) {
    constexpr int shift = 8 * sizeof(T) - 8;
    constexpr T top = T(1) << (8 * sizeof(T) - 1);
    std::array<T, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte goes into the top eight bits, so for 16 bits i = 1 starts as 0x0100. Seven
        // shifts bring it to 0x8000, and the eighth pushes it out, which leaves exactly the
        // polynomial.
        T c = static_cast<T>(T(i) << shift);
        for (int k = 0; k < 8; ++k) c = static_cast<T>((c & top) ? (c << 1) ^ poly : c << 1);
        t[i] = c;
    }
    return t;
}

// Slicing tables for the CRC-32: slice[k][i] is the register after byte i
// followed by k zero bytes, so sixteen bytes are folded in one step. Same
// results as the byte-wise table loop.
constexpr int kSlices = 16;
constexpr std::array<std::array<uint32_t, 256>, kSlices> make_crc32_slices(const std::array<uint32_t, 256>& t0) {
    std::array<std::array<uint32_t, 256>, kSlices> s{};
    s[0] = t0;
    for (int k = 1; k < kSlices; ++k)
        for (unsigned i = 0; i < 256; ++i) s[k][i] = (s[k - 1][i] << 8) ^ t0[s[k - 1][i] >> 24];
    return s;
}

constexpr auto kCrc32Slices = make_crc32_slices(make_crc_msb<uint32_t>(0x04C11DB7u));
}  // namespace

const std::array<uint8_t, 256> crc8_tab = make_crc8_lsb(0x8C);
const std::array<uint16_t, 256> crc16_tab = make_crc_msb<uint16_t>(0x1021);
const std::array<uint32_t, 256> crc32_tab = kCrc32Slices[0];

// These pin known entries, so a broken builder stops the build rather than giving wrong checks.
static_assert(make_crc8_lsb(0x8C)[1] == 0x5E && make_crc8_lsb(0x8C)[3] == 0xE2);
static_assert(make_crc_msb<uint16_t>(0x1021)[1] == 0x1021 && make_crc_msb<uint16_t>(0x1021)[3] == 0x3063);
static_assert(kCrc32Slices[0][1] == 0x04C11DB7u && kCrc32Slices[0][3] == 0x0D4326D9u);

uint8_t CRC8_cal(const uint8_t* data, uint32_t length, uint8_t initial) {
    uint8_t crc = initial;
    for (uint32_t i = 0; i < length; ++i) crc = crc8_tab[crc ^ data[i]];
    return crc;
}

uint16_t CRC16_cal(const uint8_t* data, uint32_t length, uint16_t initial) {
    uint16_t crc = initial;
    for (uint32_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>(crc16_tab[((crc >> 8) ^ data[i]) & 0xFFu] ^ (crc << 8));
    return crc;
}

uint32_t CRC32_cal(const uint8_t* data, uint32_t length, uint32_t initial) {
    const auto& s = kCrc32Slices;
    uint32_t crc = initial;
    uint32_t i = 0;
    // Compares the remaining length rather than i + 16, which cannot wrap because i never passes
    // length.
    for (; length - i >= 16; i += 16) {
        const uint8_t* p = data + i;
        // Only the first four bytes meet the register. A byte at offset j has 15 - j bytes after
        // it, so it uses slice 15 - j.
        const uint32_t x = crc ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
        crc = s[15][x >> 24] ^ s[14][(x >> 16) & 0xFFu] ^ s[13][(x >> 8) & 0xFFu] ^ s[12][x & 0xFFu] ^
              s[11][p[4]] ^ s[10][p[5]] ^ s[9][p[6]] ^ s[8][p[7]] ^ s[7][p[8]] ^ s[6][p[9]] ^ s[5][p[10]] ^
              s[4][p[11]] ^ s[3][p[12]] ^ s[2][p[13]] ^ s[1][p[14]] ^ s[0][p[15]];
    }
    // Leftover bytes go one at a time; 20 bytes make one block plus four here.
    for (; i < length; ++i) crc = crc32_tab[(crc >> 24) ^ data[i]] ^ (crc << 8);
    return crc;
}

uint16_t cal_crc16_none_table(const uint8_t* data, uint32_t length, uint16_t initial) {
    // The wider register keeps the bit shifted past 0x8000 until the mask clears it after each
    // byte.
    uint32_t crc = initial;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= uint32_t{data[i]} << 8;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
        crc &= 0xFFFFu;
    }
    return static_cast<uint16_t>(crc);
}

int head_none_check(const uint8_t*, uint32_t, uint32_t* result) {
    *result = 0x55;
    return 1;
}

int data_none_check(const uint8_t*, uint32_t, uint32_t* result) {
    *result = 0x66;
    return 1;
}

int sum_check_8bits(const uint8_t* data, uint32_t length, uint32_t* result) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    *result = sum;
    return 1;
}

int sum_check_32bits(const uint8_t* data, uint32_t length, uint32_t* result) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += data[i];
    *result = sum;
    // The sum wraps modulo 2^32.
    return 4;
}

int crc_check_8bites(const uint8_t* data, uint32_t length, uint32_t* result) {
    *result = CRC8_cal(data, length, 0);
    return 1;
}

int crc_check_16bites(const uint8_t* data, uint32_t length, uint32_t* result) {
    *result = CRC16_cal(data, length, 0);
    return 2;
}

int crc_check_32bites(const uint8_t* data, uint32_t length, uint32_t* result) {
    *result = CRC32_cal(data, length, 0);
    return 4;
}

// Entry order must match check kinds 0, 1 and 2.
const std::array<check_func_t, CHECK_KIND_COUNT> head_check_func_tab = {
    head_none_check, sum_check_8bits, crc_check_8bites};
const std::array<check_func_t, CHECK_KIND_COUNT> data_check_func_tab = {
    data_none_check, sum_check_8bits, crc_check_16bites};
