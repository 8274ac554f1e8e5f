#include "ai/ai.h"

#include <openssl/crypto.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ai/ai_affinity.h"
#include "ai/ai_configs.h"
#include "ai/ai_frame_port.h"
#include "ai/ai_model_install.h"
#include "ai/ai_model_manage.h"
#include "ai/ai_port_reports.h"
#include "ai/ai_process.h"
#include "ai/ai_system_op.h"
#include "ai/ai_track.h"
#include "ai/img_opencv_process.h"
#include "ai/img_process.h"
#include "ai/img_queue.h"
#include "ai/kcf_process.h"
#include "ai/plate_processes.h"
#include "log/log.h"

namespace {

struct model_default {
    td_bool is_use;
    npu_type_t npu_type;
    uint32_t pixel_format;
};

// Per model_enum value. The paths come from the configuration file.
constexpr model_default kModelDefaults[AI_MODEL_NUM] = {
    {TD_TRUE, SVP_NPU, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420},   // YOLO_NORMAL
    {TD_FALSE, SVP_NPU, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420},  // YOLO_INSULATOR
    {TD_TRUE, SVP_NPU, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420},   // YOLO_IR
    {TD_FALSE, SVP_NPU, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420},  // YOLO_USER
    {TD_TRUE, NPU, OT_PIXEL_FORMAT_MODEL_UNSET},              // PLATE_DETECT
    {TD_TRUE, NPU, OT_PIXEL_FORMAT_MODEL_UNSET},              // PLATE_REC
};
constexpr uint32_t kDefaultInputSize = 640;

}  // namespace

ai_info_t::ai_info_t() {
    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        ai_model_info_t& m = model_info[i];
        m.model_id = static_cast<model_enum>(i);
        m.is_use = kModelDefaults[i].is_use;
        m.npu_type = kModelDefaults[i].npu_type;
        m.input_width = kDefaultInputSize;
        m.input_height = kDefaultInputSize;
        m.pixel_format = kModelDefaults[i].pixel_format;
    }
}

ai_info_t* get_ai_info(void) {
    // Built on first use, so a static initialiser elsewhere never sees it
    // unconstructed.
    static ai_info_t s_ai_info;
    return &s_ai_info;
}

// ===================== Life cycle and frame pipeline =====================
//
// thread_ai_main owns the queues; the workers get them by reference:
//   pre-processing  -> ai_input_queue (model inputs, VB blocks)
//                   -> output_yvu420_img_queue (the VPSS frames)
//                   -> tracker image queue (BGR copies, MMZ)
//   NPU thread      -> result semaphore (one post per model input); the
//                      result itself goes into the frame's own record
//   post-processing <- the frame, its result when it has a model input, its
//                      BGR copy; draws, reports, sends the frame to VENC.
// The three are paired by order: a frame enters the queues only once its
// model input and BGR copy exist, so a failure never leaves one queue ahead.
// A frame with a model input carries one ai_npu_result_t in both of its
// elements: the NPU thread fills it (the model, whether it ran, the model
// lock) before its post, the post-processing thread reads it after its wait.


namespace {

using steady = std::chrono::steady_clock;

constexpr const char* kModelsArchive = "/app/models/models.7z";
constexpr const char* kModelsSign = "/app/models/models.7z.sign";
constexpr const char* kModelsDir = "/run/ai";
constexpr uint32_t kMaxDetections = 100;
constexpr int32_t kVpssTimeoutMs = 60;
// Frames taken from the scaler and not yet taken up by the post-processing
// step: one in the NPU, one waiting.
constexpr std::size_t kMaxQueuedFrames = 2;
constexpr uint32_t kSwitchBits = AI_SWITCH_DETECT | AI_SWITCH_TRACK;
// A ratio of exactly 0.45 passes: the comparison is against the single
// precision value, 0.449999988.
constexpr double kLockRatio = static_cast<double>(0.45f);
constexpr uint32_t kMaxMismatchSleepMs = 1000;
// Longest a worker waits for its queue, the model lock or its pacing before
// it looks at the run flag and the switch word again.
constexpr auto kRecheck = std::chrono::milliseconds(20);
// The AI is off: the pre-processing thread looks again after this.
constexpr auto kIdleSleep = std::chrono::milliseconds(20);

// BGR copies the post-processing step is done with, kept for the next
// frames instead of freeing a frame-sized MMZ block and making a new one for
// every frame. The pre-processing step takes from here first; the
// post-processing step gives back and, when it ends, frees what is kept
// (the pre-processing step has ended before it). A copy of another size
// (the channel was resized) is freed when met.
class bgr_copy_pool {
public:
    // A BGR image of width x height: a kept one, else ip_create_image's.
    int32_t take(ot_svp_img* img, uint32_t width, uint32_t height) {
        std::vector<ot_svp_img> stale;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            while (!found && !kept_.empty()) {
                const ot_svp_img k = kept_.back();
                kept_.pop_back();
                found = k.width == width && k.height == height;
                if (found) {
                    *img = k;
                } else {
                    stale.push_back(k);
                }
            }
        }
        for (ot_svp_img& k : stale) release(k);
        return found ? 0 : ip_create_image(img, OT_SVP_IMG_TYPE_U8C3_PACKAGE, width, height);
    }
    // Keeps the image for a later frame, or frees it beyond kKept.
    void give(ot_svp_img& img) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (kept_.size() < kKept) {
                kept_.push_back(img);
                img = ot_svp_img{};
                return;
            }
        }
        release(img);
    }
    // Frees every kept image.
    void clear() {
        std::vector<ot_svp_img> all;
        {
            std::lock_guard<std::mutex> lock(mu_);
            all.swap(kept_);
        }
        for (ot_svp_img& k : all) release(k);
    }

private:
    // As many as can be in use at once: two frames queued, one drawn on.
    static constexpr std::size_t kKept = 3;
    static void release(ot_svp_img& img) {
        const int32_t r = ip_release_image(&img);
        if (r != 0) AI_LOGE("ip_release_image is ERROR:0x%X", static_cast<unsigned>(r));
    }
    std::mutex mu_;
    std::vector<ot_svp_img> kept_;
};

bgr_copy_pool& bgr_copies() {
    static bgr_copy_pool pool;
    return pool;
}

// The selection point last handed to the tracker; under the selection lock.
// It keeps frames from trying one selection's point more than once; a new
// selection forgets it (ai_forget_select_point), so that the same point
// selected again is tried. Forgotten, it equals no point (coordinates are
// 16-bit unsigned).
struct select_point_t {
    int x = -1;
    int y = -1;
};
select_point_t s_last_select_point;

void name_thread(const char* name) { prctl(PR_SET_NAME, name); }

uint32_t ms_since(steady::time_point t) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count());
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// The frame back to VPSS after sending it unchanged to the encoder.
void send_unchanged(const ot_video_frame_info& frame, uint32_t task_type) {
    const int32_t r = apt_ai_output_frame(&frame, task_type, 0, 0);
    if (r != 0) AI_LOGE("apt_ai_output_frame is error:%d", r);
}

// The drawing back into the frame: the rows the recorder saw drawn (in
// whole chroma rows) are converted from the BGR copy; the frame's other rows
// keep the camera's picture exactly (a conversion there and back would only
// add rounding). 0 when nothing was drawn.
int32_t convert_drawn_rows(const ot_svp_img& img, ot_video_frame_info& frame, const iop_draw_recorder& drawn) {
    for (const cv::Range& band : drawn.rows(2)) {
        const int32_t r = ip_bgr_rows_to_yuv420sp_nv21(&img, &frame, static_cast<uint32_t>(band.start),
                                                       static_cast<uint32_t>(band.size()));
        if (r != 0) return r;
    }
    return 0;
}

cv::Rect box_pixels(const ai_detect_box_t& d, uint32_t w, uint32_t h) {
    return cv::Rect(cv::Point(static_cast<int>(d.x1 * static_cast<float>(w)), static_cast<int>(d.y1 * static_cast<float>(h))),
                    cv::Point(static_cast<int>(d.x2 * static_cast<float>(w)), static_cast<int>(d.y2 * static_cast<float>(h))));
}

// The detection overlapping box most (strictly larger ratios win, from 0).
int best_overlap(const cv::Rect& box, const ai_detect_box_t* det, uint32_t count, uint32_t w, uint32_t h,
                 double* ratio) {
    int best = -1;
    double best_ratio = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const double r = overlapRatio(box, box_pixels(det[i], w, h));
        if (r > best_ratio) {
            best_ratio = r;
            best = static_cast<int>(i);
        }
    }
    *ratio = best_ratio;
    return best;
}

// Detection lock (tracking state 1) on one frame. The whole step runs under
// the selection lock: a selection that a cancel or the AI off ended while
// this frame was on its way is not tried, and no answer or report of the
// step comes after those of the command that ended it.
void detect_lock_step(ot_svp_img* image, const ai_detect_box_t* det, uint32_t count, bool infrared) {
    ai_info_t* ai = get_ai_info();
    const uint32_t w = image->width, h = image->height;
    std::lock_guard<std::mutex> lock(ai->select_lock);
    if (ai->target_x.load() == 0) {
        int x = -100, y = -100;
        if (ai->track_state.load() == AI_TRACK_DETECT_LOCK) {
            x = ai->select_info.p0_x.load();
            y = ai->select_info.p0_y.load();
            if (x == s_last_select_point.x && y == s_last_select_point.y) {
                x = -100;
                y = -100;
            } else {
                s_last_select_point = {x, y};
            }
        }
        ai_run_detect_track(image, det, &count, x, y);
        return;
    }
    ai_run_detect_track(image, det, &count, ai->target_x.load(), ai->target_y.load());
    uint16_t cx = 0, cy = 0;
    get_CenterPoint(&cx, &cy);
    const int tw = ai->target_width.load(), th = ai->target_height.load();
    ai_detect_info_t report{};
    {
        std::lock_guard<std::mutex> lock(ai->report_lock);
        ai_detect_info_t& info = ai->detect_info;
        info.x = cx;
        info.y = cy;
        info.width = static_cast<uint16_t>(tw);
        info.height = static_cast<uint16_t>(th);
        if ((cx == 0 && cy == 0) || ai->track_state.load() == AI_TRACK_IDLE) {
            info.x = info.y = info.width = info.height = 0;
        } else {
            info.state = AI_DETECT_LOCATED;
            const cv::Rect search(cv::Point(cx - tw / 2, cy - th / 2), cv::Point(cx + tw / 2, cy + th / 2));
            double ratio = 0;
            const int best = best_overlap(search, det, count, w, h, &ratio);
            ai_scale_target_report(cx, cy, tw, th, w, h, ai->vdisp_val.load(), infrared, &info);
            if (best >= 0) {
                const int cls = static_cast<int>(det[best].cls);
                info.cls = static_cast<uint8_t>(cls == 5 ? 3 : cls);
            }
        }
        report = info;
    }
    apt_send_info_of_ai_detect(&report);
}

// The model input of a frame: a VB block of the working model's size and
// format, letterboxed or scaled. false when there is none (logged).
bool make_model_input(const ot_video_frame_info& frame, ot_video_frame_info* input, ot_vb_blk* blk,
                      letterbox_info_t* lb) {
    ai_info_t* ai = get_ai_info();
    const ai_model_info_t& m = ai->model_info[ai->work_model_id.load() % AI_MODEL_NUM];
    const auto fmt = static_cast<ot_pixel_format>(m.pixel_format.load());
    const resize_type how = ai->ai_input_resize_type.load();
    // A model without an input-format stage never runs on camera frames,
    // and the letterbox writes NV21 only.
    if (fmt == OT_PIXEL_FORMAT_NONE || (how == LETTERBOX && fmt != OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420)) {
        AI_LOGW("model input format %d cannot be made from the frame", static_cast<int>(fmt));
        return false;
    }
    const ot_size size{m.input_width.load(), m.input_height.load()};
    int32_t r = ip_get_video_frame_vb_blk(input, size, fmt, blk);
    if (r != 0) {
        AI_LOGW("ip_get_video_frame_vb_blk error:%d", r);
        return false;
    }
    *lb = letterbox_info_t{};
    r = how == LETTERBOX ? ip_letterbox(&frame, input, IP_LETTERBOX_PAD, lb) : ip_resize_use_vgs(&frame, input);
    if (r != 0) {
        AI_LOGE("resize is error:%d", r);
        ip_release_video_frame_vb_blk(input, *blk);
        *lb = letterbox_info_t{};
        return false;
    }
    return true;
}

// Gives back everything the queues still hold (the exit markers hold
// nothing).
void drain_queues(ai_image_queue_t& tracker, ai_frame_queue_t& input, ai_frame_queue_t& output) {
    while (!tracker.empty()) {
        ot_svp_img img = tracker.pop();
        ip_release_image(&img);
    }
    while (!input.empty()) {
        ai_frame_elem_t e = input.pop();
        if (e.first.vb_blk != OT_VB_INVALID_HANDLE) ip_release_video_frame_vb_blk(&e.second, e.first.vb_blk);
    }
    while (!output.empty()) {
        ai_frame_elem_t e = output.pop();
        if (e.first.task_type != NO_TASK) apt_ai_output_frame(&e.second, e.first.task_type, 0, 1);
    }
}

void destroy_plate_queue(ai_info_t* ai) {
    std::lock_guard<std::mutex> lock(ai->plate_queue_lock);
    if (ai->plate_img_queue == nullptr) return;
    while (iq_is_queue_empty(ai->plate_img_queue) == 0) {
        img_queue_node_t* node = iq_get_queue_node(ai->plate_img_queue);
        if (node == nullptr) break;
        ip_release_image(&node->img);
        iq_free_queue_node(&node);
    }
    iq_destory_queue(&ai->plate_img_queue);
    ai->plate_img_queue = nullptr;
}

// Whether the plate models come from the kept plate package.
bool plate_package_in_force(const ai_info_t* ai) {
    return ai->FUN_PLATE.load() == TD_TRUE && ai->FUN_AI_NPU.load() == TD_TRUE && ai->load_type.load() == ON_LINE;
}

// The kept plate package checked, unpacked (within the bound of an outside
// package) and its configuration read.
bool start_kept_package(ai_info_t* ai) {
    int r = aso_compare_md5(ai->path_7z, ai->pkg_md5);
    if (r != 0) {
        AI_LOGE("aso_compare_md5 is error:%d", r);
        return false;
    }
    // Emptied first: 7zz keeps files that exist, so what an earlier run
    // left there would stand in for the package's own files.
    std::error_code ec;
    std::vector<std::filesystem::path> stale;
    for (const auto& entry : std::filesystem::directory_iterator(PP_ML_PLATE_DIR, ec)) stale.push_back(entry.path());
    for (const auto& path : stale) std::filesystem::remove_all(path, ec);
    r = aso_decompression_checked(ai->path_7z, PP_ML_PLATE_DIR, ai->passwd_7z, ASO_PACKAGE_MAX_UNPACKED);
    if (r != 0) {
        AI_LOGE("decompression_use_shell_7z is error:%d", r);
        return false;
    }
    r = pp_ml_analysis_json_config(ai->ttf_path, ai->model_info[PLATE_REC].model_path);
    if (r != 0) {
        AI_LOGE("pp_load_plate_keys[%s] is error:%d", PP_ML_PLATE_CONFIG, r);
        return false;
    }
    return true;
}

// The built-in models and an on-line plate package.
// A kept package that fails is set aside and the built-in plate model used:
// the engine and model management start all the same, so another upload
// can mend it.
bool unpack_models(ai_info_t* ai) {
    std::string key;
    if (aso_read_models_key(&key) != 0) {
        AI_LOGE("models archive password %s is missing or empty: AI set-up ends", ASO_MODELS_KEY_FILE);
        return false;
    }
    char md5[64]{};
    int r = aso_get_md5_in_signfile(kModelsSign, md5);
    if (r == 0) {
        r = aso_compare_md5(kModelsArchive, md5);
        if (r != 0) AI_LOGE("aso_compare_md5 is error:%d", r);
    } else {
        AI_LOGE("aso_get_md5_in_signfile is error:%d", r);
    }
    if (r == 0) {
        r = aso_decompression_use_shell_7z(kModelsArchive, kModelsDir, key.c_str());
        if (r != 0) AI_LOGE("decompression_use_shell_7z is error:%d", r);
    }
    wipe(key);
    if (r != 0) return false;

    if (plate_package_in_force(ai) && !start_kept_package(ai)) aso_set_aside_kept_package();
    return true;
}

void stop_back_ends(ai_info_t* ai) {
    if (ai->svp_npu_ready.load() != 0) {
        ap_npu_deinit(SVP_NPU, ai->model_info, AI_MODEL_NUM);
        ai->svp_npu_ready = 0;
    }
    if (ai->FUN_AI_NPU.load() == TD_TRUE) ap_npu_deinit(NPU, ai->model_info, AI_MODEL_NUM);
}

// Font, back-ends, model table. false when the engine cannot run (what was
// started is stopped again).
bool start_back_ends(ai_info_t* ai) {
    iop_init_freetype(ai->ttf_path);
    const bool npu = ai->FUN_AI_NPU.load() == TD_TRUE;
    if (npu) {
        const int32_t r = ap_npu_init(NPU, nullptr);
        if (r != 0) {
            AI_LOGE("ap_npu_init is error:%d", r);
            return false;
        }
    }
    if (ai->FUN_AI_SVP_NPU.load() == TD_TRUE) {
        const int32_t r = ap_npu_init(SVP_NPU, nullptr);
        if (r != 0) {
            AI_LOGE("ap_npu_init(SVP_NPU) is error:0x%X", static_cast<unsigned>(r));
            if (npu) ap_npu_deinit(NPU, ai->model_info, AI_MODEL_NUM);
            return false;
        }
        ai->svp_npu_ready = 1;
    }
    int32_t r = ap_init_models(ai->model_info, AI_MODEL_NUM);
    if (r != 0 && plate_package_in_force(ai) && ai->model_info[PLATE_REC].npu.loaded.load() == 0) {
        // The kept package's recognition model does not load: the built-in
        // one takes its place.
        aso_set_aside_kept_package();
        iop_reload_freetype(ai->ttf_path);
        r = ap_init_models(&ai->model_info[PLATE_REC], 1);
    }
    if (r != 0) {
        AI_LOGE("ap_npu_init is error:%d", r);
        stop_back_ends(ai);
        return false;
    }
    return true;
}


}  // namespace

// ---- report helpers ----

int ai_select_detection(const ai_detect_box_t* detections, uint32_t count, uint32_t width, uint32_t height) {
    const ai_select_info_t& sel = get_ai_info()->select_info;
    const cv::Rect box(cv::Point(sel.p0_x.load(), sel.p0_y.load()), cv::Point(sel.p2_x.load(), sel.p2_y.load()));
    double ratio = 0;
    const int best = best_overlap(box, detections, count, width, height, &ratio);
    return best >= 0 && ratio > kLockRatio ? best : -1;
}

void ai_forget_select_point(void) { s_last_select_point = {}; }

void ai_report_centre(int64_t sum_x, int64_t sum_y, uint32_t width, uint32_t height, uint8_t vdisp,
                      ai_detect_info_t* info) {
    int64_t x = 0, y = 0;
    if (width != 0 && height != 0) {
        x = sum_x * 640 / width;
        y = sum_y * 360 / height;
        if (vdisp == 2) {
            x = (x - 640) * 385 / 1000 + 640;
            y = (y - 360) * 515 / 1000 + 360;
        }
    }
    info->x = static_cast<uint16_t>(x);
    info->y = static_cast<uint16_t>(y);
}

void ai_scale_target_report(int cx, int cy, int w, int h, uint32_t width, uint32_t height, uint8_t vdisp,
                            bool infrared, ai_detect_info_t* info) {
    // cx x 1280 / W is (2 cx) x 640 / W exactly.
    ai_report_centre(2 * static_cast<int64_t>(cx), 2 * static_cast<int64_t>(cy), width, height, vdisp, info);
    int64_t rw = 0, rh = 0;
    if (width != 0 && height != 0) {
        rh = h * 720LL / height;
        rw = w * 1280LL / width;
    }
    if (infrared) {
        rw = 1280;
        rh = 720;
    }
    info->width = static_cast<uint16_t>(rw);
    info->height = static_cast<uint16_t>(rh);
}

// ---- life cycle ----

int ai_create_thread(void) {
    ai_info_t* ai = get_ai_info();
    int32_t expected = 0;
    if (!ai->ai_run.compare_exchange_strong(expected, 1)) return -1;
    const int r = pthread_create(&ai->ai_main_thread, nullptr, thread_ai_main, nullptr);
    if (r != 0) {
        AI_LOGE("create ai_main thread fail: %s", std::strerror(r));
        ai->ai_run = 0;
    }
    return r;
}

int ai_join_thread(void) {
    ai_info_t* ai = get_ai_info();
    if (ai->ai_run.load() == 0) return -1;
    ai->ai_switch = 0;
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ai->ai_run = 0;
    return pthread_join(ai->ai_main_thread, nullptr);
}

void ai_reset_detect_state(void) {
    ai_info_t* ai = get_ai_info();
    ai_detect_info_t report{};
    {
        std::lock_guard<std::mutex> lock(ai->report_lock);
        ai->target_x = 0;
        ai->target_y = 0;
        ai->target_id = -1;
        ai->target_width = 100;
        ai->target_height = 100;
        ai->track_state = AI_TRACK_IDLE;
        ai_detect_info_t& info = ai->detect_info;
        info.x = info.y = info.width = info.height = 0;
        info.state = AI_DETECT_IDLE;
        report = info;
    }
    ai->ai_switch = 0;
    apt_send_info_of_ai_detect(&report);
    apt_tell_ai_switch_to_extern();
}

void* thread_ai_main(void* /*arg*/) {
    ai_info_t* ai = get_ai_info();
    ai_image_queue_t tracker_queue;
    ai_frame_queue_t ai_input_queue;
    ai_frame_queue_t output_yvu420_img_queue;
    TSSemaphore result_sem(0, false);
    name_thread("ai_main");

    const bool settings_read = ai_config.loadConfig() == 0;
    ai_config.parseConfig();
    // Only a package configs.json names is kept: what an installation cut
    // short left beside it goes (without the file nothing is known to be
    // in force, so nothing goes).
    if (settings_read) aso_remove_unnamed_packages();
    ai_reset_detect_state();

    if (ai->FUN_AI_NPU.load() != TD_TRUE && ai->FUN_AI_SVP_NPU.load() != TD_TRUE && ai->FUN_KCF.load() != TD_TRUE) {
        AI_LOGW("NPU, SVP NPU and KCF is not enabled, please check the configuration!");
        AI_LOGX("thread return ... [ok]");
        return nullptr;
    }
    // A failed start stops the back-ends it had started itself.
    if (!unpack_models(ai) || !start_back_ends(ai)) {
        AI_LOGX("thread return ... [ok]");
        return nullptr;
    }

    ai->init_done = 1;
    ai->models_ready = 1;
    model_manage_init();

    std::thread pre(thread_data_preprocess, std::ref(tracker_queue), std::ref(output_yvu420_img_queue),
                    std::ref(ai_input_queue));
    std::thread npu(thread_npu_process, std::ref(ai_input_queue), std::ref(result_sem));
    std::thread post(thread_data_postprocess_and_track, std::ref(tracker_queue), std::ref(output_yvu420_img_queue),
                     std::ref(result_sem));
    const bool plate = ai->FUN_PLATE.load() == TD_TRUE && ai->FUN_AI_NPU.load() == TD_TRUE;
    std::thread plate_thread;
    if (plate) {
        {
            std::lock_guard<std::mutex> lock(ai->plate_queue_lock);
            ai->plate_img_queue = iq_create_queue(10);
        }
        plate_thread = std::thread(thread_plate_process_func);
    }

    // Shut-down: the pre-processing ends on the run flag, the others on
    // their exit markers after everything queued before them.
    pre.join();
    video_status_t marker{};
    marker.vb_blk = OT_VB_INVALID_HANDLE;
    ai_input_queue.push({marker, ot_video_frame_info{}});
    npu.join();
    output_yvu420_img_queue.push({video_status_t{}, ot_video_frame_info{}});
    post.join();
    if (plate_thread.joinable()) plate_thread.join();
    destroy_plate_queue(ai);
    drain_queues(tracker_queue, ai_input_queue, output_yvu420_img_queue);
    bgr_copies().clear();

    model_manage_deinit();
    ai_reset_detect_state();
    // Nothing may use the models once the back-ends are stopped.
    ai->models_ready = 0;
    ai->init_done = 0;
    stop_back_ends(ai);
    AI_LOGX("thread return ... [ok]");
    return nullptr;
}

// ---- workers ----

void thread_data_preprocess(ai_image_queue_t& tracker_queue, ai_frame_queue_t& output_yvu420_img_queue,
                            ai_frame_queue_t& ai_input_queue) {
    ai_info_t* ai = get_ai_info();
    steady::time_point last_frame = steady::now();
    for (;;) {
        if (ai->ai_run.load() == 0) {
            bgr_copies().clear();
            AI_LOGX("thread return ... [ok]");
            return;
        }
        const uint32_t sw = ai->ai_switch.load();
        const int32_t state = ai->track_state.load();
        if ((sw & kSwitchBits) == 0) {
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        // Paced by the post-processing step as well: a step slower than the
        // NPU (a loaded machine) would otherwise queue frames, each holding
        // its block, until the pool runs dry; the scaler then has no block
        // for the live picture, and the stream shows old frames for as long
        // as the queue takes to drain, also after the AI is switched off.
        // Waits until the step takes one up, then reads the state again.
        if (output_yvu420_img_queue.size() >= kMaxQueuedFrames) {
            output_yvu420_img_queue.wait_below(kMaxQueuedFrames, kRecheck);
            continue;
        }
        ot_video_frame_info frame{};
        if (state != AI_TRACK_KCF) {
            // Paced by the NPU: a frame only once more milliseconds than its
            // last run took have passed since the previous one.
            const steady::time_point due = last_frame + std::chrono::milliseconds(ai->npu_step_ms.load() + 1);
            const steady::time_point now = steady::now();
            if (now < due) {
                std::this_thread::sleep_until(std::min(due, now + kRecheck));
                continue;
            }
            last_frame = now;
        }
        if (apt_ai_input_frame(&frame, sw, kVpssTimeoutMs) != 0) continue;

        const bool model_input = (sw & AI_SWITCH_DETECT) != 0 && state != AI_TRACK_KCF;
        ot_video_frame_info input{};
        ot_vb_blk blk = OT_VB_INVALID_HANDLE;
        letterbox_info_t lb{};
        if (model_input && !make_model_input(frame, &input, &blk, &lb)) {
            send_unchanged(frame, sw);
            continue;
        }
        // The BGR copy before anything is queued, so the queues stay paired.
        ot_svp_img bgr{};
        int32_t r = bgr_copies().take(&bgr, frame.video_frame.width, frame.video_frame.height);
        if (r != 0) {
            AI_LOGE("ip_create_image is error:%d", r);
        } else {
            r = ip_yuv420sp_nv21_to_bgr(&frame, &bgr);
            if (r != 0) {
                AI_LOGE("ip_yuv420sp_nv21_to_bgr is error:%d", r);
                ip_release_image(&bgr);
            }
        }
        if (r != 0) {
            if (model_input) ip_release_video_frame_vb_blk(&input, blk);
            send_unchanged(frame, sw);
            continue;
        }
        std::shared_ptr<ai_npu_result_t> result;
        if (model_input) {
            result = std::make_shared<ai_npu_result_t>();
            ai_input_queue.push({video_status_t{blk, sw, state, lb, result}, input});
        }
        output_yvu420_img_queue.push({video_status_t{0, sw, state, lb, std::move(result)}, frame});
        tracker_queue.push(bgr);
    }
}

namespace {

// The model lock for one run: waits for it, looking at the run flag between
// waits; an empty hold when the run flag is cleared first.
ai_model_lock_hold take_model_lock(ai_info_t* ai) {
    while (ai->ai_run.load() != 0) {
        if (ai->model_lock.wait_for(kRecheck)) return ai_model_lock_hold(&ai->model_lock);
    }
    return ai_model_lock_hold();
}

// Runs model m on the model input vf; true when it ran. A frame of another
// pixel format or size than the model's is not run (it was made for another
// model), after a pause of the last NPU step.
bool run_model(ai_model_info_t* m, const ot_video_frame& vf, uint32_t last_step_ms) {
    if (m->npu.loaded.load() == 0) {
        AI_LOGW("NPU model %d is not loaded", static_cast<int>(m->model_id));
        return false;
    }
    if (static_cast<uint32_t>(vf.pixel_format) != m->pixel_format.load() || vf.width != m->input_width.load() ||
        vf.height != m->input_height.load()) {
        if (static_cast<uint32_t>(vf.pixel_format) != m->pixel_format.load()) {
            AI_LOGW("NPU model input format is %d, but input frame format is %d",
                    static_cast<int>(m->pixel_format.load()), static_cast<int>(vf.pixel_format));
        } else {
            AI_LOGW("NPU model input size is %ux%u, but input frame size is %ux%u", m->input_width.load(),
                    m->input_height.load(), vf.width, vf.height);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(last_step_ms, kMaxMismatchSleepMs)));
        return false;
    }
    bool ran = false;
    ap_npu_set_device(m, 0);
    int32_t r = ap_updata_input_data(m, nullptr, 0, vf.virt_addr[0]);
    if (r != 0) {
        AI_LOGE("ap_updata_input_data is error:%d", r);
    } else {
        r = ap_ai_npu_model_execute(m);
        if (r != 0) AI_LOGE("ap_ai_npu_model_execute is error:%d", r);
        ran = r == 0;
    }
    ap_npu_reset_device(m, 0);
    return ran;
}

}  // namespace

void thread_npu_process(ai_frame_queue_t& ai_input_queue, TSSemaphore& result_sem) {
    ai_info_t* ai = get_ai_info();
    uint32_t last_step_ms = ai->npu_step_ms.load();
    for (;;) {
        ai_frame_elem_t e = ai_input_queue.pop();
        if (e.first.vb_blk == OT_VB_INVALID_HANDLE) {
            AI_LOGD("ai_input_queue vb_blk is OT_VB_INVALID_HANDLE, guess is exit signal!");
            AI_LOGX("thread return ... [ok]");
            return;
        }
        const steady::time_point start = steady::now();
        ai_model_lock_hold lock = take_model_lock(ai);
        bool ran = false;
        if (lock.held()) {
            // A newly requested model takes over only on a frame taken
            // while no target is tracked.
            if (e.first.track_state == AI_TRACK_IDLE && ai->ai_model_id.load() != ai->work_model_id.load()) {
                ai->work_model_id = ai->ai_model_id.load();
            }
            ran = run_model(&ai->model_info[ai->work_model_id.load() % AI_MODEL_NUM], e.second.video_frame,
                            last_step_ms);
        }
        // The result, with the lock when it was taken, goes with the frame;
        // a model input that no frame waits for gives the lock back here.
        if (ai_npu_result_t* result = e.first.npu.get(); result != nullptr) {
            result->model = &ai->model_info[ai->work_model_id.load() % AI_MODEL_NUM];
            result->ran = ran;
            result->lock = std::move(lock);
        } else {
            lock.give_back();
        }
        e.first.npu.reset();
        result_sem.post();
        last_step_ms = ms_since(start);
        ai->npu_step_ms = last_step_ms;
        ip_release_video_frame_vb_blk(&e.second, e.first.vb_blk);
    }
}

void thread_data_postprocess_and_track(ai_image_queue_t& tracker_queue, ai_frame_queue_t& output_yvu420_img_queue,
                                       TSSemaphore& result_sem) {
    ai_info_t* ai = get_ai_info();
    sched_param param{};
    int policy = 0;
    int r = pthread_getschedparam(pthread_self(), &policy, &param);
    if (r != 0) {
        AI_LOGE("pthread_getschedparam %s", std::strerror(r));
        std::exit(1);
    }
    ai_pin_thread({0, 1});

    // Without KCF objects (FUN_KCF off, or a failed set-up) the engine goes
    // on: the KCF step then refuses box selections.
    kcf_context_t kcf{};
    if (ai->FUN_KCF.load() == TD_TRUE) {
        const td_s32 k = kp_kcf_init(&kcf);
        if (k != TD_SUCCESS) AI_LOGE("kp_kcf_init is error:0x%X", static_cast<unsigned>(k));
    }
    {
        std::lock_guard<std::mutex> lock(ai->select_lock);
        s_last_select_point = {};
    }

    std::array<ai_detect_box_t, kMaxDetections> det{};
    for (;;) {
        ai_frame_elem_t e = output_yvu420_img_queue.pop();
        if (e.first.task_type == NO_TASK) {
            AI_LOGD("output_yvu420_img_queue task_type is NO_TASK, guess is exit signal!");
            kp_kcf_deinit(&kcf);
            bgr_copies().clear();
            AI_LOGX("thread return ... [ok]");
            return;
        }
        ot_video_frame_info& frame = e.second;
        const uint32_t w = frame.video_frame.width, h = frame.video_frame.height;
        const bool detect = (e.first.task_type & AI_SWITCH_DETECT) != 0;
        int32_t track = e.first.track_state;
        uint32_t count = 0;
        // The model that ran on this frame; without a result of its own, the
        // working model.
        const ai_model_info_t* model = &ai->model_info[ai->work_model_id.load() % AI_MODEL_NUM];

        if (detect && track != AI_TRACK_KCF) {
            result_sem.wait();
            // Read after the wait: the NPU thread filled it before its post.
            const std::shared_ptr<ai_npu_result_t> res = std::move(e.first.npu);
            if (res != nullptr && res->model != nullptr) model = res->model;
            ai_model_info_t* m = res != nullptr ? res->model : nullptr;
            if (ai->models_ready.load() != 0 && res != nullptr && res->lock.held() && res->ran && m != nullptr &&
                m->npu.loaded.load() != 0) {
                if (ap_npu_output_onnx_result(m, det.data(), kMaxDetections, &count, m->class_mask,
                                              ai->ai_threshold.load()) != 0) {
                    count = 0;
                }
            }
            if (res != nullptr) res->lock.give_back();
            if (count > kMaxDetections) count = kMaxDetections;
            if (ai->ai_input_resize_type.load() == LETTERBOX && e.first.letterbox.model_width != 0 && count > 0) {
                ip_decode_letterbox(e.first.letterbox, det.data(), count);
            }
            apt_push_datect_obj_statistics(det.data(), count);
            std::lock_guard<std::mutex> lock(ai->select_lock);
            if (ai->select_pending.load() != 0) {
                const int best = count > 0 ? ai_select_detection(det.data(), count, w, h) : -1;
                if (best >= 0) {
                    {
                        std::lock_guard<std::mutex> lock(ai->plate_text_lock);
                        ai->plate_result.valid = 0;
                        pp_plate_map_clear();
                        pp_plate_color_map_clear();
                    }
                    const ai_detect_box_t& d = det[best];
                    const int cx = static_cast<int>((d.x1 + d.x2) * static_cast<float>(w)) / 2;
                    const int cy = static_cast<int>((d.y1 + d.y2) * static_cast<float>(h)) / 2;
                    ai->select_pending = 0;
                    ai->select_info.p0_x = static_cast<uint16_t>(cx & 0x7FFF);
                    ai->select_info.p0_y = static_cast<uint16_t>(cy & 0x7FFF);
                    ai->track_state = AI_TRACK_DETECT_LOCK;
                    track = AI_TRACK_DETECT_LOCK;
                } else {
                    track = AI_TRACK_KCF;
                }
            }
        }

        ot_svp_img img = tracker_queue.pop();
        cv::Mat view = ip_bgr_view(img);
        {
            // Every overlay is drawn through the iop_ functions, which tell
            // the recorder where; only those rows go back into the frame.
            iop_draw_recorder drawn(view);
            if (detect) {
                if (track == AI_TRACK_IDLE) {
                    for (uint32_t i = 0; i < count; ++i) {
                        const cv::Rect b = box_pixels(det[i], w, h);
                        iop_rounded_rectangle(view, b.tl(), b.br(), cv::Scalar(255, 255, 255), 2, 8);
                    }
                } else if (track == AI_TRACK_DETECT_LOCK) {
                    detect_lock_step(&img, det.data(), count, model->model_id == YOLO_IR);
                } else if (track == AI_TRACK_KCF) {
                    kp_kcf_frame_step(&kcf, &frame, &img);
                }
            }
            r = convert_drawn_rows(img, frame, drawn);
        }
        if (r != 0) AI_LOGE("ip_bgr_to_yuv420sp_nv21 is error:%d", r);
        r = apt_ai_output_frame(&frame, e.first.task_type, 0, 0);
        if (r != 0) AI_LOGE("apt_ai_output_frame is ERROR:0x%X", static_cast<unsigned>(r));
        bgr_copies().give(img);
    }
}
