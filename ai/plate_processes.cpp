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

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "ai/ai_affinity.h"
#include "ai/ai_process.h"
#include "ai/img_opencv_process.h"
#include "ai/img_process.h"
#include "ai/img_queue.h"
#include "log/log.h"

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

// ---------------------------------------------------------------------------
// The plate thread
// ---------------------------------------------------------------------------

namespace {

// The working images: the plate detector's and the recogniser's inputs.
constexpr uint32_t kDetectWidth = 640;
constexpr uint32_t kDetectHeight = 640;
constexpr uint32_t kRecWidth = 176;
constexpr uint32_t kRecHeight = 48;
constexpr float kPlateThreshold = 0.2f;
constexpr auto kPollPeriod = std::chrono::milliseconds(1);
constexpr auto kIdlePeriod = std::chrono::milliseconds(10);
constexpr auto kLockPoll = std::chrono::milliseconds(1);

void* virt_of(const ot_svp_img& img) { return reinterpret_cast<void*>(static_cast<uintptr_t>(img.virt_addr[0])); }

// A packed BGR image as a picture over its own memory: width pixels per
// row, rows stride pixels apart, so the padding past the width stays out.
cv::Mat bgr_view(const ot_svp_img& img) {
    return cv::Mat(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC3, virt_of(img),
                   static_cast<size_t>(img.stride[0]) * 3);
}

bool is_bgr_image(const ot_svp_img& img) {
    return img.type == OT_SVP_IMG_TYPE_U8C3_PACKAGE && img.virt_addr[0] != 0 && img.width > 0 && img.height > 0 &&
           img.stride[0] >= img.width;
}

// The model lock for one run and its decoding. It is taken by polling, so
// that a stop of the AI ends the wait: held() is false then.
class model_run_lock {
public:
    explicit model_run_lock(ai_info_t* ai) : ai_(ai) {
        while (!ai_->model_lock.try_wait()) {
            if (ai_->ai_run.load() == 0) return;
            std::this_thread::sleep_for(kLockPoll);
        }
        held_ = true;
    }
    ~model_run_lock() {
        if (held_) ai_->model_lock.post();
    }
    model_run_lock(const model_run_lock&) = delete;
    model_run_lock& operator=(const model_run_lock&) = delete;
    bool held() const { return held_; }

private:
    ai_info_t* ai_;
    bool held_ = false;
};

// Whether the model's picture input has the working image's size: a plate
// package may bring models of other sizes, which the fixed working images
// must not be handed to.
bool input_fits(ai_model_info_t* model, const ot_svp_img& work, int which) {
    ai_resolution_t res{};
    if (ap_npu_get_input_resolution(model, 0, &res) != 0) {
        AI_LOGE("plate model[%d] input size unknown", which);
        return false;
    }
    if (res.width != work.width || res.height != work.height) {
        AI_LOGE("plate model[%d] input %ux%u does not match the working image %ux%u", which, res.width, res.height,
                work.width, work.height);
        return false;
    }
    return true;
}

// Points the model's input at the working image and runs it; `which` is 0
// for the detector, 1 for the recogniser. The caller holds the model lock.
bool run_plate_model(ai_model_info_t* model, const ot_svp_img& work, int which) {
    if (!input_fits(model, work, which)) return false;
    int32_t ret = ap_updata_input_data(model, nullptr, 0, virt_of(work));
    if (ret != 0) {
        AI_LOGE("ap_updata_input_data[%d] is error:%d", which, ret);
        return false;
    }
    ret = ap_ai_npu_model_execute(model);
    if (ret != 0) {
        AI_LOGE("ap_ai_npu_model_execute[%d] is error:%d", which, ret);
        return false;
    }
    return true;
}

// Votes for a reading and stores the leading plate and colour as the plate
// result that the tracker draws.
void plate_vote_and_store(ai_info_t* ai, char* text, int32_t* info) {
    const model_manage_load_type_e load_type = ai->load_type.load();
    std::lock_guard<std::mutex> lock(ai->plate_text_lock);
    pp_plate_map_add(text, info, info[PP_INFO_COLOR], load_type);
    int32_t colour = 0;
    if (pp_plate_map_get(text, info) != 0 || pp_plate_color_map_get(&colour) != 0) return;
    ai_plate_result_t& result = ai->plate_result;
    std::memcpy(result.text, text, PP_PLATE_LEN);
    result.text[PP_PLATE_LEN - 1] = '\0';
    std::copy(info, info + 1 + PP_PLATE_INDEXES, result.info);
    if (load_type == BUILT_IN && pp_is_new_plate(text)) colour = 2;  // new-energy plates are green
    pp_decode_plate_color(colour, result.text, result.info);
    result.valid = 1;
}

// One crop: find the plate, straighten it, read it, vote.
void plate_recognise(ai_info_t* ai, const ot_svp_img& crop, const ot_svp_img& detect_img, const ot_svp_img& rec_img) {
    if (!is_bgr_image(crop)) {
        AI_LOGE("plate crop is not a BGR image");
        return;
    }
    const cv::Mat source = bgr_view(crop);
    cv::Mat detect_in = bgr_view(detect_img);
    cv::resize(source, detect_in, detect_in.size(), 0, 0, cv::INTER_LINEAR);

    ai_detect_box_t plate{};
    uint32_t count = 0;
    // The layer the detector reports, copied into the plate result below.
    char layer_text[PP_TEXT_LEN] = {};
    int32_t layer_info[PP_INFO_LEN] = {};
    {
        model_run_lock lock(ai);
        if (!lock.held()) return;
        ai_model_info_t* model = &ai->model_info[PLATE_DETECT];
        if (!run_plate_model(model, detect_img, 0)) return;
        if (ap_npu_output_onnx_plate_detect_result(model, &plate, 1, &count, layer_text, layer_info,
                                                   kPlateThreshold) != 0 ||
            count == 0) {
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(ai->plate_text_lock);
        std::memcpy(ai->plate_result.text + PP_LAYER_OFFSET, layer_text + PP_LAYER_OFFSET, PP_NAME_LEN);
        ai->plate_result.info[PP_INFO_LAYER] = layer_info[PP_INFO_LAYER];
    }

    // Corners in detector input pixels, back onto the crop.
    const float sx = static_cast<float>(crop.width) / static_cast<float>(detect_img.width);
    const float sy = static_cast<float>(crop.height) / static_cast<float>(detect_img.height);
    std::vector<cv::Point2f> corners(4);
    for (size_t k = 0; k < corners.size(); ++k) {
        corners[k] = {plate.landmarks[2 * k] * sx, plate.landmarks[2 * k + 1] * sy};
    }
    cv::Mat straight = iop_four_point_transform(source, corners);
    if (!straight.empty() && layer_info[PP_INFO_LAYER] != 0) straight = iop_get_split_merge(straight);
    if (straight.empty()) {
        AI_LOGW("plate corners give no picture, crop skipped");
        return;
    }
    cv::Mat rec_in = bgr_view(rec_img);
    cv::resize(straight, rec_in, rec_in.size(), 0, 0, cv::INTER_LINEAR);

    char text[PP_TEXT_LEN] = {};
    int32_t info[PP_INFO_LEN] = {};
    {
        model_run_lock lock(ai);
        if (!lock.held()) return;
        ai_model_info_t* model = &ai->model_info[PLATE_REC];
        if (!run_plate_model(model, rec_img, 1)) return;
        if (ap_npu_output_onnx_plate_recognize_result(model, text, info) != 0) return;
    }
    plate_vote_and_store(ai, text, info);
}

// Releases a crop taken from the queue: its image, then its node.
void release_crop(img_queue_node_t* node) {
    if (node == nullptr) return;
    if (node->img.virt_addr[0] != 0) ip_release_image(&node->img);
    iq_free_queue_node(&node);
}

// Empties the plate image queue.
void drain_plate_queue(ai_info_t* ai) {
    std::lock_guard<std::mutex> lock(ai->plate_queue_lock);
    while (img_queue_node_t* node = iq_get_queue_node(ai->plate_img_queue)) release_crop(node);
}

// The oldest crop, or null.
img_queue_node_t* take_crop(ai_info_t* ai) {
    std::lock_guard<std::mutex> lock(ai->plate_queue_lock);
    if (iq_is_queue_empty(ai->plate_img_queue) != 0) return nullptr;
    return iq_get_queue_node(ai->plate_img_queue);
}

// Frees the working images and the device binding when the thread ends.
struct plate_thread_resources {
    ai_model_info_t* device_model = nullptr;
    ot_svp_img detect_img{};
    ot_svp_img rec_img{};
    ~plate_thread_resources() {
        if (rec_img.virt_addr[0] != 0) ip_release_image(&rec_img);
        if (detect_img.virt_addr[0] != 0) ip_release_image(&detect_img);
        if (device_model != nullptr) ap_npu_reset_device(device_model, 0);
    }
};

// The thread's work after its set-up: device binding, working images and
// the polling loop; everything it holds is released when it returns.
void plate_thread_loop(ai_info_t* ai) {
    plate_thread_resources res;
    int32_t ret = ap_npu_set_device(&ai->model_info[PLATE_DETECT], 0);
    if (ret != 0) {
        AI_LOGE("ap_npu_set_device[NPU] is error:0x%X", static_cast<unsigned>(ret));
        return;
    }
    res.device_model = &ai->model_info[PLATE_DETECT];
    if (ip_create_image(&res.rec_img, OT_SVP_IMG_TYPE_U8C3_PACKAGE, kRecWidth, kRecHeight) != 0 ||
        ip_create_image(&res.detect_img, OT_SVP_IMG_TYPE_U8C3_PACKAGE, kDetectWidth, kDetectHeight) != 0) {
        AI_LOGE("ip_create_image is fail!");
        return;
    }

    while (ai->ai_run.load() != 0) {
        if (ai->plate_rec.load() == 0) {
            drain_plate_queue(ai);
            std::this_thread::sleep_for(kIdlePeriod);
            continue;
        }
        img_queue_node_t* node = take_crop(ai);
        if (node == nullptr) {
            std::this_thread::sleep_for(kPollPeriod);
            continue;
        }
        if (ai->track_state.load() == AI_TRACK_DETECT_LOCK && ai->work_model_id.load() == YOLO_NORMAL) {
            plate_recognise(ai, node->img, res.detect_img, res.rec_img);
        }
        release_crop(node);
    }
}

}  // namespace

void thread_plate_process_func(void) {
    pthread_setname_np(pthread_self(), "plate_process");
    int policy = 0;
    sched_param param{};
    int ret = pthread_getschedparam(pthread_self(), &policy, &param);
    if (ret != 0) {
        AI_LOGE("pthread_getschedparam %s", std::strerror(ret));
        _exit(1);
    }
    ai_pin_thread({2, 3});

    plate_thread_loop(get_ai_info());
    AI_LOGX("thread return ... [ok]");
}