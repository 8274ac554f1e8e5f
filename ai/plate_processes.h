// Plate recognition helpers: decoding of the recognition model's output
// into the plate result text and info.
//
// The pieces: plate_processes.cpp (the character table, the decoding of a
// reading, the plate string field), plate_votes (votes over readings and
// the plate-number patterns), plate_package (a downloaded plate package's
// configuration and key list), plate_thread (the thread that reads the
// crops). This header includes them all.
//
// Plate result text (120 bytes): plate string [0, 100), colour name
// [100, 110), layer name [110, 120), each UTF-8 and NUL-terminated.
// Plate info (25 i32): [0] character count, [1..22] character indexes in
// reading order, [23] colour index, [24] layer index.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "ai/plate_package.h"
#include "ai/plate_thread.h"
#include "ai/plate_votes.h"

inline constexpr int PP_TEXT_LEN = 120;
inline constexpr int PP_PLATE_LEN = 100;  // plate string bytes, terminator included
inline constexpr int PP_COLOR_OFFSET = 100;
inline constexpr int PP_LAYER_OFFSET = 110;
inline constexpr int PP_NAME_LEN = 10;
inline constexpr int PP_INFO_LEN = 25;
inline constexpr int PP_INFO_COLOR = 23;
inline constexpr int PP_INFO_LAYER = 24;
inline constexpr int PP_PLATE_INDEXES = 22;

// The built-in character table: "#" (blank), provinces, special
// characters, digits, letters without I and O, then the five colour names
// (78 to 82) and the two layer names (83, 84).
inline constexpr int PP_TABLE_SIZE = 85;
inline constexpr int PP_TABLE_COLOR_BASE = 78;
inline constexpr int PP_TABLE_LAYER_BASE = 83;
extern const char* const pp_plate_table[PP_TABLE_SIZE];

// Reads PP_PLATE_INDEXES indexes into text (plate string) and info (count
// and indexes). table 1: the built-in table; 0: the loaded key list. A
// blank adds nothing, nor does an index equal to the one before it; an
// index outside the table counts as a blank. A key that would not fit in
// the plate string ends the reading there.
void pp_decode_plate(const int32_t* indexes, char* text, int32_t* info, int table);

// Colour index (0 black, 1 blue, 2 green, 3 white, 4 yellow): its name into
// the colour field, the index into info[23]. An unknown index leaves the
// name empty.
void pp_decode_plate_color(int32_t index, char* text, int32_t* info);

// Layer index (0 single, 1 double): its name into the layer field, the
// index into info[24]. An unknown index leaves the name empty.
void pp_decode_plate_type(int32_t index, char* text, int32_t* info);

// Copies a plate string into a plate string field: at most 99 bytes, cut on
// a UTF-8 character boundary, NUL-terminated.
void pp_set_plate_string(char* field, const std::string& plate);
// The longest prefix of s of at most max bytes that ends on a UTF-8
// character boundary.
std::size_t pp_utf8_cut(std::string_view s, std::size_t max);
