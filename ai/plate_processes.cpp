#include "ai/plate_processes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "media/oculon/placeholder_calls.h"

const char* const pp_plate_table[PP_TABLE_SIZE] = {
    "#",
    // provinces
    "京", "沪", "津", "渝", "冀", "晋", "蒙", "辽", "吉", "黑", "苏", "浙", "皖", "闽", "赣", "鲁",
    "豫", "鄂", "湘", "粤", "桂", "琼", "川", "贵", "云", "藏", "陕", "甘", "青", "宁", "新",
    // special plates
    "学", "警", "港", "澳", "挂", "使", "领", "民", "航", "危",
    // digits
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    // letters without I and O
    "A", "B", "C", "D", "E", "F", "G", "H", "J", "K", "L", "M", "N", "P", "Q", "R", "S", "T", "U",
    "V", "W", "X", "Y", "Z",
    "险", "品",
    // colours 0 to 4
    "黑", "蓝", "绿", "白", "黄",
    // layers 0 and 1
    "单", "双",
};

namespace {

// Keys of a downloaded plate package, "#" first and last; empty until a
// package's key file is read.
std::vector<std::string> g_ml_keys;

const char* table_key(int table, int32_t index) {
    if (index < 0) return nullptr;
    if (table == 1) {
        return index < PP_TABLE_SIZE ? pp_plate_table[index] : nullptr;
    }
    auto i = static_cast<size_t>(index);
    return i < g_ml_keys.size() ? g_ml_keys[i].c_str() : nullptr;
}

// Copies name (or nothing) into a NUL-terminated field of PP_NAME_LEN bytes.
void set_name(char* field, const char* name) {
    std::memset(field, 0, PP_NAME_LEN);
    if (name != nullptr) {
        std::strncpy(field, name, PP_NAME_LEN - 1);
    }
}

}  // namespace

void pp_decode_plate(const int32_t* indexes, char* text, int32_t* info, int table) {
    std::memset(text, 0, PP_PLATE_LEN);
    info[0] = 0;
    size_t used = 0;
    int32_t previous = 0;
    for (int i = 0; i < PP_PLATE_INDEXES; ++i) {
        const int32_t index = indexes[i];
        const char* key = table_key(table, index);
        const bool blank = key == nullptr || std::strcmp(key, "#") == 0;
        if (!blank && index != previous) {
            const size_t len = std::strlen(key);
            if (used + len > PP_PLATE_LEN - 1) break;  // whole keys only, terminator kept
            std::memcpy(text + used, key, len);
            used += len;
            info[0] += 1;
            info[info[0]] = index;
        }
        previous = index;
    }
}

void pp_decode_plate_color(int32_t index, char* text, int32_t* info) {
    const bool known = index >= 0 && index < PP_TABLE_LAYER_BASE - PP_TABLE_COLOR_BASE;
    set_name(text + PP_COLOR_OFFSET, known ? pp_plate_table[PP_TABLE_COLOR_BASE + index] : nullptr);
    info[PP_INFO_COLOR] = index;
}

void pp_decode_plate_type(int32_t index, char* text, int32_t* info) {
    const bool known = index >= 0 && index < PP_TABLE_SIZE - PP_TABLE_LAYER_BASE;
    set_name(text + PP_LAYER_OFFSET, known ? pp_plate_table[PP_TABLE_LAYER_BASE + index] : nullptr);
    info[PP_INFO_LAYER] = index;
}

// ---- Votes, plate-number patterns and the plate package's configuration ----

namespace {


// Plate vote entry: hits, character count, the character indexes, zeros.
constexpr std::size_t kVoteLen = 24;
// Pieces in which key lines are read.
constexpr std::size_t kKeyPiece = 255;

std::map<std::string, std::vector<int32_t>> g_plate_votes;
std::map<int32_t, int32_t> g_colour_votes;

// Plate-number patterns, as wide-character ECMAScript expressions.
const std::wregex g_conventional_plate(
    L"^[京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼使领A-Z]{1}[ABCDEFGHJKLMNPQRSTUVWXY]{1}"
    L"[ABCDEFGHJKLNMxPQRSTUVWXYZ 0-9]{4}[ABCDEFGHJKLNMxPQRSTUVWXYZ 0-9挂学警港澳]{1}$");
const std::wregex g_new_energy_plate(
    L"^[京津晋冀蒙辽吉黑沪苏浙皖闽赣鲁豫鄂湘粤桂琼渝川贵云藏陕甘青宁新]{1}[ABCDEFGHJKLMNPQRSTUVWXY]{1}[1-9DF]{1}"
    L"[1-9ABCDEFGHJKLMNPQRSTUVWXYZ]{4}[1-9DF]$");

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The longest prefix of s of at most max bytes that ends on a UTF-8
// character boundary.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t n = max;
    while (n > 0 && is_continuation(static_cast<unsigned char>(s[n]))) --n;
    return n;
}

// UTF-8 to a wide string; false for malformed input.
bool to_wide(std::string_view s, std::wstring* out) {
    out->clear();
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if (!is_continuation(cc)) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out->push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return true;
}

bool matches(const char* text, const std::wregex& pattern) {
    std::wstring w;
    return text != nullptr && to_wide(text, &w) && std::regex_match(w, pattern);
}

// The plate string of a text, bounded by its field.
std::string plate_string(const char* text) {
    std::string_view s(text, strnlen(text, PP_PLATE_LEN - 1));
    return std::string(s.substr(0, utf8_cut(s, PP_PLATE_LEN - 1)));
}

// A name from the configuration that may be used below the package
// directory: relative, without "." or ".." components or empty components.
bool package_file_name(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    std::stringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return name.back() != '/';
}

// A file name of the configuration, or empty when it is missing, not a
// string, or an empty string.
std::string config_name(const nlohmann::json& config, const char* key) {
    nlohmann::json v = pp_get_config(config, key, nullptr);
    if (!v.is_string()) return {};
    return v.get<std::string>();
}

}  // namespace

void pp_set_plate_string(char* field, const std::string& plate) {
    std::size_t n = utf8_cut(plate, PP_PLATE_LEN - 1);
    std::memcpy(field, plate.data(), n);
    std::memset(field + n, 0, PP_PLATE_LEN - n);
}

bool pp_is_new_plate(const char* text) { return matches(text, g_new_energy_plate); }

int pp_plate_map_add(const char* text, const int32_t* info, int32_t colour, model_manage_load_type_e load_type) {
    const int32_t count = info[0];
    if (count < 0 || count > PP_PLATE_INDEXES) return -1;
    const std::string plate = plate_string(text);
    if (load_type == BUILT_IN) {
        if (count != 7 && count != 8) return -1;
        if (!matches(plate.c_str(), g_conventional_plate) && !matches(plate.c_str(), g_new_energy_plate)) return -1;
    }
    pp_plate_color_map_add(colour);
    auto it = g_plate_votes.find(plate);
    if (it != g_plate_votes.end()) {
        it->second[0] += 1;
        return 0;
    }
    std::vector<int32_t> entry(kVoteLen, 0);
    entry[0] = 1;
    entry[1] = count;
    std::copy(info + 1, info + 1 + count, entry.begin() + 2);
    g_plate_votes.emplace(plate, std::move(entry));
    return 0;
}

int pp_plate_map_get(char* text, int32_t* info) {
    if (g_plate_votes.empty()) return -1;
    auto best = g_plate_votes.begin();
    for (auto it = g_plate_votes.begin(); it != g_plate_votes.end(); ++it) {
        if (it->second[0] >= best->second[0]) best = it;
    }
    pp_set_plate_string(text, best->first);
    const auto& entry = best->second;
    info[0] = entry[1];
    std::copy(entry.begin() + 2, entry.begin() + 2 + entry[1], info + 1);
    return 0;
}

int pp_plate_color_map_add(int32_t colour) { return ++g_colour_votes[colour]; }

int pp_plate_color_map_get(int32_t* out) {
    if (g_colour_votes.empty()) return -1;
    auto best = g_colour_votes.begin();
    for (auto it = g_colour_votes.begin(); it != g_colour_votes.end(); ++it) {
        if (it->second >= best->second) best = it;
    }
    *out = best->first;
    return 0;
}

void pp_plate_map_clear(void) { g_plate_votes.clear(); }

void pp_plate_color_map_clear(void) { g_colour_votes.clear(); }

const std::vector<std::string>& pp_get_ml_keys(void) { return g_ml_keys; }

int pp_load_ml_keys(const char* path) {
    // Read into a new list: a key file that cannot be read leaves the keys
    // in force.
    std::vector<std::string> keys{"#"};
    std::ifstream in(path);
    if (!in.is_open()) {
        AI_LOGE("open geo_code_path file(%s) failed!", path);
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::string_view rest(line);
        do {
            std::size_t n = utf8_cut(rest, kKeyPiece);
            if (n == 0 && !rest.empty()) n = std::min(rest.size(), kKeyPiece);  // not UTF-8: plain bytes
            keys.emplace_back(rest.substr(0, n));
            rest.remove_prefix(n);
        } while (!rest.empty());
    }
    keys.emplace_back("#");
    g_ml_keys.swap(keys);
    AI_LOGI("load ml keys num: %zu", g_ml_keys.size());
    return 0;
}

nlohmann::json pp_get_config(const nlohmann::json& json, const std::string& key, const nlohmann::json& default_val) {
    if (json.is_null()) {
        AI_LOGW("config json is null, use default val.");
        return default_val;
    }
    try {
        const nlohmann::json& value = json.at(key);
        if (value == "") {
            AI_LOGD("get config json key(%s) is empty, use default val.", key.c_str());
            return default_val;
        }
        AI_LOGD("get config json [%s:%s] success.", key.c_str(),
                value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return value;
    } catch (const nlohmann::json::exception& e) {
        AI_LOGD("get config json error, use default val, error info: '%s'", e.what());
        return default_val;
    }
}

int pp_ml_analysis_json_config(char* font_path, char* model_path) {
    std::ifstream in(PP_ML_PLATE_CONFIG);
    if (!in.is_open()) {
        AI_LOGE("config file(%s) load fail", PP_ML_PLATE_CONFIG);
        return -1;
    }
    // The package comes from outside: a file that is not JSON is refused
    // like one that holds null.
    nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded() || config.is_null()) {
        AI_LOGE("config json is null");
        return -1;
    }
    const std::string key_file = config_name(config, "key_file");
    if (key_file.empty()) {
        AI_LOGE("key_file is null");
        return -1;
    }
    const std::string fonts_file = config_name(config, "fonts_file");
    if (fonts_file.empty()) {
        AI_LOGE("fonts_file is null");
        return -1;
    }
    const std::string model_file = config_name(config, "model_file");
    if (model_file.empty()) {
        AI_LOGE("model_file is null");
        return -1;
    }
    for (const std::string* name : {&key_file, &fonts_file, &model_file}) {
        if (!package_file_name(*name)) {
            AI_LOGE("config file name(%s) is not inside the package", name->c_str());
            return -1;
        }
    }
    const std::string key_path = std::string(PP_ML_PLATE_DIR) + key_file;
    int r = pp_load_ml_keys(key_path.c_str());
    if (r != 0) {
        AI_LOGE("pp_load_ml_keys[%s] is error:%d", key_path.c_str(), r);
        return r;
    }
    std::snprintf(font_path, PP_PATH_LEN, "%s%s", PP_ML_PLATE_DIR, fonts_file.c_str());
    std::snprintf(model_path, PP_PATH_LEN, "%s%s", PP_ML_PLATE_DIR, model_file.c_str());
    AI_LOGD("get plate ttf_path from json: %s", font_path);
    AI_LOGD("get plate model_path from json: %s", model_path);
    return 0;
}

// Placeholder until the plate thread lands: records the call only.
void thread_plate_process_func(void) { placeholder_call("thread_plate_process_func()"); }
