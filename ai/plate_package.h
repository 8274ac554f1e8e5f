// A downloaded plate package: its configuration (key file, font and model
// names below the package directory) and its key list.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Where a downloaded plate package is unpacked, and its configuration.
inline constexpr const char* PP_ML_PLATE_DIR = "/run/ai/ml_plate/";
inline constexpr const char* PP_ML_PLATE_CONFIG = "/run/ai/ml_plate/config.json";
// Size of the font and model path buffers of pp_ml_analysis_json_config.
inline constexpr int PP_PATH_LEN = 256;

// Reads the key list of a downloaded package: "#", each line of the file
// (without its line end, in pieces of at most 255 bytes cut on UTF-8
// character boundaries, empty lines included), "#". 0, or -1 when the file
// cannot be opened or holds a NUL byte, which no key can (the list in force
// then stays as it was).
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
