#include "ai/ai_port.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_frame_port.h"
#include "ai/ai_model_manage.h"
#include "ai/ai_port_reports.h"
#include "ai/ai_process.h"
#include "ai/plate_processes.h"
#include "log/log.h"
#include "media/oculon/ai_media_misc.h"
#include "misc/local/local.h"

namespace {

constexpr uint8_t kVdispNormal = 0;
constexpr uint8_t kVdispPicture = 2;

bool detection_on(const ai_info_t* ai) { return (ai->ai_switch.load() & AI_SWITCH_DETECT) != 0; }

}  // namespace

int apt_ai_is_open(void) {
    return (get_ai_info()->ai_switch.load() & (AI_SWITCH_DETECT | AI_SWITCH_TRACK)) != 0 ? 1 : 0;
}


void apt_record_vdisp_val(uint8_t mode) {
    ai_info_t* ai = get_ai_info();
    if (mode != ai->vdisp_val.load() && apt_ai_is_open()) apt_set_ai_switch(0);
    ai->vdisp_val = mode;
    if (mode == kVdispPicture) {
        if (detection_on(ai) && ai->ai_model_id.load() == YOLO_IR) apt_tell_pseudo_color_off();
        ai->plate_rec = 0;
        if (ai->ai_model_id.load() != YOLO_USER) ai->ai_model_id = YOLO_IR;
    } else if (mode == kVdispNormal && ai->ai_model_id.load() == YOLO_IR) {
        ai->ai_model_id = YOLO_NORMAL;
    }
    AI_LOGI("store vdisp_val:%d, change model id:%d", mode, ai->ai_model_id.load());
}

uint8_t apt_record_pseudo_color(uint8_t value) {
    ai_info_t* ai = get_ai_info();
    if (detection_on(ai) && value != 0 && ai->vdisp_val.load() == kVdispPicture && ai->ai_model_id.load() == YOLO_IR) {
        const uint8_t stored = ai->pseudo_color.load();
        AI_LOGW("store pseudo color fail: store[%d], orig[%d]", value, stored);
        return stored;
    }
    ai->pseudo_color = value;
    AI_LOGI("store pseudo_color:%d", value);
    return value;
}

void apt_record_stream_resolution(uint32_t width, uint32_t height) {
    ai_info_t* ai = get_ai_info();
    if (width == ai->stream_width.load() && height == ai->stream_height.load()) return;
    rtsp_venc_encode_param_t request{};
    request.update = 1;
    request.codec = 0;  // keep the codec
    request.width = static_cast<uint16_t>(width);
    request.height = static_cast<uint16_t>(height);
    ai_set_rtsp_venc_encode_param(request);
    ai->stream_width = width;
    ai->stream_height = height;
    AI_LOGI("store resolution:W[%d]H[%d]", width, height);
}

// ===================== Link commands and queries =====================

namespace {

constexpr float kDefaultThreshold = 0.6f;
constexpr uint8_t kSelectLater = 255;
constexpr uint8_t kUserModel = YOLO_USER;

// A target selection as it comes from a link.
struct select_request_t {
    uint8_t track_flag = 0;
    uint16_t p0_x = 0;
    uint16_t p0_y = 0;
    uint16_t p2_x = 0;
    uint16_t p2_y = 0;
};

// The last accepted selection; a new one starting at the same p0 is moved by
// (1, 1) so that the post-processing thread sees a change.
struct last_select_target_t {
    std::mutex lock;
    select_request_t req;
};
last_select_target_t s_last_select_target;

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

select_request_t parse_select(const uint8_t* r) {
    return select_request_t{r[0], get_u16(r + 1), get_u16(r + 3), get_u16(r + 5), get_u16(r + 7)};
}

void store_selection(ai_info_t* ai, const select_request_t& req, bool record_box) {
    if (record_box) {
        ai_select_info_t& sel = ai->select_info;
        sel.p0_x = req.p0_x;
        sel.p0_y = req.p0_y;
        sel.p2_x = req.p2_x;
        sel.p2_y = req.p2_y;
    }
    ai->select_info.track_flag = req.track_flag;
    std::lock_guard<std::mutex> lock(s_last_select_target.lock);
    s_last_select_target.req = req;
}

// No target: the report's box 0 and its state idle, under the report lock.
void clear_target_report(ai_info_t* ai) {
    std::lock_guard<std::mutex> lock(ai->report_lock);
    ai->detect_info.x = 0;
    ai->detect_info.y = 0;
    ai->detect_info.width = 0;
    ai->detect_info.height = 0;
    ai->detect_info.state = AI_DETECT_IDLE;
}

// The selection state below is read and changed under the AI state's
// selection lock, which the post-processing thread also holds while it acts
// on a selection; so a selection is either acted on (and answered) by the
// engine or ended by a command, never both.

// A selection answered "later" (255) whose late answer has not gone out.
// The engine's answer (apt_ack_of_select_ai_target) clears it.
std::atomic<bool> s_answer_owed{false};

// Switches that ended every selection (the AI off, or on from off): a
// cancel that gave the lock up to wait for KCF learns from it that the
// switch has ended everything meanwhile.
uint32_t s_selection_resets = 0;

// Ends a selection that was not answered yet: nothing of it is left for the
// post-processing thread (a box not taken up, a point not tried), and it
// gets its final answer, not found (0), on the links it came from.
void end_owed_selection(ai_info_t* ai) {
    ai->select_pending = 0;
    if (!s_answer_owed.load()) return;
    if (ai->track_state.load() == AI_TRACK_DETECT_LOCK) ai->track_state = AI_TRACK_IDLE;
    apt_ack_of_select_ai_target(0);
}

// The AI goes off, or comes on from off: nothing of a selection is left,
// as on a fresh start. A KCF object still trained is replaced by the next
// box accepted.
void forget_selection(ai_info_t* ai) {
    end_owed_selection(ai);
    ai->stop_track_request = 0;
    ai->kcf_running = 0;
    ai->track_state = AI_TRACK_IDLE;
    ai->select_info.track_flag = 0;
    ai_forget_select_point();
    ++s_selection_resets;
}

// The cancel of any selection; the request recorded is the one that caused
// it. While it waits for KCF to stop, the lock is given up so that the
// post-processing thread can act on the stop request.
void cancel_selection(ai_info_t* ai, const select_request_t& req, uint32_t timeout_ms,
                      std::unique_lock<std::mutex>& lock) {
    end_owed_selection(ai);
    ai->target_x = 0;
    ai->target_id = -1;
    clear_target_report(ai);
    apt_threshold_to_default();
    if (ai->track_state.load() == AI_TRACK_KCF) {
        ai->stop_track_request = 1;
        const uint32_t resets = s_selection_resets;
        const uint32_t steps = timeout_ms / 10 > 0 ? timeout_ms / 10 : 1;
        uint32_t i = 0;
        for (; i < steps && ai->track_state.load() != AI_TRACK_IDLE; ++i) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
        if (ai->track_state.load() != AI_TRACK_IDLE) AI_LOGW("wait IS_TRACK timeout!");
        // The AI was switched meanwhile: that ended everything and reported it.
        if (s_selection_resets != resets) return;
    } else {
        ai->track_state = AI_TRACK_IDLE;
    }
    apt_send_info_of_ai_detect(&ai->detect_info);
    store_selection(ai, req, false);
}

// A new selection, answered later (255): owed to the links it came from.
// Its point (a point's own, or the centre of the detection a box locks on)
// is tried on the first frame that takes it up, also when an earlier
// selection, ended since, tried the same point: the detection-lock step
// forgets the point it tried last.
uint8_t begin_selection(ai_info_t* ai, const select_request_t& req, int small_link) {
    store_selection(ai, req, true);
    ai_forget_select_point();
    s_answer_owed = true;
    apt_owe_select_answer(small_link);
    return kSelectLater;
}

void log_selection(const select_request_t& req, uint8_t result) {
    AI_LOGI("p0: [%d, %d] p2:[%d, %d], track_flag: %d, sta: %d", req.p0_x, req.p0_y, req.p2_x, req.p2_y,
            req.track_flag, result);
}

// An answer buffer for the caller to free().
uint8_t* answer_alloc(size_t n) {
    auto* p = static_cast<uint8_t*>(std::calloc(n, 1));
    if (p == nullptr) AI_LOGE("calloc is error");
    return p;
}

std::string mask_text(const ai_model_info_t& m, uint32_t count) {
    std::string s;
    for (uint32_t i = 0; i < count; ++i) s += std::to_string(m.class_mask[i].load()) + " ";
    return s;
}

// The user model through the NPU wrapper.
int user_model_load(ai_model_info_t& m) { return ap_init_models(&m, 1) == 0 && m.npu.loaded.load() != 0 ? 0 : -1; }
int user_model_unload(ai_model_info_t& m) { return ap_deinit_models(&m, 1); }
// The label names joined by ","; -1 when there are none to give.
int model_names(ai_model_info_t& m, std::string& out) {
    out.clear();
    char* names = nullptr;
    if (ap_get_ai_detect_names_model_info(&m, &names) != 0 || names == nullptr) return -1;
    out = names;
    std::free(names);
    return 0;
}

}  // namespace

uint8_t apt_ai_is_track(void) { return static_cast<uint8_t>(get_ai_info()->track_state.load()); }

int apt_ir_ai_is_open(void) { return apt_ai_is_open() == 1 && get_ai_info()->vdisp_val.load() == kVdispPicture ? 1 : 0; }

void apt_get_cur_local(char* out) {
    std::lock_guard<std::mutex> lock(get_local_lock());
    std::memcpy(out, get_local()->GeoCode, 2);
}

namespace {

// The cancel with an all-zero request; the caller holds the selection lock.
void cancel_locked(ai_info_t* ai, uint32_t timeout_ms, std::unique_lock<std::mutex>& lock) {
    const select_request_t none{};
    cancel_selection(ai, none, timeout_ms, lock);
    log_selection(none, 1);
}

}  // namespace

uint8_t apt_cancel_ai_target(uint32_t timeout_ms) {
    ai_info_t* ai = get_ai_info();
    if (ai->init_done.load() == 0) return 7;
    std::unique_lock<std::mutex> lock(ai->select_lock);
    cancel_locked(ai, timeout_ms, lock);
    return 1;
}

namespace {

constexpr uint32_t kSwitchBits = AI_SWITCH_DETECT | AI_SWITCH_TRACK;
constexpr uint8_t kSwitchRefused = 6;
constexpr uint32_t kMaxAiWidth = 1920;
constexpr uint32_t kMaxAiHeight = 1080;
constexpr uint32_t kSwitchCancelTimeoutMs = 60;

// AI off: the encoder gets the scaler's frames again. The media graph
// clears the bits and makes the bind under its bind lock, so that an
// encoder restart in between sees the AI off and binds itself, or sees it
// on and leaves the bind to this.
void switch_bits_off_and_bind() {
    apt_feed_encoder(false, [] { get_ai_info()->ai_switch = 0; });
}

}  // namespace

uint16_t apt_set_ai_switch(uint8_t on) {
    ai_info_t* ai = get_ai_info();
    uint8_t state = 0;
    uint8_t status = 0;
    const uint8_t vdisp = ai->vdisp_val.load();
    if (ai->init_done.load() == 0 || (vdisp != kVdispNormal && vdisp != kVdispPicture)) {
        AI_LOGI("set ai_switch: data(%d) sta(%d)", state, status);
        return 0;
    }
    // The whole switch holds the selection lock (a cancel gives it up only
    // while it waits for KCF): a selection command finds the AI off, or on
    // with nothing left of the selections from before it was off.
    std::unique_lock<std::mutex> selection(ai->select_lock);
    const bool was_on = (ai->ai_switch.load() & kSwitchBits) != 0;
    if (on != 0 && (ai->stream_width.load() > kMaxAiWidth || ai->stream_height.load() > kMaxAiHeight)) {
        // Refused. When the AI was on, its encoder bind comes back with the
        // bits, or the stream would stay without pictures.
        forget_selection(ai);
        if (was_on) {
            switch_bits_off_and_bind();
        } else {
            ai->ai_switch = 0;
        }
        status = kSwitchRefused;
    } else if (on != 0) {
        if (!was_on) forget_selection(ai);
        if (vdisp == kVdispPicture) apt_tell_pseudo_color_off();
        // The encoder's frames come from the AI: unbound first, the bits
        // set under the graph's bind lock.
        apt_feed_encoder(true, [] { get_ai_info()->ai_switch = kSwitchBits; });
        state = 1;
    } else {
        // Only an active selection is cancelled: a selection request here
        // would start a point selection at (0, 0) instead.
        if (apt_ai_is_open() != 0 && ai->select_info.track_flag.load() != 0) {
            cancel_locked(ai, kSwitchCancelTimeoutMs, selection);
        }
        // Also what the cancel leaves: a stop request no KCF frame took up
        // in its wait, a selection answered later but not yet.
        forget_selection(ai);
        apt_send_state_of_ai_track(1);
        ai->target_x = 0;
        ai->target_id = -1;
        ai->track_state = AI_TRACK_IDLE;
        clear_target_report(ai);
        apt_send_info_of_ai_detect(&ai->detect_info);
        switch_bits_off_and_bind();
    }
    ai->select_info.track_flag = 0;
    apt_tell_ai_switch_to_extern();
    AI_LOGI("set ai_switch: data(%d) sta(%d)", state, status);
    return static_cast<uint16_t>(state | status << 8);
}

uint8_t apt_select_ai_target(const uint8_t* request, uint32_t timeout_ms) {
    return apt_select_ai_target_for_link(request, timeout_ms, -1);
}

uint8_t apt_select_ai_target_for_link(const uint8_t* request, uint32_t timeout_ms, int small_link) {
    ai_info_t* ai = get_ai_info();
    if (ai->init_done.load() == 0) return 7;
    select_request_t req = parse_select(request);
    {
        std::lock_guard<std::mutex> lock(s_last_select_target.lock);
        if (req.p0_x == s_last_select_target.req.p0_x && req.p0_y == s_last_select_target.req.p0_y) {
            ++req.p0_x;
            ++req.p0_y;
        }
    }
    std::unique_lock<std::mutex> lock(ai->select_lock);
    uint8_t result;
    if (apt_ai_is_open() == 0) {
        result = 2;
    } else if (ai->select_info.track_flag.load() != 0) {
        if (req.track_flag == 1) {
            result = 6;
        } else {
            cancel_selection(ai, req, timeout_ms, lock);
            result = 1;
        }
    } else {
        ai->target_x = 0;
        ai->target_id = -1;
        // A new selection replaces one (of track flag 0) not answered yet.
        if (req.p2_x != 0 && req.p2_y != 0) {
            if (req.p0_x < req.p2_x && req.p0_y < req.p2_y) {
                end_owed_selection(ai);
                result = begin_selection(ai, req, small_link);
                ai->select_pending = 1;
            } else {
                result = 0;
            }
        } else {
            end_owed_selection(ai);
            {
                std::lock_guard<std::mutex> plate(ai->plate_text_lock);
                ai->plate_result.valid = 0;
                pp_plate_map_clear();
                pp_plate_color_map_clear();
            }
            result = begin_selection(ai, req, small_link);
            ai->track_state = AI_TRACK_DETECT_LOCK;
        }
    }
    log_selection(req, result);
    return result;
}

void apt_threshold_to_default(void) { get_ai_info()->ai_threshold = kDefaultThreshold; }

void apt_selection_answered(void) { s_answer_owed = false; }

float apt_set_get_ai_threshold(uint16_t value) {
    ai_info_t* ai = get_ai_info();
    if (value >= 100 && value <= 950) ai->ai_threshold = static_cast<float>(value) / 1000.0f;
    return ai->ai_threshold.load();
}

uint8_t apt_get_set_ai_model_id(uint8_t id) {
    ai_info_t* ai = get_ai_info();
    const uint8_t cur = ai->ai_model_id.load();
    uint8_t next = cur;
    const bool usable = id <= kUserModel && ai->model_info[id].is_use.load() != TD_FALSE;
    if (ai->track_state.load() == AI_TRACK_IDLE && usable) {
        const bool user_loaded = ai->model_info[kUserModel].npu.loaded.load() != 0;
        if (ai->vdisp_val.load() == kVdispPicture) {
            if (id == kUserModel && user_loaded) {
                next = kUserModel;
            } else if (id == YOLO_IR || id == kUserModel) {
                next = YOLO_IR;
            }
            if (next != cur || id == YOLO_IR || id == kUserModel || cur != YOLO_NORMAL) ai->plate_rec = 0;
        } else {
            if (id == YOLO_NORMAL || id == YOLO_INSULATOR || (id == kUserModel && user_loaded)) next = id;
            if (next != YOLO_NORMAL) ai->plate_rec = 0;
        }
        ai->ai_model_id = next;
    }
    AI_LOGI("set ai_model_id:[%d], return:[%d]", id, next);
    return next;
}

int apt_get_set_plate_rec_mode(uint8_t mode, uint8_t** out, uint32_t* out_size) {
    ai_info_t* ai = get_ai_info();
    char local[2];
    apt_get_cur_local(local);
    uint8_t status = 0;
    switch (mode) {
    case 0:
        ai->plate_rec = 0;
        break;
    case 1:
    case 2:
        if (mode == 1 && std::memcmp(ai->plate_model_geo_codes, local, 2) != 0) {
            AI_LOGW("geo codes is unmatched local[%.2s] != cur[%.2s]", ai->plate_model_geo_codes, local);
            status = 1;
        } else if (ai->ai_model_id.load() == YOLO_NORMAL) {
            ai->plate_rec = 1;
        }
        break;
    case 255:
        break;
    default:
        AI_LOGE("mode id error: %d", mode);
        break;
    }
    const uint8_t plate = static_cast<uint8_t>(ai->plate_rec.load());
    AI_LOGI("set plate_rec:[%d], return: plate[%d] sta[%d], geoCode[%.2s]", mode, plate, status, local);
    uint8_t* buf = answer_alloc(4);
    if (buf == nullptr) return -1;
    buf[0] = plate;
    buf[1] = status;
    std::memcpy(buf + 2, local, 2);
    *out = buf;
    *out_size = 4;
    return 0;
}

int apt_get_set_object_count_or_mask(uint8_t mode, uint8_t count, const uint8_t* mask, uint8_t** out,
                                     uint32_t* out_size) {
    if (out == nullptr || out_size == nullptr) {
        AI_LOGE("input is NULL!");
        return -1;
    }
    ai_info_t* ai = get_ai_info();
    if (ai->init_done.load() == 0) {
        AI_LOGW("ai is not init done!");
        return -2;
    }
    const uint8_t id = ai->ai_model_id.load();
    ai_model_info_t& m = ai->model_info[id < AI_MODEL_NUM ? id : 0];
    const uint32_t labels = std::min<uint32_t>(m.label_count.load(), AI_MAX_LABELS);
    const uint8_t l8 = static_cast<uint8_t>(labels);
    if (mode == 255) mode = ai->statistics_mode.load() != 0 ? 1 : 0;  // the query answers as the mode in force

    std::vector<uint8_t> answer;
    switch (mode) {
    case 0:
        ai->statistics_mode = 0;
        answer = {0, id};
        AI_LOGI("set mode[%d], return mode[%d] cur_model[%d]", mode, answer[0], id);
        break;
    case 1:
        ai->statistics_mode = 1;
        answer.assign(labels + 3, 0);
        answer[0] = 1;
        answer[1] = id;
        answer[2] = l8;
        AI_LOGI("set mode[%d], return mode[%d] cur_model[%d] label_num[%d] data[0]", mode, 1, id, l8);
        break;
    case 2: {
        if (mask == nullptr) {
            AI_LOGE("input mask is NULL!");
            return -1;
        }
        const uint32_t n = std::min<uint32_t>(count, AI_MAX_LABELS);
        std::string set;
        for (uint32_t i = 0; i < n; ++i) {
            m.class_mask[i] = mask[i];
            set += std::to_string(mask[i]) + " ";
        }
        answer = {2, id, l8};
        for (uint32_t i = 0; i < labels; ++i) answer.push_back(m.class_mask[i].load());
        AI_LOGI("set mode[%d] classes_num[%d] mask[ %s], return mode[%d] cur_model[%d] classes_num[%d] mask[ %s]", mode,
                count, set.c_str(), 2, id, l8, mask_text(m, labels).c_str());
        break;
    }
    case 3: {
        std::string names;
        model_names(m, names);
        answer = {3, id, l8};
        for (uint32_t i = 0; i < labels; ++i) answer.push_back(m.class_mask[i].load());
        answer.insert(answer.end(), names.begin(), names.end());
        answer.push_back(0);
        AI_LOGI("set mode[%d], return mode[%d] cur_model[%d] classes_num[%d] mask[ %s] names['%s']", mode, 3, id, l8,
                mask_text(m, labels).c_str(), names.c_str());
        break;
    }
    default:
        AI_LOGE("mode id error: %d", mode);
        return -1;
    }
    uint8_t* buf = answer_alloc(answer.size());
    if (buf == nullptr) return -1;
    std::memcpy(buf, answer.data(), answer.size());
    *out = buf;
    *out_size = static_cast<uint32_t>(answer.size());
    return 0;
}

int apt_load_model(uint8_t request, uint8_t** out, uint32_t* out_size) {
    if (out == nullptr || out_size == nullptr) {
        AI_LOGE("input is NULL!");
        return -2;
    }
    ai_info_t* ai = get_ai_info();
    ai_model_info_t& m = ai->model_info[kUserModel];
    uint8_t code;
    bool with_names = true;
    ai->model_lock.wait();
    const bool was_loaded = m.npu.loaded.load() != 0;
    if (request == 1) {
        if (was_loaded) {
            AI_LOGW("load model[%s] is already loaded, no need to load!", m.model_path);
            code = 3;
        } else {
            m.is_use = TD_TRUE;
            if (user_model_load(m) != 0) {
                m.is_use = TD_FALSE;
                code = 4;
                with_names = false;
            } else {
                code = 3;
            }
        }
    } else if (request == 0) {
        if (!was_loaded) {
            AI_LOGW("load model[%s] is not loaded, no need to unload!", m.model_path);
            code = 6;
            with_names = false;
        } else if (ai->ai_model_id.load() == kUserModel || ai->work_model_id.load() == kUserModel) {
            // The NPU thread may still run the user model after the request moved on.
            AI_LOGW("AI task is running, please stop AI task first!");
            code = 8;
        } else if (user_model_unload(m) != 0) {
            code = 7;
        } else {
            m.is_use = TD_FALSE;
            code = 6;
            with_names = false;
        }
    } else {
        code = was_loaded ? 3 : 6;
        with_names = was_loaded;
    }
    const uint8_t loaded = m.npu.loaded.load() != 0 ? 1 : 0;
    std::string names;
    if (with_names && loaded) model_names(m, names);
    ai->model_lock.post();

    AI_LOGI("set load[%d], ret load[%d], log[%d], names['%s']", request, loaded, code, names.c_str());
    uint8_t* buf = answer_alloc(names.size() + 3);
    if (buf == nullptr) return -1;
    buf[0] = loaded;
    buf[1] = code;
    std::memcpy(buf + 2, names.data(), names.size());
    *out = buf;
    *out_size = static_cast<uint32_t>(names.size() + 3);
    return 0;
}

int apt_model_manage_callback(uint8_t operation, uint16_t task_id, const uint8_t* data, uint32_t n, uint8_t** out,
                              uint32_t* out_size) {
    switch (operation) {
        case CMD_NEGOTIATE:
            return amm_negotiate_handle(operation, task_id, data, n, out, out_size);
        case CMD_TRANMISSION:
            return amm_transmission_handle(operation, task_id, data, n, out, out_size);
        case CMD_STOP:
            return amm_stop_handle(operation, task_id, data, n, out, out_size);
        default:
            AI_LOGW("cmd_type is error: %d", operation);
            return -1;
    }
}
