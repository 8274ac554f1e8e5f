// The plate package's configuration and key list (see plate_package.h).
#include "ai/plate_package.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ai/plate_processes.h"
#include "log/log.h"

namespace {

// Pieces in which key lines are read.
constexpr std::size_t kKeyPiece = 255;

// Keys of a downloaded plate package, "#" first and last; empty until a
// package's key file is read.
std::vector<std::string> g_ml_keys;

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
        // A key goes into the plate string, a text ended by a NUL byte: a
        // file with one (a model or a font named as the key file) is no
        // key list.
        if (line.find('\0') != std::string::npos) {
            AI_LOGE("key file(%s) holds a NUL byte: no key list", path);
            return -1;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::string_view rest(line);
        do {
            std::size_t n = pp_utf8_cut(rest, kKeyPiece);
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
    // A path cut to its field would name another file, at the next start
    // too: such a package is refused.
    for (const std::string* name : {&fonts_file, &model_file}) {
        if (std::strlen(PP_ML_PLATE_DIR) + name->size() >= static_cast<std::size_t>(PP_PATH_LEN)) {
            AI_LOGE("config file name(%s) makes a path longer than %d bytes", name->c_str(), PP_PATH_LEN - 1);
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
