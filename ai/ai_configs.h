// The AI engine's settings file: which functions are on, the model table,
// thresholds, the plate package and the tracker settings. AIConfig keeps the
// file flattened (an object keyed by JSON pointer), reads every setting into
// the AI state record with a default for each, and writes the file back.
//
// AIConfig holds no lock: load and parse run on the AI main thread at start,
// update and save later on the model-management worker alone.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ai/ai.h"

class AIConfig {
public:
    // Keeps the path and builds the tables; neither logs nor reads the file
    // (the global instance is built before the logger starts).
    explicit AIConfig(std::string path);
    ~AIConfig() = default;
    AIConfig(const AIConfig&) = delete;
    AIConfig& operator=(const AIConfig&) = delete;

    // Reads the file into the configuration: 0, or -1 when it cannot be
    // opened or parsed (the configuration is then left as it was).
    int loadConfig();
    // Reads every setting into get_ai_info(), loading the file first when
    // nothing is loaded. -1 when that load failed (defaults taken), else 0.
    int parseConfig();
    // The value under key (a JSON pointer), or def when there is none or it
    // is the empty string.
    nlohmann::json getConfig(const std::string& key, const nlohmann::json& def);
    // Stores value under key, adding the key when missing: 0 or -1.
    int updateConfig(const std::string& key, const nlohmann::json& value);
    // Writes the configuration to the file (nested, 4-space indentation,
    // keys in byte order): 0 or -1. The file is replaced whole, readable by
    // its owner only since it holds the package password.
    int saveConfig();
    // Stores each value under its key, in order, and writes the file, as one
    // whole-file replace: 0; or -1 (logged) with neither the file nor the
    // configuration changed, so the file and what a later save writes keep
    // naming what was in force.
    int updateAndSaveConfig(const std::vector<std::pair<std::string, nlohmann::json>>& changes);
    // Whether the file can hold text as a value: JSON text is UTF-8, so a
    // text that is not is refused by the save.
    static bool canHoldText(const std::string& text);

private:
    td_bool read_bool(const std::string& key, td_bool def);
    uint32_t read_u32(const std::string& key, uint32_t def);
    float read_f32(const std::string& key, float def);
    int32_t read_name(const std::string& key, const std::map<std::string, int32_t>& table, int32_t def);
    void read_string(const std::string& key, const std::string& def, char* dst, size_t size);
    // Writes the flat configuration to the file: 0 or -1 (logged).
    int write_flat(const nlohmann::json& flat);

    std::string path_;
    nlohmann::json config_;  // flat: JSON pointer -> value; null until loaded or set

    std::map<std::string, int32_t> model_names_;
    std::map<std::string, int32_t> resize_names_;
    std::map<std::string, int32_t> npu_names_;
    std::map<bool, td_bool> bool_values_;
    std::map<std::string, int32_t> load_type_names_;
    std::map<std::string, int32_t> tracker_names_;

    std::string default_model_path_[AI_MODEL_NUM];
    std::string default_label_path_[AI_MODEL_NUM];
    std::string default_ttf_path_;
    std::string default_geo_codes_;
    std::string default_pkg_md5_;
    std::string default_path_7z_;
    std::string default_passwd_7z_;
};

// The one instance, for "/app/cfg/ai/configs/configs.json".
extern AIConfig ai_config;
