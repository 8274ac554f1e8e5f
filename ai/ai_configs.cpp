/*
 * Reads the engine's JSON configuration into the shared AI record and writes changes back.
 * loadConfig parses the file and flattens it into a one-level object keyed by JSON pointers;
 * getConfig looks keys up there with a fallback default. The typed readers build on getConfig, and
 * parseConfig uses them to fill ai_info_t. parseConfig loads the file itself when nothing is
 * loaded yet. Updates change the flat object and are saved by unflattening it back into nested
 * JSON.
 */
#include "ai/ai_configs.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include "log/log.h"
#include "misc/file/file_replace.h"

using nlohmann::json;

AIConfig ai_config("/app/cfg/ai/configs/configs.json");

namespace {

// The file holds the plate package's password: owner only.
constexpr mode_t kConfigFileMode = 0600;

// Flattened keys of a model slot look like "/model_info/model/0/model_id".
const std::string kModelKey = "/model_info/model/";

// Keys whose value is a password: their value never reaches the log.
bool is_secret_key(const std::string& key) {
    // Matched case-insensitively anywhere in the key, so "/plate_info/passwd_7z" counts as secret.
    std::string lower(key);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("passwd") != std::string::npos || lower.find("password") != std::string::npos;
}

// model_key(2, "/is_use") gives "/model_info/model/2/is_use".
std::string model_key(int index, const char* tail) { return kModelKey + std::to_string(index) + tail; }

// Copies text into a field of size bytes, cut to size - 1 and terminated.
void copy_cut(char* dst, size_t size, const std::string& text) {
    // size must be at least 1. With the 3-byte geo-code field, "CN" is copied whole and "CHN" is
    // cut to "CH".
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

}  // namespace

// The default path tables are indexed by model_enum value, matching the order of the enumerators.
AIConfig::AIConfig(std::string path)
    : path_(std::move(path)),
      model_names_{{"YOLO_NORMAL", YOLO_NORMAL}, {"YOLO_INSULATOR", YOLO_INSULATOR}, {"YOLO_IR", YOLO_IR},
                   {"YOLO_USER", YOLO_USER},     {"PLATE_DETECT", PLATE_DETECT},     {"PLATE_REC", PLATE_REC}},
      resize_names_{{"RESIZE", RESIZE}, {"LETTERBOX", LETTERBOX}},
      npu_names_{{"NPU", NPU}, {"SVP_NPU", SVP_NPU}},
      bool_values_{{true, TD_TRUE}, {false, TD_FALSE}},
      load_type_names_{{"ON_LINE", ON_LINE}, {"BUILT_IN", BUILT_IN}, {"TF_CAED", TF_CAED}, {"TF_CAED_BI", TF_CAED_BI}},
      tracker_names_{{"bytetrack", bytetrack}, {"botsort", botsort}},
      default_model_path_{"/run/ai/models/yolov6m_9cls_npu_1_ga_tune.om",
                          "/run/ai/models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om",
                          "/run/ai/models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om", "/mnt/user_model.qaromodel",
                          "/run/ai/models/plate_detect_no_cal_npu.om", "/run/ai/models/plate_rec_color_no_cal_npu.om"},
      default_label_path_{"/run/ai/configs/classes_9cls.name", "/run/ai/configs/classes_flir.name",
                          "/run/ai/configs/classes_flir.name", "/mnt/classes_user.name", "", ""},
      default_ttf_path_("/run/ai/configs/platech.ttf"),
      default_geo_codes_("CN") {}

int AIConfig::loadConfig() {
    std::ifstream in(path_, std::ios::binary);
    if (!in.is_open()) {
        AI_LOGW("config file(%s) load fail, use default config", path_.c_str());
        return -1;
    }
    // Parsing with exceptions off marks bad JSON as discarded instead of throwing. On either
    // failure config_ keeps whatever it held before.
    json parsed = json::parse(in, nullptr, false);
    if (parsed.is_discarded()) {
        AI_LOGW("config file(%s) load fail, use default config", path_.c_str());
        return -1;
    }
    // Nested arrays flatten too, so input_size [640, 640] becomes "/…/input_size/0" and
    // "/…/input_size/1".
    config_ = parsed.flatten();
    return 0;
}

json AIConfig::getConfig(const std::string& key, const json& def) {
    if (config_.is_null()) {
        AI_LOGW("config json is null, use default val.");
        return def;
    }
    const json* value = nullptr;
    try {
        // at throws for a key that is absent, which is turned into the default.
        value = &config_.at(key);
    } catch (const json::exception& e) {
        AI_LOGD("get config json error, use default val, error info: '%s'", e.what());
        return def;
    }
    // An empty string counts as unset, so the default wins over "".
    if (value->is_string() && value->get_ref<const std::string&>().empty()) {
        AI_LOGD("get config json key(%s) is empty, use default val.", key.c_str());
        return def;
    }
    if (is_secret_key(key)) {
        AI_LOGD("get config json [%s:%s] success.", key.c_str(), "\"******\"");
    } else {
        // The replace handler stops text that is not valid UTF-8 from throwing while it is logged.
        const std::string text = value->dump(-1, ' ', false, json::error_handler_t::replace);
        AI_LOGD("get config json [%s:%s] success.", key.c_str(), text.c_str());
    }
    return *value;
}

int AIConfig::updateConfig(const std::string& key, const json& value) {
    try {
        // The key must read back as a JSON pointer when the file is saved.
        const json::json_pointer checked(key);
        (void)checked;
        if (config_.is_null()) config_ = json::object();
        // Changes memory only; nothing reaches the file until saveConfig.
        config_[key] = value;
    } catch (const json::exception& e) {
        AI_LOGE("update config json error: %s", e.what());
        return -1;
    }
    return 0;
}

int AIConfig::saveConfig() { return write_flat(config_); }

int AIConfig::updateAndSaveConfig(const std::vector<std::pair<std::string, json>>& changes) {
    // Works on a copy, so config_ changes only after the whole batch is written. A bad key or a
    // failed write leaves both memory and file as they were.
    json next = config_.is_null() ? json::object() : config_;
    try {
        for (const auto& [key, value] : changes) {
            const json::json_pointer checked(key);
            (void)checked;
            next[key] = value;
        }
    } catch (const json::exception& e) {
        AI_LOGE("update config json error: %s", e.what());
        return -1;
    }
    if (write_flat(next) != 0) return -1;
    config_ = std::move(next);
    return 0;
}

bool AIConfig::canHoldText(const std::string& text) {
    try {
        (void)json(text).dump();
    } catch (const json::exception&) {
        return false;
    }
    return true;
}

int AIConfig::write_flat(const json& flat) {
    std::string text;
    try {
        // unflatten throws when keys clash, such as "/a" holding a value alongside "/a/b".
        text = flat.unflatten().dump(4) + "\n";
    } catch (const json::exception& e) {
        // Nothing written: the file keeps what it held.
        AI_LOGE("update config json error: %s", e.what());
        return -1;
    }
    if (write_file_replace(path_, text, kConfigFileMode) != 0) {
        AI_LOGW("config file(%s) load fail", path_.c_str());
        return -1;
    }
    return 0;
}

td_bool AIConfig::read_bool(const std::string& key, td_bool def) {
    const json v = getConfig(key, json(def != TD_FALSE));
    if (!v.is_boolean()) return def;
    // Maps true and false to TD_TRUE and TD_FALSE; any non-boolean value yields def.
    return bool_values_.at(v.get<bool>());
}

uint32_t AIConfig::read_u32(const std::string& key, uint32_t def) {
    const json v = getConfig(key, json(def));
    // true gives 1, false gives 0. Values above 4294967295 and negative numbers fall back to def.
    // A float is truncated, so 640.9 gives 640 and -1.0 gives def. Strings give def.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        return n <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(n) : def;
    }
    if (v.is_number_integer()) return def;  // negative
    if (v.is_number_float()) {
        const double d = v.get<double>();
        return (d >= 0.0 && d < 4294967296.0) ? static_cast<uint32_t>(d) : def;
    }
    return def;
}

float AIConfig::read_f32(const std::string& key, float def) {
    const json v = getConfig(key, json(static_cast<double>(def)));
    if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
    if (!v.is_number()) return def;
    const double d = v.get<double>();
    // Magnitudes beyond FLT_MAX, such as 1e39, and NaN fail the test and give def.
    return std::fabs(d) <= static_cast<double>(FLT_MAX) ? static_cast<float>(d) : def;
}

int32_t AIConfig::read_name(const std::string& key, const std::map<std::string, int32_t>& table, int32_t def) {
    // The default is passed to getConfig as its name so that it has the type a present key would
    // have. If def matches no entry, def_name stays null.
    json def_name;
    for (const auto& [name, value] : table) {
        if (value == def) def_name = name;
    }
    const json v = getConfig(key, def_name);
    if (!v.is_string()) return def;
    const auto it = table.find(v.get_ref<const std::string&>());
    // A string missing from the table yields 0, not def; a non-string yields def.
    return it == table.end() ? 0 : it->second;
}

void AIConfig::read_string(const std::string& key, const std::string& def, char* dst, size_t size) {
    const json v = getConfig(key, json(def));
    // A value that is not a string falls back to def, and the result is cut to the field.
    copy_cut(dst, size, v.is_string() ? v.get_ref<const std::string&>() : def);
}

// Each field's current value serves as its default, so a missing key leaves the record unchanged.
// Returns -1 when the file could not be loaded, but still fills everything from the defaults.
int AIConfig::parseConfig() {
    int ret = 0;
    if (config_.is_null()) {
        AI_LOGW("config json is null, try load json file from %s", path_.c_str());
        if (loadConfig() != 0) {
            AI_LOGW("load config file(%s) fail, use default", path_.c_str());
            ret = -1;
        }
    }
    ai_info_t* info = get_ai_info();

    info->FUN_AI_SVP_NPU = read_bool("/funs/FUN_AI_SVP_NPU", info->FUN_AI_SVP_NPU);
    info->FUN_AI_NPU = read_bool("/funs/FUN_AI_NPU", info->FUN_AI_NPU);
    info->FUN_KCF = read_bool("/funs/FUN_KCF", info->FUN_KCF);
    info->FUN_PLATE = read_bool("/funs/FUN_PLATE", info->FUN_PLATE);
    info->FUN_IRSR = read_bool("/funs/FUN_IRSR", info->FUN_IRSR);
    info->FUN_OFLOW = read_bool("/funs/FUN_OFLOW", info->FUN_OFLOW);
    AI_LOGI("funs: \nFUN_AI_SVP_NPU[%d]\nFUN_AI_NPU[%d]\nFUN_KCF[%d]\nFUN_PLATE[%d]\nFUN_IRSR[%d]\nFUN_OFLOW[%d]",
            info->FUN_AI_SVP_NPU.load(), info->FUN_AI_NPU.load(), info->FUN_KCF.load(), info->FUN_PLATE.load(),
            info->FUN_IRSR.load(), info->FUN_OFLOW.load());

    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        ai_model_info_t& m = info->model_info[i];
        const auto id = static_cast<model_enum>(read_name(model_key(i, "/model_id"), model_names_, m.model_id));
        td_bool is_use = read_bool(model_key(i, "/is_use"), m.is_use);
        const auto npu = static_cast<npu_type_t>(read_name(model_key(i, "/npu_type"), npu_names_, m.npu_type));
        // A model whose back-end is switched off is not loaded. The SVP check is tried first, and
        // npu_type decides which check applies.
        if (info->FUN_AI_SVP_NPU == TD_FALSE && npu == SVP_NPU && is_use == TD_TRUE) {
            AI_LOGW("model[%d] npu_type is SVP_NPU and is_use is True, but FUN_AI_SVP_NPU is false, set is_use to False",
                    static_cast<int>(id));
            is_use = TD_FALSE;
        } else if (info->FUN_AI_NPU == TD_FALSE && npu == NPU && is_use == TD_TRUE) {
            AI_LOGW("model[%d] npu_type is NPU and is_use is True, but FUN_AI_NPU is false, set is_use to False",
                    static_cast<int>(id));
            is_use = TD_FALSE;
        }
        const uint32_t width = read_u32(model_key(i, "/input_size/0"), m.input_width);
        const uint32_t height = read_u32(model_key(i, "/input_size/1"), m.input_height);
        // All of a slot's values are read before any are stored; slot i may receive a model_id
        // other than i.
        m.model_id = id;
        m.is_use = is_use;
        m.npu_type = npu;
        m.input_width = width;
        m.input_height = height;
        // The default paths are picked by the id just read, not by the slot index; an unknown
        // model name yields id 0.
        read_string(model_key(i, "/model_path"), default_model_path_[id], m.model_path, sizeof(m.model_path));
        read_string(model_key(i, "/label_path"), default_label_path_[id], m.label_path, sizeof(m.label_path));
    }

    info->ai_threshold = read_f32("/model_info/ai_threshold", info->ai_threshold);
    info->nms_threshold = read_f32("/model_info/nms_threshold", info->nms_threshold);
    info->ai_input_resize_type = static_cast<resize_type>(
        read_name("/model_info/ai_input_resize_type", resize_names_, info->ai_input_resize_type));

    read_string("/plate_info/ttf_path", default_ttf_path_, info->ttf_path, sizeof(info->ttf_path));
    info->load_type = static_cast<model_manage_load_type_e>(
        read_name("/plate_info/load_type", load_type_names_, info->load_type));
    read_string("/plate_info/plate_model_geo_codes", default_geo_codes_, info->plate_model_geo_codes,
                sizeof(info->plate_model_geo_codes));
    read_string("/plate_info/pkg_md5", default_pkg_md5_, info->pkg_md5, sizeof(info->pkg_md5));
    read_string("/plate_info/path_7z", default_path_7z_, info->path_7z, sizeof(info->path_7z));
    read_string("/plate_info/passwd_7z", default_passwd_7z_, info->passwd_7z, sizeof(info->passwd_7z));

    // Unlike the other fields, the tracker falls back to bytetrack rather than the record's
    // current value.
    info->tracker_type = static_cast<tracker_type_e>(
        read_name("/track_info/tracker/tracker_type", tracker_names_, bytetrack));
    info->track_high_thresh = read_f32("/track_info/tracker/track_high_thresh", info->track_high_thresh);
    info->track_low_thresh = read_f32("/track_info/tracker/track_low_thresh", info->track_low_thresh);
    info->new_track_thresh = read_f32("/track_info/tracker/new_track_thresh", info->new_track_thresh);
    info->match_thresh = read_f32("/track_info/tracker/match_thresh", info->match_thresh);
    info->track_buffer = read_u32("/track_info/tracker/track_buffer", info->track_buffer);
    info->fuse_score = read_bool("/track_info/tracker/fuse_score", info->fuse_score);
    info->debug_en = read_bool("/track_info/debug_en", info->debug_en);
    return ret;
}
