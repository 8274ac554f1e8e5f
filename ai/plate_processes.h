// Plate recognition helpers: decoding of the recognition model's output
// into the plate result text and info.
//
// Plate result text (120 bytes): plate string [0, 100), colour name
// [100, 110), layer name [110, 120), each UTF-8 and NUL-terminated.
// Plate info (25 i32): [0] character count, [1..22] character indexes in
// reading order, [23] colour index, [24] layer index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai.h"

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

// ---- Votes, plate-number patterns and the plate package's configuration ----
//

// Where a downloaded plate package is unpacked, and its configuration.
inline constexpr const char* PP_ML_PLATE_DIR = "/run/ai/ml_plate/";
inline constexpr const char* PP_ML_PLATE_CONFIG = "/run/ai/ml_plate/config.json";
// Size of the font and model path buffers of pp_ml_analysis_json_config.
inline constexpr int PP_PATH_LEN = 256;

// The votes. Every call happens under the AI state's plate text lock.
//
// A reading (text's plate string, info's count and indexes) votes for its
// plate string and for its colour. With BUILT_IN models a reading of other
// than 7 or 8 characters, or one that fits neither plate-number pattern,
// casts no vote. 0 when the vote was cast, -1 when it was dropped.
int pp_plate_map_add(const char* text, const int32_t* info, int32_t colour, model_manage_load_type_e load_type);
// The plate string with the most hits (a later string in ascending order
// wins a tie) into text's plate string, its count and indexes into info;
// -1 when nothing was voted.
int pp_plate_map_get(char* text, int32_t* info);
// The colour with the most votes (a later colour wins a tie); -1 when none.
int pp_plate_color_map_get(int32_t* out);
// One colour vote more; the colour's new count.
int pp_plate_color_map_add(int32_t colour);
void pp_plate_map_clear(void);
void pp_plate_color_map_clear(void);

// Whether a UTF-8 plate string matches the 8-character new-energy pattern in
// full (false for text that is not valid UTF-8).
bool pp_is_new_plate(const char* text);

// Copies a plate string into a plate string field: at most 99 bytes, cut on
// a UTF-8 character boundary, NUL-terminated.
void pp_set_plate_string(char* field, const std::string& plate);

// Reads the key list of a downloaded package: "#", each line of the file
// (without its line end, in pieces of at most 255 bytes cut on UTF-8
// character boundaries, empty lines included), "#". 0, or -1 when the file
// cannot be opened (the list in force then stays as it was).
int pp_load_ml_keys(const char* path);
// The loaded key list (read while holding the model lock).
const std::vector<std::string>& pp_get_ml_keys(void);

// json[key], or default_val when json is null, not an object, lacks the key
// or holds the empty string.
nlohmann::json pp_get_config(const nlohmann::json& json, const std::string& key, const nlohmann::json& default_val);

// Reads the plate package's configuration: loads its key file and writes
// the paths of its font and model (PP_PATH_LEN bytes each). The file names
// must be relative and free of ".." components, and the font's and the
// model's paths must fit their buffers whole. 0, or -1 (or the key
// loader's status) on failure.
int pp_ml_analysis_json_config(char* font_path, char* model_path);

// The plate thread: reads the crops of the plate image queue while the AI
// runs. Started by the AI main thread when plate recognition is enabled.
void thread_plate_process_func(void);
