// The plate thread (see plate_thread.h).
#include "ai/plate_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_affinity.h"
#include "ai/ai_process.h"
#include "ai/img_opencv_process.h"
#include "ai/img_process.h"
#include "ai/img_queue.h"
#include "ai/plate_processes.h"
#include "log/log.h"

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
    const cv::Mat source = ip_bgr_view(crop);
    cv::Mat detect_in = ip_bgr_view(detect_img);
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
    cv::Mat rec_in = ip_bgr_view(rec_img);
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