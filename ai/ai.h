// The AI engine's shared state: one process-wide record reached through
// get_ai_info(). Every scalar that one thread writes and another reads is an
// atomic; the multi-field parts name the lock that guards them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ai/utils.h"
#include "ss_mpi_svp.h"
#include "ss_mpi_types.h"

// The NPU runtimes' handle types, known here only by name: the back-end
// state below holds pointers to them, and only the NPU wrapper's back-ends
// (ai/npu_backend_*.cpp) include the runtime headers and use them.
struct svp_acl_mdl_desc;
struct svp_acl_mdl_dataset;
struct aclmdlDesc;
struct aclmdlDataset;

// Index into the model table; the values are stored by name in the
// configuration and sent on the links as numbers.
enum model_enum : int32_t {
    YOLO_NORMAL = 0,     // general objects
    YOLO_INSULATOR = 1,  // insulators
    YOLO_IR = 2,         // infrared picture
    YOLO_USER = 3,       // user-supplied model
    PLATE_DETECT = 4,    // licence-plate detection
    PLATE_REC = 5,       // licence-plate recognition
};
inline constexpr int AI_MODEL_NUM = 6;

enum resize_type : int32_t {
    RESIZE = 0,     // plain scale to the model input
    LETTERBOX = 1,  // scale keeping the aspect ratio, padded
};

enum npu_type_t : int32_t {
    NPU = 0,      // the ACL back-end
    SVP_NPU = 1,  // the SVP back-end
};

// Where the plate package in force came from.
enum model_manage_load_type_e : int32_t {
    ON_LINE = 0,
    BUILT_IN = 1,
    TF_CAED = 2,
    TF_CAED_BI = 3,
};

enum tracker_type_e : int32_t {
    bytetrack = 0,
    botsort = 1,
};

// Tracking state.
enum ai_track_state_e : int32_t {
    AI_TRACK_IDLE = 0,
    AI_TRACK_DETECT_LOCK = 1,  // locked on a detection
    AI_TRACK_KCF = 2,          // KCF follows a box
};

// State byte of the target report.
enum ai_detect_state_e : uint8_t {
    AI_DETECT_LOCATED = 0,
    AI_DETECT_NOT_FOUND = 1,  // not found in this frame
    AI_DETECT_LOST = 2,
    AI_DETECT_IDLE = 3,  // no target
    AI_DETECT_KCF = 4,
};

// Switch bits of ai_switch.
inline constexpr uint32_t AI_SWITCH_DETECT = 1u << 0;
inline constexpr uint32_t AI_SWITCH_TRACK = 1u << 1;

// The target report, sent to the camera and the small links as it stands:
// 10 bytes, little-endian, no padding. Coordinates in a 1280 x 720 frame.
struct __attribute__((packed)) ai_detect_info_t {
    uint16_t x;       // centre
    uint16_t y;
    uint16_t width;
    uint16_t height;
    uint8_t cls;    // class (5 reported as 3; 255 while KCF tracks)
    uint8_t state;  // ai_detect_state_e
};
static_assert(sizeof(ai_detect_info_t) == 10);
static_assert(offsetof(ai_detect_info_t, x) == 0 && offsetof(ai_detect_info_t, y) == 2);
static_assert(offsetof(ai_detect_info_t, width) == 4 && offsetof(ai_detect_info_t, height) == 6);
static_assert(offsetof(ai_detect_info_t, cls) == 8 && offsetof(ai_detect_info_t, state) == 9);

// One letterbox step: offsets and scaled size of the picture inside the
// model input, and the model input size.
struct letterbox_info_t {
    uint32_t x_offset;
    uint32_t y_offset;
    uint32_t scaled_width;
    uint32_t scaled_height;
    uint32_t model_width;
    uint32_t model_height;
};
static_assert(sizeof(letterbox_info_t) == 24);

// One detection box: corners normalised to the model input (or, after the
// letterbox decoding, to the source frame), score, class index as a float,
// then room for the four corner points the plate decoder writes.
struct ai_detect_box_t {
    float x1;
    float y1;
    float x2;
    float y2;
    float score;
    float cls;
    float landmarks[8];  // plate detection only: x, y of four corners
    uint8_t reserved[8];
};
static_assert(sizeof(ai_detect_box_t) == 64);
static_assert(offsetof(ai_detect_box_t, score) == 16 && offsetof(ai_detect_box_t, cls) == 20);
static_assert(offsetof(ai_detect_box_t, landmarks) == 24);

// The last recognised plate; changed only under the plate text lock.
struct ai_plate_result_t {
    char text[120];   // plate string [0, 100), colour name [100, 110), layer name [110, 120)
    int32_t valid;    // non-zero once a result is stored
    int32_t info[25];  // character count, 22 character indexes, colour index, layer index
};

// The active selection as the link sent it, in frame pixels: a point (p2
// zero) or a box p0..p2. Written by the selection command before it sets the
// selection-pending flag or the tracking state, which the readers look at
// first.
struct ai_select_info_t {
    std::atomic<uint8_t> track_flag{0};  // non-zero while a selection is active
    std::atomic<uint16_t> p0_x{0};
    std::atomic<uint16_t> p0_y{0};
    std::atomic<uint16_t> p2_x{0};
    std::atomic<uint16_t> p2_y{0};
};

// The box KCF was started on, in frame pixels.
struct ai_kcf_box_t {
    uint16_t x;
    uint16_t y;
    uint16_t width;
    uint16_t height;
};

// One runtime buffer of the SVP back-end: address, size and stride in bytes.
struct ai_svp_npu_buf_t {
    void* addr = nullptr;
    uint64_t size = 0;
    uint64_t stride = 0;
};

// The SVP back-end's handles of a model (the NPU wrapper's, ai/ai_process;
// only ai/npu_backend_svp.cpp reads or changes them).
struct ai_svp_npu_state_t {
    uint32_t model_id = 0;       // the runtime's id
    uint64_t model_size = 0;     // bytes of the model file
    void* model_mem = nullptr;   // the whole model file, runtime memory
    svp_acl_mdl_desc* desc = nullptr;
    uint64_t input_num = 0;      // inputs, the task and work inputs included
    uint64_t output_num = 0;
    uint32_t batch_num = 0;      // 1 while loaded
    uint32_t total_batch = 0;
    int32_t cached = 0;          // 0: uncached buffers (the cached variant is never selected)
    svp_acl_mdl_dataset* input_dataset = nullptr;
    svp_acl_mdl_dataset* output_dataset = nullptr;
    ai_svp_npu_buf_t task_buf;
    ai_svp_npu_buf_t work_buf;
};

// The ACL back-end's handles of a model (only ai/npu_backend_acl.cpp reads
// or changes them).
struct ai_acl_npu_state_t {
    uint32_t model_id = 0;
    uint64_t work_size = 0;
    uint64_t weight_size = 0;
    void* work_mem = nullptr;
    void* weight_mem = nullptr;
    aclmdlDesc* desc = nullptr;
    aclmdlDataset* input_dataset = nullptr;
    aclmdlDataset* output_dataset = nullptr;
};

// A model's state in its NPU back-end (the record's npu_type picks which
// half is in use). Only the NPU wrapper changes it, under the model lock.
struct ai_model_npu_state_t {
    std::atomic<int32_t> loaded{0};  // 1 while the model is loaded
    ai_svp_npu_state_t svp;
    ai_acl_npu_state_t acl;
};

inline constexpr int AI_MAX_LABELS = 100;
inline constexpr int AI_LABEL_NAME_LEN = 50;
inline constexpr int AI_MODEL_INPUTS = 5;

// One model of the table.
struct ai_model_info_t {
    model_enum model_id = YOLO_NORMAL;     // its own index
    std::atomic<td_bool> is_use{TD_FALSE};  // to be loaded and selectable
    npu_type_t npu_type = NPU;
    std::atomic<uint32_t> input_width{0};
    std::atomic<uint32_t> input_height{0};
    char model_path[256]{};
    char label_path[256]{};
    std::atomic<uint8_t> class_mask[AI_MAX_LABELS]{};  // 1: detections of that class pass
    char label_names[AI_MAX_LABELS][AI_LABEL_NAME_LEN]{};
    std::atomic<uint32_t> label_count{0};
    std::atomic<uint32_t> pixel_format{0};  // pixel format the model input must have
    void* saved_input_addr[AI_MODEL_INPUTS]{};
    ai_model_npu_state_t npu;
};

struct img_queue_t;

// The AI state. Fields not named with a default start at zero.
struct ai_info_t {
    ai_info_t();

    std::atomic<int32_t> ai_run{0};        // 1 while the AI workers are to run
    std::atomic<int32_t> init_done{0};     // 1 once the models are loaded and the workers start
    std::atomic<uint32_t> ai_switch{0};    // AI_SWITCH_DETECT | AI_SWITCH_TRACK, only 0 or 3
    std::atomic<td_bool> FUN_AI_SVP_NPU{TD_FALSE};
    std::atomic<td_bool> FUN_AI_NPU{TD_FALSE};
    std::atomic<td_bool> FUN_KCF{TD_FALSE};
    std::atomic<td_bool> FUN_PLATE{TD_FALSE};
    std::atomic<td_bool> FUN_IRSR{TD_FALSE};
    std::atomic<td_bool> FUN_OFLOW{TD_FALSE};
    pthread_t ai_main_thread{};
    ai_model_info_t model_info[AI_MODEL_NUM];
    std::atomic<float> ai_threshold{0.6f};
    std::atomic<float> nms_threshold{0.3f};
    std::atomic<uint32_t> npu_step_ms{0};  // last pass of the NPU thread; paces the pre-processing
    std::atomic<uint8_t> ai_model_id{0};   // the model the links asked for
    std::atomic<uint8_t> work_model_id{0};  // the model the NPU thread runs
    std::atomic<resize_type> ai_input_resize_type{LETTERBOX};
    std::atomic<uint32_t> statistics_mode{0};  // per-class counts (0 off)
    // Kept with the record; nothing reads it: each frame carries its own
    // letterbox record in its video_status_t.
    letterbox_info_t letterbox{};
    std::atomic<int32_t> svp_npu_ready{0};
    std::atomic<int32_t> models_ready{0};
    std::atomic<int32_t> select_pending{0};
    std::atomic<int32_t> kcf_running{0};
    std::atomic<int32_t> kcf_update_count{0};
    std::atomic<int32_t> stop_track_request{0};
    ai_kcf_box_t kcf_box{};  // the box KCF was last trained on; written by the KCF step, nothing reads it
    std::atomic<int32_t> target_x{0};  // centre in image pixels; 0: no target located yet
    std::atomic<int32_t> target_y{0};
    std::atomic<int32_t> target_id{-1};
    std::atomic<int32_t> track_state{AI_TRACK_IDLE};
    std::atomic<int32_t> target_width{100};
    std::atomic<int32_t> target_height{100};
    ai_select_info_t select_info;
    ai_detect_info_t detect_info{};  // the last target report; under report_lock
    std::atomic<tracker_type_e> tracker_type{bytetrack};
    std::atomic<float> track_high_thresh{0.25f};
    std::atomic<float> track_low_thresh{0.1f};
    std::atomic<float> new_track_thresh{0.25f};
    std::atomic<uint32_t> track_buffer{30};
    std::atomic<float> match_thresh{0.8f};
    std::atomic<td_bool> fuse_score{TD_TRUE};
    std::atomic<td_bool> debug_en{TD_FALSE};
    std::atomic<int32_t> plate_rec{0};  // 1 while plate recognition is on
    std::atomic<model_manage_load_type_e> load_type{BUILT_IN};
    char plate_model_geo_codes[3]{};
    char ttf_path[256]{};
    char path_7z[256]{};
    char pkg_md5[33]{};
    char passwd_7z[33]{};
    ai_plate_result_t plate_result{};  // under plate_text_lock
    img_queue_t* plate_img_queue = nullptr;  // under plate_queue_lock
    std::mutex plate_queue_lock;
    std::atomic<uint8_t> vdisp_val{0};     // camera display mode: 0 normal, 2 picture mode
    std::atomic<uint8_t> pseudo_color{0};
    std::atomic<uint32_t> stream_width{0};   // streaming encoder's picture as recorded
    std::atomic<uint32_t> stream_height{0};
    std::mutex plate_text_lock;
    TSSemaphore model_lock{1, true};  // held while a model runs or is loaded, unloaded, replaced
    std::mutex report_lock;           // held while detect_info is changed or copied
    // Held while a selection is read or changed: by the selection commands
    // and the AI switch (ai_port), and by the post-processing thread while it
    // acts on a selection (the box decision, the detection-lock step, the
    // KCF frame) and sends what follows from it. Taken before the report,
    // plate text and plate queue locks; a cancel gives it up while it waits
    // for KCF to stop.
    std::mutex select_lock;
};

// The one AI state record; never fails, takes no lock.
ai_info_t* get_ai_info(void);

// ---- The engine's life cycle and frame pipeline (ai/ai.cpp) ----

// task_type of the exit marker of the frame queue.
inline constexpr uint32_t NO_TASK = 0;

// The model lock held by its owner: taken by the NPU thread for one run,
// it moves with the frame's NPU result to the post-processing thread, which
// gives it back once the outputs are decoded. One owner at a time; an owner
// that ends without giving it back gives it back then.
class ai_model_lock_hold {
public:
    ai_model_lock_hold() = default;
    explicit ai_model_lock_hold(TSSemaphore* lock) : lock_(lock) {}
    ai_model_lock_hold(ai_model_lock_hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ai_model_lock_hold& operator=(ai_model_lock_hold&& other) noexcept {
        if (this != &other) {
            give_back();
            lock_ = std::exchange(other.lock_, nullptr);
        }
        return *this;
    }
    ai_model_lock_hold(const ai_model_lock_hold&) = delete;
    ai_model_lock_hold& operator=(const ai_model_lock_hold&) = delete;
    ~ai_model_lock_hold() { give_back(); }

    bool held() const { return lock_ != nullptr; }
    void give_back() {
        if (lock_ != nullptr) std::exchange(lock_, nullptr)->post();
    }

private:
    TSSemaphore* lock_ = nullptr;
};

// What the NPU thread leaves for the post-processing thread with one model
// input: the model that ran (or would have run) on the frame, whether it ran
// on this frame (otherwise its outputs belong to an earlier frame and are
// not decoded) and the model lock when it was taken. Written by the NPU
// thread before it posts the result semaphore, read by the post-processing
// thread after its wait on it.
struct ai_npu_result_t {
    ai_model_info_t* model = nullptr;
    bool ran = false;
    ai_model_lock_hold lock;
};

// What travels with each frame through the two frame queues.
struct video_status_t {
    uint32_t vb_blk;       // model-input block (model-input queue); 0 in the frame queue;
                           // OT_VB_INVALID_HANDLE: exit marker of the model-input queue
    uint32_t task_type;    // switch word when the frame was taken; NO_TASK: exit marker of the frame queue
    int32_t track_state;   // tracking state when the frame was taken
    letterbox_info_t letterbox;  // where the frame went in its model input (zero: no letterbox)
    // A frame with a model input: the same record in both of its elements,
    // the NPU thread's result for this frame. Empty otherwise.
    std::shared_ptr<ai_npu_result_t> npu;
};

// An element of the model-input queue and of the frame queue.
using ai_frame_elem_t = std::pair<video_status_t, ot_video_frame_info>;
using ai_frame_queue_t = TSQueue<ai_frame_elem_t>;
using ai_image_queue_t = TSQueue<ot_svp_img>;

// -1 when the engine runs already; else sets the run flag and starts the
// main thread: the thread-creation result.
int ai_create_thread(void);
// -1 when the engine does not run; else clears the switch word, waits
// 500 ms, clears the run flag and joins the main thread: the join result.
int ai_join_thread(void);
// The AI main thread: set-up, waiting for the workers, shut-down.
void* thread_ai_main(void* arg);
// Target, tracking state and switch word back to idle; the target report
// and the AI off state are sent.
void ai_reset_detect_state(void);

// The three workers; the queues and the result semaphore belong to the
// main thread. Frames are paired between the queues by order alone.
void thread_data_preprocess(ai_image_queue_t& tracker_queue, ai_frame_queue_t& output_yvu420_img_queue,
                            ai_frame_queue_t& ai_input_queue);
void thread_npu_process(ai_frame_queue_t& ai_input_queue, TSSemaphore& result_sem);
void thread_data_postprocess_and_track(ai_image_queue_t& tracker_queue, ai_frame_queue_t& output_yvu420_img_queue,
                                       TSSemaphore& result_sem);

// The detection a box selection locks on: the index of the detection whose
// box (corners scaled by width and height, truncated) overlaps the selection
// box p0..p2 most, when that ratio is at least 0.45 (single precision);
// else -1.
int ai_select_detection(const ai_detect_box_t* detections, uint32_t count, uint32_t width, uint32_t height);
// The detection-lock step forgets the last selection point it tried, so
// that the next selection's point is tried even when it is the same point
// (a new selection; the AI switched off and on). Caller holds select_lock.
void ai_forget_select_point(void);
// Fills x and y of a target report with a centre in a width x height
// picture, given as twice its coordinates (the sum of two opposite corners),
// scaled to the 1280 x 720 reference frame: x = sum_x x 640 / width, integer
// arithmetic, 0 when width or height is 0; display mode 2 pulls the centre
// towards the middle (x - 640) x 385 / 1000 + 640, (y - 360) x 515 / 1000 + 360.
void ai_report_centre(int64_t sum_x, int64_t sum_y, uint32_t width, uint32_t height, uint8_t vdisp,
                      ai_detect_info_t* info);
// Fills x, y, width and height of a target report from a centre and size in
// pixels of a width x height picture, scaled to the 1280 x 720 reference
// frame (display mode 2 pulls the centre towards the middle; the infrared
// model always reports the whole reference frame as the size).
void ai_scale_target_report(int cx, int cy, int w, int h, uint32_t width, uint32_t height, uint8_t vdisp,
                            bool infrared, ai_detect_info_t* info);
