// The plate thread driven directly: crops pushed into the real plate image
// queue, the generated plate models loaded into the ACL stand-in, the
// thread started as the AI main thread starts it. A plate is known to be
// read when the plate result turns valid; a crop is known to be done with
// when its MMZ block has been freed.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_process.h"
#include "ai/img_process.h"
#include "ai/img_queue.h"
#include "ai/plate_processes.h"
#include "platform/npu/npu_fixture.h"
#include "ai_log_capture.h"
#include "wait_until.h"

namespace {

using namespace npu_fixture;
using namespace std::chrono_literals;

// A crop as the tracker makes it: a packed BGR image in MMZ. `stride` (a
// multiple of 16) may be wider than the picture; the columns past the
// picture's width are painted `pad`.
ot_svp_img make_crop(const bgr_image& pic, uint32_t stride, bgr pad) {
    ot_svp_img img{};
    EXPECT_EQ(ip_create_image(&img, OT_SVP_IMG_TYPE_U8C3_PACKAGE, stride, pic.height), 0);
    EXPECT_EQ(img.stride[0], stride);
    img.width = pic.width;
    auto* base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(img.virt_addr[0]));
    for (uint32_t y = 0; y < pic.height; ++y) {
        uint8_t* row = base + static_cast<size_t>(y) * stride * 3;
        std::memcpy(row, &pic.px[static_cast<size_t>(y) * pic.width * 3], static_cast<size_t>(pic.width) * 3);
        for (uint32_t x = pic.width; x < stride; ++x) {
            row[x * 3] = pad.b;
            row[x * 3 + 1] = pad.g;
            row[x * 3 + 2] = pad.r;
        }
    }
    return img;
}

// 320 x 160 grey with a plate of 128 x 40 at (96, 60): in the detector's
// 640 x 640 input it spans several whole 96 x 32 boxes.
bgr_image plate_crop(bgr colour) {
    bgr_image pic = blank(320, 160, 114);
    pic.fill(96, 60, 224, 100, colour.b, colour.g, colour.r);
    return pic;
}

// Whether a thread of this process carries the name.
bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// The CPUs the thread of this name may run on; empty when there is none.
std::vector<int> cpus_of_thread(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        cpu_set_t s;
        CPU_ZERO(&s);
        if (sched_getaffinity(std::stoi(task.path().filename().string()), sizeof s, &s) != 0) return {};
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &s)) cpus.push_back(c);
        }
        return cpus;
    }
    return {};
}

int32_t index_of(const char* key) {
    for (int32_t i = 0; i < PP_TABLE_SIZE; ++i) {
        if (std::strcmp(pp_plate_table[i], key) == 0) return i;
    }
    return -1;
}

class PlateThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ss_mpi_test::reset();
        npu_test::reset();
        ASSERT_NO_FATAL_FAILURE(start_media({4096}));
        ASSERT_EQ(ap_npu_init(NPU, nullptr), 0);
        ai_ = get_ai_info();
        ai_->plate_img_queue = iq_create_queue(10);
        ASSERT_NE(ai_->plate_img_queue, nullptr);
        ai_->plate_rec = 1;
        ai_->track_state = AI_TRACK_DETECT_LOCK;
        ai_->work_model_id = YOLO_NORMAL;
        ai_->load_type = BUILT_IN;
        clear_result();
    }

    void TearDown() override {
        stop();
        {
            std::lock_guard<std::mutex> lock(ai_->plate_queue_lock);
            while (img_queue_node_t* node = iq_get_queue_node(ai_->plate_img_queue)) {
                ip_release_image(&node->img);
                iq_free_queue_node(&node);
            }
            iq_destory_queue(&ai_->plate_img_queue);
        }
        ap_npu_deinit(NPU, &ai_->model_info[PLATE_DETECT], 2);
        for (int m : {PLATE_DETECT, PLATE_REC}) ai_->model_info[m].is_use = TD_FALSE;
        clear_result();
        ai_->plate_rec = 0;
        ai_->track_state = AI_TRACK_IDLE;
        EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0u);
        npu_test::reset();
        ss_mpi_test::reset();
    }

    // Loads the two plate models (files of the fixture directory).
    void load(const std::string& detector, const std::string& recogniser) {
        const std::pair<int, std::string> files[] = {{PLATE_DETECT, detector}, {PLATE_REC, recogniser}};
        for (const auto& [slot, file] : files) {
            ai_model_info_t& m = ai_->model_info[slot];
            m.model_id = static_cast<model_enum>(slot);
            m.is_use = TD_TRUE;
            m.npu_type = NPU;
            std::snprintf(m.model_path, sizeof m.model_path, "%s", (model_dir() + file).c_str());
        }
        ASSERT_EQ(ap_init_models(&ai_->model_info[PLATE_DETECT], 2), 0);
    }

    void start() {
        baseline_mmz_ = ss_mpi_test::leaks().mmz_blocks;
        ai_->ai_run = 1;
        thread_ = std::thread(thread_plate_process_func);
        // The two working images are the thread's first allocations.
        ASSERT_TRUE(wait_until([&] { return ss_mpi_test::leaks().mmz_blocks == baseline_mmz_ + 2; }));
        baseline_mmz_ += 2;
    }

    // Clears the run flag and joins the thread; false when it does not end
    // within the bound (`unblock` then runs, so that the join can finish).
    bool stop(const std::function<void()>& unblock = {}) {
        ai_->ai_run = 0;
        if (!thread_.joinable()) return true;
        std::promise<void> joined;
        std::future<void> done = joined.get_future();
        std::thread joiner([this, &joined] {
            thread_.join();
            joined.set_value();
        });
        const bool ended = done.wait_for(10s) == std::future_status::ready;
        if (!ended && unblock) unblock();
        joiner.join();
        return ended;
    }

    void push(const ot_svp_img& crop) {
        std::lock_guard<std::mutex> lock(ai_->plate_queue_lock);
        ASSERT_EQ(iq_add_queue_node(ai_->plate_img_queue, &crop), IQ_SUCCESS);
    }

    // Every pushed crop taken and its image released.
    bool crops_done() {
        return wait_until([&] {
            {
                std::lock_guard<std::mutex> lock(ai_->plate_queue_lock);
                if (iq_is_queue_empty(ai_->plate_img_queue) == 0) return false;
            }
            return ss_mpi_test::leaks().mmz_blocks == baseline_mmz_;
        });
    }

    bool result_valid() {
        std::lock_guard<std::mutex> lock(ai_->plate_text_lock);
        return ai_->plate_result.valid != 0;
    }

    ai_plate_result_t result() {
        std::lock_guard<std::mutex> lock(ai_->plate_text_lock);
        return ai_->plate_result;
    }

    void clear_result() {
        std::lock_guard<std::mutex> lock(ai_->plate_text_lock);
        pp_plate_map_clear();
        pp_plate_color_map_clear();
        ai_->plate_result = ai_plate_result_t{};
    }

    static size_t runs() { return ss_mpi_test::call_log_lines("aclmdlExecute").size(); }

    ai_info_t* ai_ = nullptr;
    std::thread thread_;
    size_t baseline_mmz_ = 0;
};

TEST_F(PlateThreadTest, ReadsThePlateInTheCropAndStoresTheResult) {
    ASSERT_NO_FATAL_FAILURE(load("plate_detect_acl.om", "plate_rec_colour_acl.om"));
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(thread_named("plate_process"));
    struct read_case {
        const char* name;
        bgr_image picture;
        const char* plate;  // null: nothing is read
        std::vector<const char*> keys;
    };
    bgr_image red_block = blank(320, 160, 114);
    red_block.fill(96, 60, 224, 100, 0, 0, 255);
    const read_case cases[] = {
        {"light plate", plate_crop(kPlateLight), kPlateLightText, {"京", "A", "1", "2", "3", "4", "5"}},
        {"deep plate", plate_crop(kPlateDeep), kPlateDeepText, {"沪", "B", "6", "7", "8", "9", "0"}},
        {"no plate colour", red_block, nullptr, {}},
        {"grey only", blank(320, 160, 114), nullptr, {}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_result();
        push(make_crop(c.picture, 320, {0, 0, 0}));
        ASSERT_TRUE(crops_done());
        const ai_plate_result_t r = result();
        if (c.plate == nullptr) {
            EXPECT_EQ(r.valid, 0);
            char text[PP_TEXT_LEN] = {};
            int32_t info[PP_INFO_LEN] = {};
            std::lock_guard<std::mutex> lock(ai_->plate_text_lock);
            EXPECT_EQ(pp_plate_map_get(text, info), -1);
            continue;
        }
        // The result is stored before the crop is released.
        ASSERT_EQ(r.valid, 1);
        EXPECT_STREQ(r.text, c.plate);
        EXPECT_STREQ(r.text + PP_COLOR_OFFSET, "蓝");
        EXPECT_STREQ(r.text + PP_LAYER_OFFSET, "单");
        EXPECT_EQ(r.info[PP_INFO_COLOR], 1);
        EXPECT_EQ(r.info[PP_INFO_LAYER], 0);
        ASSERT_EQ(r.info[0], static_cast<int32_t>(c.keys.size()));
        for (size_t k = 0; k < c.keys.size(); ++k) EXPECT_EQ(r.info[1 + k], index_of(c.keys[k])) << k;
    }
}

TEST_F(PlateThreadTest, RunsWithinTheCpusTheProcessMayUse) {
    // The thread asks for CPUs 2 and 3; a process held off them keeps it on
    // the CPUs it may use (before: the thread went to 2 and 3 anyway).
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    cpu_set_t held;
    CPU_ZERO(&held);
    std::vector<int> expected;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &original) && c != 2 && c != 3) {
            CPU_SET(c, &held);
            expected.push_back(c);
        }
    }
    if (expected.empty()) GTEST_SKIP() << "this machine lets the test use only CPUs 2 and 3";
    ASSERT_EQ(sched_setaffinity(0, sizeof held, &held), 0);  // the plate thread starts from this one
    ASSERT_NO_FATAL_FAILURE(load("plate_detect_acl.om", "plate_rec_colour_acl.om"));
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(cpus_of_thread("plate_process"), expected);
    EXPECT_TRUE(stop());
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
}

TEST_F(PlateThreadTest, VotesKeepTheLeadingPlate) {
    ASSERT_NO_FATAL_FAILURE(load("plate_detect_acl.om", "plate_rec_colour_acl.om"));
    ASSERT_NO_FATAL_FAILURE(start());
    // Two light readings, then one deep: the light plate leads.
    for (bgr colour : {kPlateLight, kPlateLight, kPlateDeep}) push(make_crop(plate_crop(colour), 320, {0, 0, 0}));
    ASSERT_TRUE(crops_done());
    EXPECT_STREQ(result().text, kPlateLightText);
    // One more deep reading ties 2 to 2: the later string in ascending
    // byte order wins ("沪" sorts after "京").
    push(make_crop(plate_crop(kPlateDeep), 320, {0, 0, 0}));
    ASSERT_TRUE(crops_done());
    EXPECT_STREQ(result().text, kPlateDeepText);
}

TEST_F(PlateThreadTest, PaddedCropReadsAsTheSameCropWithoutPadding) {
    ASSERT_NO_FATAL_FAILURE(load("plate_detect_acl.om", "plate_rec_colour_acl.om"));
    ASSERT_NO_FATAL_FAILURE(start());
    // The padding is a stronger plate of the other shade than the picture's
    // own: were the padding seen, it would be the plate read.
    struct pad_case {
        uint32_t stride;
        bgr pad;
    };
    for (const pad_case& c : {pad_case{320, {0, 0, 0}}, pad_case{448, kPlateDeep}, pad_case{336, kPlateDeep}}) {
        SCOPED_TRACE(c.stride);
        clear_result();
        push(make_crop(plate_crop(kPlateLight), c.stride, c.pad));
        ASSERT_TRUE(crops_done());
        const ai_plate_result_t r = result();
        ASSERT_EQ(r.valid, 1);
        EXPECT_STREQ(r.text, kPlateLightText);
    }
}

TEST_F(PlateThreadTest, PlateWhoseCornersGiveNoPictureIsSkipped) {
    ASSERT_NO_FATAL_FAILURE(load("plate_detect_acl.om", "plate_rec_colour_acl.om"));
    ASSERT_NO_FATAL_FAILURE(start());
    ss_mpi_test::enable_call_log(true);
    // One column of plate blue: the detector finds the plate, but its
    // corners, back on a crop 1 pixel wide, enclose no width.
    bgr_image column = blank(1, 160, 0);
    column.fill(0, 0, 1, 160, kPlateLight.b, kPlateLight.g, kPlateLight.r);
    ai_test::LogCapture log;
    log.start();
    push(make_crop(column, 16, {0, 0, 0}));
    ASSERT_TRUE(crops_done());
    EXPECT_NE(log.stop().find("plate corners give no picture"), std::string::npos);
    EXPECT_EQ(runs(), 1u);  // the detector only
    EXPECT_FALSE(result_valid());
    // The thread goes on with the next crop.
    push(make_crop(plate_crop(kPlateLight), 320, {0, 0, 0}));
    ASSERT_TRUE(crops_done());
    EXPECT_EQ(runs(), 3u);
    EXPECT_TRUE(result_valid());
}

TEST_F(PlateThreadTest, PlateModeOffEmptiesTheQueueWithoutReading) {
    ASSERT_NO_FATAL_FAILURE(load("plate_detect_acl.om", "plate_rec_colour_acl.om"));
    ai_->plate_rec = 0;
    ASSERT_NO_FATAL_FAILURE(start());
    ss_mpi_test::enable_call_log(true);
    for (int i = 0; i < 3; ++i) push(make_crop(plate_crop(kPlateLight), 320, {0, 0, 0}));
    // Emptied every 10 ms; the bound leaves a wide margin for a slow machine.
    const auto pushed = std::chrono::steady_clock::now();
    ASSERT_TRUE(crops_done());
    EXPECT_LT(std::chrono::steady_clock::now() - pushed, 5s);
    EXPECT_EQ(runs(), 0u);
    EXPECT_FALSE(result_valid());
}

TEST_F(PlateThreadTest, CropsOutsideADetectionLockOnTheGeneralModelAreReleasedUnread) {
    ASSERT_NO_FATAL_FAILURE(load("plate_detect_acl.om", "plate_rec_colour_acl.om"));
    ASSERT_NO_FATAL_FAILURE(start());
    ss_mpi_test::enable_call_log(true);
    struct state_case {
        int32_t track_state;
        uint8_t model;
    };
    const state_case cases[] = {
        {AI_TRACK_KCF, YOLO_NORMAL}, {AI_TRACK_IDLE, YOLO_NORMAL}, {AI_TRACK_DETECT_LOCK, YOLO_IR},
        {AI_TRACK_DETECT_LOCK, YOLO_USER}};
    for (const state_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.track_state) + "/" + std::to_string(c.model));
        ai_->track_state = c.track_state;
        ai_->work_model_id = c.model;
        push(make_crop(plate_crop(kPlateLight), 320, {0, 0, 0}));
        ASSERT_TRUE(crops_done());
        EXPECT_EQ(runs(), 0u);
        EXPECT_FALSE(result_valid());
    }
    // Back in a detection lock on the general model, the same crop is read.
    ai_->track_state = AI_TRACK_DETECT_LOCK;
    ai_->work_model_id = YOLO_NORMAL;
    push(make_crop(plate_crop(kPlateLight), 320, {0, 0, 0}));
    ASSERT_TRUE(crops_done());
    EXPECT_EQ(runs(), 2u);
    EXPECT_TRUE(result_valid());
}

TEST_F(PlateThreadTest, StopWhileWaitingForTheModelLockReturns) {
    ASSERT_NO_FATAL_FAILURE(load("plate_detect_acl.om", "plate_rec_colour_acl.om"));
    ASSERT_NO_FATAL_FAILURE(start());
    ss_mpi_test::enable_call_log(true);
    // Another thread holds the model lock (a model being replaced).
    ai_->model_lock.wait();
    push(make_crop(plate_crop(kPlateLight), 320, {0, 0, 0}));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(ai_->plate_queue_lock);
        return iq_is_queue_empty(ai_->plate_img_queue) != 0;
    }));
    const bool ended = stop([&] { ai_->model_lock.post(); });
    if (ended) ai_->model_lock.post();
    ASSERT_TRUE(ended) << "the plate thread kept waiting for the model lock";
    EXPECT_EQ(runs(), 0u);
    EXPECT_FALSE(result_valid());
    // The crop and both working images are released.
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, baseline_mmz_ - 2);
    // The lock is free again for the others.
    EXPECT_TRUE(ai_->model_lock.try_wait());
    ai_->model_lock.post();
}

TEST_F(PlateThreadTest, ModelsWhoseInputDoesNotFitTheWorkingImagesAreNotRun) {
    struct fit_case {
        const char* detector;
        const char* recogniser;
        size_t runs;  // model runs for one crop
    };
    // A recogniser in the detector's place (176 x 48 against 640 x 640) and
    // a detector in the recogniser's place (640 x 640 against 176 x 48).
    const fit_case cases[] = {
        {"plate_rec_colour_acl.om", "plate_rec_colour_acl.om", 0},
        {"plate_detect_acl.om", "plate_detect_acl.om", 1},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.detector);
        ASSERT_NO_FATAL_FAILURE(load(c.detector, c.recogniser));
        ASSERT_NO_FATAL_FAILURE(start());
        ss_mpi_test::enable_call_log(true);
        ss_mpi_test::clear_call_log();
        ai_test::LogCapture log;
        log.start();
        push(make_crop(plate_crop(kPlateLight), 320, {0, 0, 0}));
        ASSERT_TRUE(crops_done());
        const std::string text = log.stop();
        EXPECT_EQ(runs(), c.runs);
        EXPECT_FALSE(result_valid());
        EXPECT_NE(text.find("does not match the working image"), std::string::npos);
        ASSERT_TRUE(stop());
        ap_deinit_models(&ai_->model_info[PLATE_DETECT], 2);
    }
}

}  // namespace
