// The AI engine: its life cycle through thread_ai_main, the three workers on
// real scaler frames and the fixture detection model, the report mapping and
// the shut-down accounting against the stand-ins' leak counters. Reports and
// answers are read back from the links' transmit rings.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_port.h"
#include "ai/ai_process.h"
#include "ai/img_process.h"
#include "ai_state_defaults.h"
#include "media/oculon/ai_media_video.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "npu_test.h"
#include "output_tap.h"
#include "platform/npu/npu_fixture.h"
#include "ss_mpi_test.h"
#include "ss_mpi_vpss.h"
#include "wait_until.h"
#include "media/oculon/link_sdk/link_sdk_tables.h"

using namespace link_sdk_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kPicW = 1280, kPicH = 720;

std::string fixture_model(const char* name) { return npu_fixture::model_dir() + name; }

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Calls in the stand-ins' log whose line ("name(args)=result") starts with
// the pattern.
size_t calls_named(const std::string& pattern) {
    size_t n = 0;
    for (const auto& l : ss_mpi_test::call_log_lines(pattern.substr(0, pattern.find('('))))
        n += l.compare(0, pattern.size(), pattern) == 0 ? 1 : 0;
    return n;
}
// Successful calls of a stand-in function.
size_t calls_ok(const std::string& name) {
    size_t n = 0;
    for (const auto& l : ss_mpi_test::call_log_lines(name)) n += l.size() > 2 && l.compare(l.size() - 2, 2, "=0") == 0;
    return n;
}

// Frames the engine took from the scaler, and of those the ones it has not
// given back yet.
size_t frames_taken() { return calls_ok("ss_mpi_vpss_get_chn_frame"); }
long frames_in_engine() {
    return static_cast<long>(frames_taken()) - static_cast<long>(calls_ok("ss_mpi_vpss_release_chn_frame"));
}

// A picture for the scaler: grey, with saturated squares (BGR colours) that
// the colour-key model detects.
struct square_t {
    uint32_t x, y, side;
    uint8_t b, g, r;
};

struct leak_total {
    size_t blocks, mmz, mappings;
};
leak_total held() {
    const auto l = ss_mpi_test::leaks();
    return {l.vb_blocks_held, l.mmz_blocks, l.mappings};
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ss_mpi_test::reset();
        npu_test::reset();
        queue_table_init();
        queue_stream_init();
        long_protocol_tcp_client_init();
        long_protocol_tcp_server_init();
        link_sdk_register_tables();
        *get_ai_media_video_info() = ai_media_video_info_t{};
        reset_ai_state();
        // Started as with the AI on: the scaler channel is not bound to the
        // encoder, the pipeline feeds it.
        get_ai_info()->ai_switch = 3;
        ASSERT_EQ(ai_media_video_init(), 0);
        get_ai_info()->ai_switch = 0;
        const ot_size s = get_ai_media_video_info()->vpss_chn_size[0];
        chn_w = s.width;
        chn_h = s.height;
        ss_mpi_test::enable_call_log(true);
        ss_mpi_test::clear_call_log();
        drain();
    }
    void TearDown() override {
        if (get_ai_info()->ai_run.load() != 0) ai_join_thread();
        get_ai_info()->ai_switch = 0;
        ai_media_video_deinit();
        npu_test::reset();
        ss_mpi_test::reset();
    }

    // The record as at process start, with no model in use.
    static void reset_ai_state() {
        ai_state_to_defaults();
        for (auto& m : get_ai_info()->model_info) m.is_use = TD_FALSE;
    }

    // Everything the transmit rings hold is dropped.
    static void drain() {
        take_frames(kClientRing);
        take_frames(kCameraRing);
    }

    // One picture into the scaler group (it keeps its own reference).
    static void send_picture(const std::vector<square_t>& squares, uint8_t grey = 114) {
        ASSERT_TRUE(try_send_picture(squares, grey));
    }

    // The same, false when no block is free: a camera feeding faster than a
    // loaded machine draws runs out of blocks, and that picture is dropped.
    static bool try_send_picture(const std::vector<square_t>& squares, uint8_t grey = 114) {
        npu_fixture::bgr_image img = npu_fixture::blank(kPicW, kPicH, grey);
        for (const auto& s : squares) img.fill(s.x, s.y, s.x + s.side, s.y + s.side, s.b, s.g, s.r);
        const std::vector<uint8_t> nv21 = npu_fixture::to_nv21(img);
        ot_video_frame_info f{};
        ot_vb_blk blk = OT_VB_INVALID_HANDLE;
        if (ip_get_video_frame_vb_blk(&f, ot_size{kPicW, kPicH}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk) != 0)
            return false;
        auto* y = static_cast<uint8_t*>(f.video_frame.virt_addr[0]);
        auto* vu = static_cast<uint8_t*>(f.video_frame.virt_addr[1]);
        for (uint32_t r = 0; r < kPicH; ++r) std::memcpy(y + r * f.video_frame.stride[0], &nv21[r * kPicW], kPicW);
        for (uint32_t r = 0; r < kPicH / 2; ++r)
            std::memcpy(vu + r * f.video_frame.stride[1], &nv21[kPicW * kPicH + r * kPicW], kPicW);
        const bool sent = ss_mpi_vpss_send_frame(0, &f, 1000) == TD_SUCCESS;
        ip_release_video_frame_vb_blk(&f, blk);
        return sent;
    }

    // The detection model of the fixtures as model `id`, on the SVP back-end.
    static void use_model(int id, const char* file = "colour_key_yolov8_svp.om") {
        ai_model_info_t& m = get_ai_info()->model_info[id];
        m.is_use = TD_TRUE;
        m.npu_type = SVP_NPU;
        std::snprintf(m.model_path, sizeof m.model_path, "%s", fixture_model(file).c_str());
        std::snprintf(m.label_path, sizeof m.label_path, "%s", fixture_model("colour_key.name").c_str());
    }

    // Target reports (cmd 0xAB to the camera) since the last call:
    // {x, y, width, height, class, state}.
    static std::vector<std::array<int, 6>> reports() {
        std::vector<std::array<int, 6>> out;
        for (const Frame& f : take_frames(kCameraRing)) {
            if (f.cmd != 0xAB || f.data.size() != 10) continue;
            auto u16 = [&](int i) { return f.data[i] | f.data[i + 1] << 8; };
            out.push_back({u16(0), u16(2), u16(4), u16(6), f.data[8], f.data[9]});
        }
        return out;
    }

    uint32_t chn_w = 0, chn_h = 0;
};

// ---------------------------------------------------------------------------
// Report mapping and the detection a box selection locks on.

TEST(AiReportMapping, ScalesToTheReferenceFrame) {
    struct {
        const char* what;
        int cx, cy, w, h;
        uint32_t W, H;
        uint8_t vdisp;
        bool ir;
        int x, y, rw, rh;
    } cases[] = {
        {"picture mode, centre in the middle", 960, 540, 100, 50, 1920, 1080, 2, false, 640, 360, 66, 33},
        {"picture mode, centre at 0", 0, 0, 100, 50, 1920, 1080, 2, false, 394, 175, 66, 33},
        {"normal mode", 960, 270, 192, 108, 1920, 1080, 0, false, 640, 180, 128, 72},
        {"normal mode, 640 x 512", 320, 256, 64, 64, 640, 512, 0, false, 640, 360, 128, 90},
        {"infrared model: whole frame as size", 960, 540, 10, 10, 1920, 1080, 0, true, 640, 360, 1280, 720},
        {"infrared model in picture mode", 0, 0, 10, 10, 1920, 1080, 2, true, 394, 175, 1280, 720},
        {"no picture size", 10, 10, 10, 10, 0, 0, 2, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ai_detect_info_t info{};
        info.cls = 7;
        info.state = 0;
        ai_scale_target_report(c.cx, c.cy, c.w, c.h, c.W, c.H, c.vdisp, c.ir, &info);
        EXPECT_EQ(info.x, c.x);
        EXPECT_EQ(info.y, c.y);
        EXPECT_EQ(info.width, c.rw);
        EXPECT_EQ(info.height, c.rh);
        EXPECT_EQ(info.cls, 7);
    }
}

// The centre from the sum of two corners (the KCF box), the same scaling:
// truncated toward zero, also below the middle in picture mode.
TEST(AiReportMapping, CentreFromTheSumOfTwoCorners) {
    struct {
        const char* what;
        int64_t sum_x, sum_y;
        uint32_t W, H;
        uint8_t vdisp;
        int x, y;
    } cases[] = {
        {"normal mode", 400, 300, 1920, 1080, 0, 133, 100},
        {"picture mode", 400, 300, 1920, 1080, 2, 445, 227},
        {"picture mode, the middle", 1920, 1080, 1920, 1080, 2, 640, 360},
        {"no picture size", 400, 300, 0, 1080, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ai_detect_info_t info{};
        info.width = 9;
        ai_report_centre(c.sum_x, c.sum_y, c.W, c.H, c.vdisp, &info);
        EXPECT_EQ(info.x, c.x);
        EXPECT_EQ(info.y, c.y);
        EXPECT_EQ(info.width, 9);
    }
}

// The model lock has one owner at a time: a hold moved on leaves nothing
// behind, and a hold that ends without being given back gives the lock back
// (a frame's result dropped unread never keeps the lock).
TEST(AiModelLockHold, OneOwnerAndGivenBackWhenDropped) {
    TSSemaphore lock(1, true);
    ASSERT_TRUE(lock.try_wait());
    {
        ai_model_lock_hold first(&lock);
        ai_model_lock_hold second = std::move(first);
        EXPECT_FALSE(first.held());
        EXPECT_TRUE(second.held());
        first.give_back();  // an empty hold gives nothing back
        EXPECT_FALSE(lock.try_wait());
    }
    EXPECT_TRUE(lock.try_wait());
    lock.post();
}

TEST(AiReportMapping, ABoxSelectionLocksFromAnOverlapOf045) {
    // A 1024 x 1024 picture, so that k / 1024 gives whole pixels exactly;
    // the selection is 1000 x 1000 at the origin.
    ai_select_info_t& sel = get_ai_info()->select_info;
    sel.p0_x = 0;
    sel.p0_y = 0;
    sel.p2_x = 1000;
    sel.p2_y = 1000;
    auto box = [](int x1, int y1, int x2, int y2) {
        ai_detect_box_t d{};
        d.x1 = static_cast<float>(x1) / 1024.0f;
        d.y1 = static_cast<float>(y1) / 1024.0f;
        d.x2 = static_cast<float>(x2) / 1024.0f;
        d.y2 = static_cast<float>(y2) / 1024.0f;
        return d;
    };
    struct {
        const char* what;
        std::vector<ai_detect_box_t> det;
        int expected;
    } cases[] = {
        {"ratio exactly 0.45", {box(0, 0, 1000, 450)}, 0},
        {"ratio 0.449", {box(0, 0, 1000, 449)}, -1},
        {"the larger overlap wins", {box(0, 0, 1000, 500), box(0, 0, 1000, 900)}, 1},
        {"equal ratios: the first", {box(0, 0, 1000, 900), box(0, 100, 1000, 1000)}, 0},
        {"a box larger than the selection", {box(0, 0, 1000, 2222)}, 0},
        {"no overlap", {box(1010, 1010, 1020, 1020)}, -1},
        {"no detection", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ai_select_detection(c.det.data(), static_cast<uint32_t>(c.det.size()), 1024, 1024), c.expected);
    }
    sel.p2_x = 0;
    sel.p2_y = 0;
}

// ---------------------------------------------------------------------------
// Workers on their own, with queues the test owns.

// Pre-processing: one frame gives a model input, the frame and its BGR copy,
// each carrying the frame's letterbox; every failure sends the frame on
// unchanged and queues nothing, so the queues stay paired.
TEST_F(EngineTest, PreprocessingQueuesAFrameOnlyWithItsModelInputAndCopy) {
    struct {
        const char* what;
        uint32_t model_format;
        resize_type resize;
        const char* fault;  // an SDK call that fails once
        std::vector<long long> args;  // the failing call's first logged arguments
        bool queued;
    } cases[] = {
        {"letterbox", OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, LETTERBOX, nullptr, {}, true},
        {"scaled", OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, RESIZE, nullptr, {}, true},
        {"model without input format", OT_PIXEL_FORMAT_NONE, LETTERBOX, nullptr, {}, false},
        {"letterbox into another format", OT_PIXEL_FORMAT_RGB_888_PLANAR, LETTERBOX, nullptr, {}, false},
        {"no model-input block", OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, LETTERBOX, "ss_mpi_vb_get_blk",
         {-1, 640 * 640 * 3 / 2}, false},
        {"fitting fails", OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, RESIZE, "ss_mpi_vgs_end_job", {}, false},
        {"BGR copy not made", OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, LETTERBOX, "ss_mpi_sys_mmz_alloc",
         {static_cast<long long>(chn_w) * chn_h * 3}, false},
        {"BGR conversion fails", OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, LETTERBOX, "ss_mpi_ive_csc", {}, false},
    };
    ai_info_t* ai = get_ai_info();
    const leak_total base = held();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ai->model_info[0].pixel_format = c.model_format;
        ai->ai_input_resize_type = c.resize;
        ai_image_queue_t tracker;
        ai_frame_queue_t output, input;
        if (c.fault != nullptr) {
            ss_mpi_test::fault f;
            f.call = c.fault;
            f.status = static_cast<td_s32>(0xA0098003);
            f.times = 1;
            f.args = c.args;
            ss_mpi_test::inject_fault(f);
        }
        ss_mpi_test::clear_call_log();
        ai->ai_run = 1;
        ai->ai_switch = 3;
        std::thread pre(thread_data_preprocess, std::ref(tracker), std::ref(output), std::ref(input));
        send_picture({{100, 100, 200, 0, 0, 255}});
        // The frame was taken and either queued or sent on.
        const bool handled = wait_until([&] { return !output.empty() || calls_named("ss_mpi_venc_send_frame") > 0; });
        ai->ai_switch = 0;
        ai->ai_run = 0;
        pre.join();
        ss_mpi_test::clear_faults();
        ASSERT_TRUE(handled);
        EXPECT_EQ(!output.empty(), c.queued);
        EXPECT_EQ(!input.empty(), c.queued);
        EXPECT_EQ(!tracker.empty(), c.queued);
        EXPECT_EQ(calls_named("ss_mpi_venc_send_frame"), c.queued ? 0u : 1u);
        if (c.queued) {
            ai_frame_elem_t in = input.pop();
            ai_frame_elem_t out = output.pop();
            ot_svp_img img = tracker.pop();
            EXPECT_TRUE(input.empty() && output.empty() && tracker.empty());
            EXPECT_NE(in.first.vb_blk, OT_VB_INVALID_HANDLE);
            EXPECT_EQ(out.first.vb_blk, 0u);
            EXPECT_EQ(in.first.task_type, 3u);
            EXPECT_EQ(out.first.task_type, 3u);
            EXPECT_EQ(in.second.video_frame.width, 640u);
            EXPECT_EQ(in.second.video_frame.height, 640u);
            EXPECT_EQ(out.second.video_frame.width, chn_w);
            EXPECT_EQ(img.width, chn_w);
            EXPECT_EQ(img.height, chn_h);
            // The letterbox record goes with both elements of the frame.
            const letterbox_info_t& lb = in.first.letterbox;
            EXPECT_EQ(std::memcmp(&lb, &out.first.letterbox, sizeof lb), 0);
            if (c.resize == LETTERBOX) {
                EXPECT_EQ(lb.model_width, 640u);
                EXPECT_EQ(lb.scaled_width, 640u);
                EXPECT_EQ(lb.scaled_height, 640u * chn_h / chn_w);
                EXPECT_EQ(lb.y_offset, (640u - lb.scaled_height) / 2);
            } else {
                EXPECT_EQ(lb.model_width, 0u);
            }
            ip_release_video_frame_vb_blk(&in.second, in.first.vb_blk);
            ip_release_image(&img);
            apt_ai_output_frame(&out.second, out.first.task_type, 0, 1);
        }
        // Whatever the road, nothing of the frame is held any more.
        EXPECT_TRUE(wait_until([&] {
            const leak_total now = held();
            return now.mmz == base.mmz && now.mappings == base.mappings;
        }));
    }
}

// Post-processing on a textured picture with a red square that the fixture
// detector finds: the box drawn on the BGR copy reaches the frame, and every
// row without a drawing leaves the frame as the camera gave it, byte for
// byte (a conversion there and back would move textured pixels by rounding).
TEST_F(EngineTest, PostprocessingWritesBackOnlyTheDrawnRows) {
    ai_info_t* ai = get_ai_info();
    const leak_total base = held();
    use_model(YOLO_NORMAL);
    ai->model_info[YOLO_NORMAL].pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    ASSERT_EQ(ap_npu_init(SVP_NPU, nullptr), 0);
    ASSERT_EQ(ap_init_models(ai->model_info, AI_MODEL_NUM), 0);
    ai->ai_threshold = 0.5f;
    ai->models_ready = 1;
    ai->ai_run = 1;

    // Grey noise of every luma and some chroma around the square (rows 200
    // to 455 of 720): dark pixels with colour lie outside what BGR holds, so
    // a conversion to BGR and back changes them.
    const uint32_t w = chn_w, h = chn_h;
    const uint32_t sx = w * 320 / kPicW, sy = h * 200 / kPicH, side = (w * 256 / kPicW) & ~1u;
    npu_fixture::bgr_image pic = npu_fixture::blank(w, h, 114);
    pic.fill(sx, sy, sx + side, sy + side, 0, 0, 255);
    std::vector<uint8_t> nv21 = npu_fixture::to_nv21(pic);
    uint32_t noise = 2463534242u;
    auto next = [&](uint32_t lo, uint32_t span) {
        noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
        return static_cast<uint8_t>(lo + noise % span);
    };
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t x = 0; x < w; ++x) {
            if (x >= sx && x < sx + side && r >= sy && r < sy + side) continue;
            nv21[r * w + x] = next(16, 220);
            if (r % 2 == 0) nv21[w * h + r / 2 * w + x] = next(98, 60);
        }
    }
    ot_video_frame_info frame{};
    ot_vb_blk frame_blk = OT_VB_INVALID_HANDLE;
    ASSERT_EQ(ip_get_video_frame_vb_blk(&frame, ot_size{w, h}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &frame_blk), 0);
    const ot_video_frame& v = frame.video_frame;
    auto* luma = static_cast<uint8_t*>(v.virt_addr[0]);
    auto* chroma = static_cast<uint8_t*>(v.virt_addr[1]);
    for (uint32_t r = 0; r < h; ++r) std::memcpy(luma + r * v.stride[0], &nv21[r * w], w);
    for (uint32_t r = 0; r < h / 2; ++r) std::memcpy(chroma + r * v.stride[1], &nv21[w * h + r * w], w);

    // The three queue elements as the pre-processing step makes them.
    ot_svp_img bgr{};
    ASSERT_EQ(ip_create_image(&bgr, OT_SVP_IMG_TYPE_U8C3_PACKAGE, w, h), 0);
    ASSERT_EQ(ip_yuv420sp_nv21_to_bgr(&frame, &bgr), 0);
    ot_video_frame_info model{};
    ot_vb_blk model_blk = OT_VB_INVALID_HANDLE;
    ASSERT_EQ(ip_get_video_frame_vb_blk(&model, ot_size{640, 640}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &model_blk), 0);
    letterbox_info_t lb{};
    ASSERT_EQ(ip_letterbox(&frame, &model, IP_LETTERBOX_PAD, &lb), 0);
    ai_image_queue_t tracker;
    ai_frame_queue_t output, input;
    TSSemaphore result(0, false);
    const auto record = std::make_shared<ai_npu_result_t>();
    input.push({video_status_t{model_blk, 3, AI_TRACK_IDLE, lb, record}, model});
    output.push({video_status_t{0, 3, AI_TRACK_IDLE, lb, record}, frame});
    tracker.push(bgr);
    ss_mpi_test::clear_call_log();
    std::thread npu(thread_npu_process, std::ref(input), std::ref(result));
    std::thread post(thread_data_postprocess_and_track, std::ref(tracker), std::ref(output), std::ref(result));
    const bool sent = wait_until([] { return calls_named("ss_mpi_venc_send_frame(0") > 0; });
    video_status_t marker{};
    marker.vb_blk = OT_VB_INVALID_HANDLE;
    input.push({marker, ot_video_frame_info{}});
    npu.join();
    output.push({video_status_t{}, ot_video_frame_info{}});
    post.join();
    ai->ai_run = 0;
    ai->models_ready = 0;
    ap_npu_deinit(SVP_NPU, ai->model_info, AI_MODEL_NUM);
    ASSERT_TRUE(sent);

    // Rows the drawing changed lie within the square's rows (the detector
    // frames it with boxes of its cells, each within a cell of it); every
    // other row is the camera's bytes, chroma rows included.
    const uint32_t slack = 64 * h / kPicH;
    auto near_square = [&](uint32_t r) { return r + slack >= sy && r <= sy + side + slack; };
    uint32_t changed = 0, white = 0;
    for (uint32_t r = 0; r < h; ++r) {
        const bool same = std::memcmp(luma + r * v.stride[0], &nv21[r * w], w) == 0;
        if (!same) {
            ++changed;
            EXPECT_TRUE(near_square(r)) << "row " << r;
            for (uint32_t x = 0; x < w; ++x) white += luma[r * v.stride[0] + x] == 235 ? 1 : 0;
        }
        if (r % 2 == 0 && !near_square(r) && !near_square(r + 1)) {
            EXPECT_EQ(std::memcmp(chroma + r / 2 * v.stride[1], &nv21[w * h + r / 2 * w], w), 0) << "chroma row " << r / 2;
        }
    }
    EXPECT_GT(changed, 0u);
    EXPECT_GT(white, 40u);  // the white corner brackets
    EXPECT_EQ(ip_release_video_frame_vb_blk(&frame, frame_blk), 0);
    // The copy went back to the post-processing step's keeping and was
    // freed when it ended: nothing of the frame is held.
    EXPECT_EQ(held().mmz, base.mmz);
}

// The NPU thread: a requested model takes over only on a frame taken with
// tracking state 0; a frame that does not fit the working model is not run;
// every element is posted once with the model lock.
TEST_F(EngineTest, NpuThreadSwitchesModelOnlyOnIdleFramesAndRunsOnlyFittingInput) {
    ai_info_t* ai = get_ai_info();
    use_model(YOLO_NORMAL);
    use_model(YOLO_USER, "colour_key_yolov6_svp.om");
    ASSERT_EQ(ap_npu_init(SVP_NPU, nullptr), 0);
    ASSERT_EQ(ap_init_models(ai->model_info, AI_MODEL_NUM), 0);
    ASSERT_EQ(ai->model_info[YOLO_NORMAL].npu.loaded.load(), 1);
    ASSERT_EQ(ai->model_info[YOLO_USER].npu.loaded.load(), 1);
    ai->ai_run = 1;

    ai_frame_queue_t input;
    TSSemaphore result(0, false);
    std::thread npu(thread_npu_process, std::ref(input), std::ref(result));

    struct {
        const char* what;
        int32_t state;
        uint32_t w, h;
        uint32_t format;
        uint8_t requested;
        uint8_t working_after;
        bool run;
    } cases[] = {
        {"tracking: the old model goes on", AI_TRACK_DETECT_LOCK, 640, 640, 28, YOLO_USER, YOLO_NORMAL, true},
        {"idle: the requested model takes over", AI_TRACK_IDLE, 640, 640, 28, YOLO_USER, YOLO_USER, true},
        {"size of another model", AI_TRACK_IDLE, 320, 320, 28, YOLO_USER, YOLO_USER, false},
        {"format of another model", AI_TRACK_IDLE, 640, 640, 3, YOLO_USER, YOLO_USER, false},
        {"back to the first model", AI_TRACK_IDLE, 640, 640, 28, YOLO_NORMAL, YOLO_NORMAL, true},
    };
    const leak_total base = held();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ai->ai_model_id = c.requested;
        ot_video_frame_info f{};
        ot_vb_blk blk = OT_VB_INVALID_HANDLE;
        ASSERT_EQ(ip_get_video_frame_vb_blk(&f, ot_size{c.w, c.h}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk), 0);
        f.video_frame.pixel_format = static_cast<ot_pixel_format>(c.format);
        ss_mpi_test::clear_call_log();
        const auto record = std::make_shared<ai_npu_result_t>();
        video_status_t st{blk, 3, c.state, {}, record};
        input.push({st, f});
        result.wait();
        // The lock came with the result: no other run may start before it
        // is given back.
        EXPECT_FALSE(ai->model_lock.try_wait());
        EXPECT_TRUE(record->lock.held());
        EXPECT_EQ(record->model, &ai->model_info[c.working_after]);
        record->lock.give_back();
        EXPECT_EQ(ai->work_model_id.load(), c.working_after);
        EXPECT_EQ(calls_named("svp_acl_mdl_execute") > 0, c.run);
        // The model-input block is given back after the post.
        EXPECT_TRUE(wait_until([&] { return held().blocks == base.blocks; }));
    }
    video_status_t marker{};
    marker.vb_blk = OT_VB_INVALID_HANDLE;
    input.push({marker, ot_video_frame_info{}});
    npu.join();
    ai->ai_run = 0;
    ap_npu_deinit(SVP_NPU, ai->model_info, AI_MODEL_NUM);
}

// Gives back the front of each test-owned queue that holds something, as
// the NPU and post-processing steps would (the caller is their only reader).
void release_front(ai_image_queue_t& tracker, ai_frame_queue_t& output, ai_frame_queue_t& input) {
    if (!tracker.empty()) {
        ot_svp_img img = tracker.pop();
        ip_release_image(&img);
    }
    if (!input.empty()) {
        ai_frame_elem_t e = input.pop();
        ip_release_video_frame_vb_blk(&e.second, e.first.vb_blk);
    }
    if (!output.empty()) {
        ai_frame_elem_t e = output.pop();
        apt_ai_output_frame(&e.second, e.first.task_type, 0, 1);
    }
}

// Gives back what test-owned queues still hold.
void release_queued(ai_image_queue_t& tracker, ai_frame_queue_t& output, ai_frame_queue_t& input) {
    while (!tracker.empty() || !input.empty() || !output.empty()) release_front(tracker, output, input);
}

// The pre-processing worker alone on the scaler's frames (NV21 model input,
// the given NPU step), into queues of the test's; on destruction it is
// stopped and what it queued is given back.
struct preprocessing_worker {
    ai_image_queue_t tracker;
    ai_frame_queue_t output, input;
    std::thread thread;
    explicit preprocessing_worker(uint32_t npu_step_ms) {
        ai_info_t* ai = get_ai_info();
        ai->model_info[0].pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        ai->npu_step_ms = npu_step_ms;
        ai->ai_run = 1;
        ai->ai_switch = 3;
        thread = std::thread(thread_data_preprocess, std::ref(tracker), std::ref(output), std::ref(input));
    }
    void join() {
        if (!thread.joinable()) return;
        get_ai_info()->ai_switch = 0;
        get_ai_info()->ai_run = 0;
        thread.join();
    }
    ~preprocessing_worker() {
        join();
        release_queued(tracker, output, input);
    }
};

// Two frames waiting for the post-processing step hold the pre-processing:
// pictures keep coming at a camera's pace and none is taken until the step
// takes one up (the queue would otherwise hold a block per frame until the
// pool ran dry).
TEST_F(EngineTest, PreprocessingWaitsWhileTwoFramesWaitForPostProcessing) {
    preprocessing_worker pre(0);
    EXPECT_TRUE(wait_until([&] {
        (void)try_send_picture({});
        return frames_taken() >= 2;
    }));
    // Ten more pictures, 20 ms apart: each is there to be taken.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(try_send_picture({}));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(frames_taken(), 2u);
    EXPECT_EQ(pre.output.size(), 2u);
    // The step takes one up: the newest picture is taken next.
    release_front(pre.tracker, pre.output, pre.input);
    EXPECT_TRUE(wait_until([&] { return pre.output.size() == 2; }));
    EXPECT_EQ(frames_taken(), 3u);
}

// Pacing runs on the monotonic clock: a wall clock set a day back does not
// stop the frames. The check runs in a child process of this test under
// libfaketime (wall clock from a file the test rewrites, monotonic clock
// untouched).
constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr const char* kOffsetFile = "/tmp/pacing_faketime";

TEST_F(EngineTest, PacingChild) {
    if (std::getenv("OCULON_PACING_CHILD") == nullptr) GTEST_SKIP() << "runs only inside PacingIgnoresAWallClockJump";
    preprocessing_worker pre(50);
    std::atomic<bool> stop{false};
    // A picture that finds no free block is dropped, as a camera's would be
    // on a loaded machine; the pacing is seen in the frames taken.
    std::thread feeder([&] {
        while (!stop.load()) {
            (void)try_send_picture({});
            std::this_thread::sleep_for(20ms);
        }
    });
    // Nothing downstream takes the queued frames here: give them back as
    // they come, or the scaler and the block pool run dry and no frame can
    // be taken whatever the clock does.
    std::thread drainer([&] {
        while (!stop.load()) {
            release_queued(pre.tracker, pre.output, pre.input);
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_TRUE(wait_until([&] { return frames_taken() >= 3; }));
    const time_t before = std::time(nullptr);
    write_file(kOffsetFile, "-1d\n");
    EXPECT_TRUE(wait_until([&] { return std::time(nullptr) < before - 3600; }));
    const size_t at_jump = frames_taken();
    EXPECT_TRUE(wait_until([&] { return frames_taken() >= at_jump + 3; }, 10s));
    pre.join();
    stop = true;
    feeder.join();
    drainer.join();
}

TEST_F(EngineTest, PacingIgnoresAWallClockJump) {
    if (access(kFaketime, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
    write_file(kOffsetFile, "+0\n");
    const std::string filter = "--gtest_filter=EngineTest.PacingChild";
    const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    std::vector<std::string> env = {"OCULON_PACING_CHILD=1", std::string("LD_PRELOAD=") + kFaketime,
                                    "FAKETIME_DONT_FAKE_MONOTONIC=1", std::string("FAKETIME_TIMESTAMP_FILE=") + kOffsetFile,
                                    "FAKETIME_CACHE_DURATION=1",
                                    "ASAN_OPTIONS=" + (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 &&
            std::strncmp(*e, "GTEST_", 6) != 0)
            env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    char* argv[] = {exe.data(), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    pid_t done = 0;
    EXPECT_TRUE(wait_until([&] { return (done = waitpid(pid, &status, WNOHANG)) == pid; }, 120s));
    if (done != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// Life cycle.

class EngineLifeTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        mkdir("/app/cfg", 0755);
        mkdir("/app/cfg/ai", 0755);
        mkdir("/app/cfg/ai/configs", 0755);
        mkdir("/app/cfg/keys", 0700);
        mkdir("/app/models", 0755);
        write_file("/app/cfg/keys/models.key", "test-models-password\n");
    }
    void TearDown() override {
        EngineTest::TearDown();
        std::remove("/app/cfg/keys/models.key");
    }

    // configs.json with the given functions on; the general and the user
    // model are the fixture detector on the SVP back-end.
    static void write_config(bool svp, bool npu, bool kcf, bool plate = false) {
        nlohmann::json j;
        j["funs"] = {{"FUN_AI_SVP_NPU", svp}, {"FUN_AI_NPU", npu}, {"FUN_KCF", kcf}, {"FUN_PLATE", plate},
                     {"FUN_IRSR", false}, {"FUN_OFLOW", false}};
        nlohmann::json models = nlohmann::json::array();
        const char* names[] = {"YOLO_NORMAL", "YOLO_INSULATOR", "YOLO_IR", "YOLO_USER", "PLATE_DETECT", "PLATE_REC"};
        for (int i = 0; i < AI_MODEL_NUM; ++i) {
            const bool used = i == YOLO_NORMAL || i == YOLO_IR;
            models.push_back({{"model_id", names[i]},
                              {"is_use", used},
                              {"npu_type", i >= PLATE_DETECT ? "NPU" : "SVP_NPU"},
                              {"input_size", {640, 640}},
                              {"model_path", fixture_model("colour_key_yolov8_svp.om")},
                              {"label_path", fixture_model("colour_key.name")}});
        }
        j["model_info"] = {{"model", models}, {"ai_threshold", 0.5}, {"ai_input_resize_type", "LETTERBOX"}};
        write_file("/app/cfg/ai/configs/configs.json", j.dump(2));
    }

    static bool backend_started() { return calls_named("svp_acl_init") + calls_named("aclInit") > 0; }

    // A models archive (one small file, encrypted names) made with the
    // password setting, and its sign file: the archive's MD5, or another.
    static void make_archive(bool right_md5) {
        mkdir("/tmp/models_src", 0755);
        write_file("/tmp/models_src/readme.txt", "fixture models come from the source tree\n");
        std::remove("/app/models/models.7z");
        ASSERT_EQ(std::system("7zz a -bd -ptest-models-password -mhe=on /app/models/models.7z "
                              "/tmp/models_src/readme.txt >/dev/null 2>&1"),
                  0);
        std::string md5 = command_output("md5sum /app/models/models.7z").substr(0, 32);
        ASSERT_EQ(md5.size(), 32u);
        if (!right_md5) md5[0] = md5[0] == '0' ? '1' : '0';
        write_file("/app/models/models.7z.sign", "MD5 (models.7z) = " + md5 + "\n");
    }
    static std::string command_output(const char* command) {
        std::string out;
        if (FILE* p = popen(command, "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
            pclose(p);
        }
        return out;
    }

    // Pictures into the scaler every 20 ms until stopped; paused, it sends
    // none (pause() returns once no picture is on its way).
    struct feeder_t {
        std::vector<square_t> squares;
        std::atomic<bool> stop{false}, paused{false};
        std::mutex sending;
        std::thread thread;
        ~feeder_t() { end(); }
        void start(std::vector<square_t> s) {
            squares = std::move(s);
            thread = std::thread([this] {
                while (!stop.load()) {
                    {
                        std::lock_guard<std::mutex> lock(sending);
                        if (!paused.load()) try_send_picture(squares);
                    }
                    std::this_thread::sleep_for(20ms);
                }
            });
        }
        void pause() {
            paused = true;
            std::lock_guard<std::mutex> lock(sending);
        }
        void resume() { paused = false; }
        void end() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    };

    // Statistics answers (cmd 0xD5) since the last call: the per-class counts.
    static std::vector<std::vector<int>> statistics() {
        std::vector<std::vector<int>> out;
        for (const Frame& f : take_frames(kClientRing)) {
            if (f.cmd != 0xD5 || f.data.size() < 3) continue;
            out.emplace_back(f.data.begin() + 3, f.data.end());
        }
        return out;
    }
};

TEST_F(EngineLifeTest, CreateTwiceAndJoinWhenStopped) {
    write_config(false, false, false);
    EXPECT_EQ(ai_join_thread(), -1);
    OutputTap tap;
    ASSERT_EQ(ai_create_thread(), 0);
    EXPECT_EQ(ai_create_thread(), -1);
    EXPECT_TRUE(tap.wait_for("NPU, SVP NPU and KCF is not enabled, please check the configuration!", 1, 30));
    // Set-up over without workers; the join still ends the engine.
    EXPECT_EQ(get_ai_info()->init_done.load(), 0);
    EXPECT_EQ(get_ai_info()->ai_run.load(), 1);
    EXPECT_EQ(ai_join_thread(), 0);
    EXPECT_EQ(ai_join_thread(), -1);
    EXPECT_EQ(get_ai_info()->ai_run.load(), 0);
    // Model management starts only after a set-up that succeeded.
    EXPECT_EQ(tap.close().find("model manage init done!"), std::string::npos);
    EXPECT_FALSE(backend_started());
    // The reset step reported the idle target and the AI off to the camera.
    const auto r = reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0][5], AI_DETECT_IDLE);
}

// Without the archive password setting no archive is touched and no
// back-end starts.
TEST_F(EngineLifeTest, MissingOrEmptyPasswordEndsTheSetUp) {
    for (const char* content : {static_cast<const char*>(nullptr), "", "\n"}) {
        SCOPED_TRACE(content == nullptr ? "missing" : "empty");
        write_config(true, false, true);
        if (content == nullptr) {
            std::remove("/app/cfg/keys/models.key");
        } else {
            write_file("/app/cfg/keys/models.key", content);
        }
        OutputTap tap;
        ASSERT_EQ(ai_create_thread(), 0);
        EXPECT_TRUE(tap.wait_for("models archive password /app/cfg/keys/models.key is missing or empty", 1, 30));
        EXPECT_EQ(ai_join_thread(), 0);
        // Model management starts only after a set-up that succeeded.
        EXPECT_EQ(tap.close().find("model manage init done!"), std::string::npos);
        EXPECT_FALSE(backend_started());
        EXPECT_EQ(get_ai_info()->init_done.load(), 0);
    }
}

// A wrong MD5 of the archive ends the set-up before any back-end starts.
TEST_F(EngineLifeTest, WrongArchiveMd5StartsNoBackEnd) {
    write_config(true, false, true);
    make_archive(false);
    OutputTap tap;
    ASSERT_EQ(ai_create_thread(), 0);
    EXPECT_TRUE(tap.wait_for("aso_compare_md5 is error:", 1, 30));
    EXPECT_TRUE(tap.wait_for("thread return ... [ok]", 1, 30));
    EXPECT_FALSE(backend_started());
    EXPECT_EQ(get_ai_info()->init_done.load(), 0);
    EXPECT_EQ(ai_join_thread(), 0);
    const std::string text = tap.close();
    EXPECT_EQ(text.find("test-models-password"), std::string::npos);
    EXPECT_EQ(access("/run/ai/readme.txt", F_OK), -1);
}

// A back-end or the model table that does not start ends the set-up; the
// back-ends already started are stopped again, each once.
TEST_F(EngineLifeTest, FailedBackEndStartStopsWhatStarted) {
    struct {
        const char* what;
        bool npu;
        const char* fault;  // a runtime call that fails
        bool bad_model;
        const char* message;
        size_t acl_finalized, svp_finalized;
    } cases[] = {
        {"NPU back-end", true, "aclInit", false, "ap_npu_init is error:", 0, 0},
        {"SVP back-end", true, "svp_acl_init", false, "ap_npu_init(SVP_NPU) is error:0x", 1, 0},
        {"model table", false, nullptr, true, "ap_npu_init is error:", 0, 1},
    };
    make_archive(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_config(true, c.npu, true);
        if (c.bad_model) {
            nlohmann::json j = nlohmann::json::parse(std::ifstream("/app/cfg/ai/configs/configs.json"));
            // The table's result is that of its last model in use.
            j["model_info"]["model"][YOLO_IR]["model_path"] = "/run/ai/models/missing.om";
            write_file("/app/cfg/ai/configs/configs.json", j.dump());
        }
        if (c.fault != nullptr) {
            ss_mpi_test::fault f;
            f.call = c.fault;
            f.status = 100000;
            f.times = 1;
            ss_mpi_test::inject_fault(f);
        }
        ss_mpi_test::clear_call_log();
        OutputTap tap;
        ASSERT_EQ(ai_create_thread(), 0);
        EXPECT_TRUE(tap.wait_for(c.message, 1, 30));
        EXPECT_TRUE(tap.wait_for("thread return ... [ok]", 1, 30));
        EXPECT_EQ(ai_join_thread(), 0);
        const std::string log = tap.close();
        ss_mpi_test::clear_faults();
        EXPECT_EQ(get_ai_info()->init_done.load(), 0);
        EXPECT_EQ(calls_named("aclFinalize"), c.acl_finalized);
        EXPECT_EQ(calls_named("svp_acl_finalize"), c.svp_finalized);
        EXPECT_EQ(npu_test::svp_counters().models, 0u);
        EXPECT_EQ(npu_test::acl_counters().models, 0u);
        EXPECT_EQ(log.find("model manage init done!"), std::string::npos);
    }
}

// The whole engine on moving pictures: the colour-key model detects the red
// square, a point selection locks on it and the report follows it in the
// reference frame; on shut-down every frame, block and image is back, also
// while the test holds the model lock.
TEST_F(EngineLifeTest, DetectsLocksAndGivesEverythingBackOnShutDown) {
    write_config(true, false, true);
    make_archive(true);
    ai_info_t* ai = get_ai_info();
    ai->statistics_mode = 1;
    OutputTap manage_log;
    ASSERT_EQ(ai_create_thread(), 0);
    ASSERT_TRUE(wait_until([&] { return ai->init_done.load() == 1; }));
    EXPECT_EQ(access("/run/ai/readme.txt", F_OK), 0);
    EXPECT_TRUE(manage_log.wait_for("model manage init done!", 1, 30));
    drain();
    ss_mpi_test::clear_call_log();
    ai->ai_switch = 3;

    // A 256-pixel red square centred at (448, 288) of the 1280 x 720 picture.
    feeder_t feeder;
    feeder.start({{320, 160, 256, 0, 0, 255}});
    std::vector<int> counts;
    ASSERT_TRUE(wait_until([&] {
        for (auto& c : statistics()) counts = c;
        return !counts.empty() && counts[0] > 0;
    }));
    EXPECT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[1] + counts[2], 0);
    EXPECT_TRUE(wait_until([] { return calls_named("ss_mpi_venc_send_frame(0") >= 3; }));

    // Point selection on the square's centre, in scaler-channel pixels. A
    // point is tried on one frame: when the tracker holds nothing there on
    // that frame, the selection fails (answer 0, state idle) and a user
    // selects again, one pixel on (the same point twice locks on nothing).
    int cx = static_cast<int>(448 * chn_w / kPicW), cy = static_cast<int>(288 * chn_h / kPicH);
    std::array<int, 6> located{};
    for (int attempt = 0;; ++attempt, ++cx, ++cy) {
        ai->select_info.p0_x = static_cast<uint16_t>(cx);
        ai->select_info.p0_y = static_cast<uint16_t>(cy);
        ai->select_info.p2_x = 0;
        ai->select_info.p2_y = 0;
        ai->select_info.track_flag = 1;
        ai->track_state = AI_TRACK_DETECT_LOCK;
        ASSERT_TRUE(wait_until([&] {
            for (const auto& r : reports())
                if (r[5] == AI_DETECT_LOCATED) located = r;
            return located[0] != 0 || ai->track_state.load() == AI_TRACK_IDLE;
        }));
        if (located[0] != 0) break;
        ASSERT_LT(attempt, 4) << "no selection locked";
    }
    // The model finds the square as boxes on a 16-pixel grid of its input
    // (32 pixels of the picture): the lock is on one of them near the centre.
    EXPECT_NEAR(located[0], 448, 64);
    EXPECT_NEAR(located[1], 288, 64);
    EXPECT_EQ(located[4], 0);  // red

    // The same point again, with no new selection made (the record written
    // again as a frame on its way finds it), is handed on as (-100, -100),
    // which locks on nothing (no answer, no target); a point one pixel off
    // locks again and is answered 1.
    // The test writes the selection record and the tracking state itself, so
    // no frame taken in the old state may still be on its way when it does:
    // with the pictures paused and the state idle, a scaler read that finds
    // no frame means every later frame is taken idle, and once every frame
    // taken has been given back none of the old ones is left.
    auto answers_after = [&](uint16_t x, uint16_t y) {
        feeder.pause();
        ai->track_state = AI_TRACK_IDLE;
        const auto empty_reads = [] {
            return calls_named("ss_mpi_vpss_get_chn_frame") - frames_taken();
        };
        const size_t empty_before = empty_reads();
        EXPECT_TRUE(wait_until([&] { return empty_reads() > empty_before; }));
        EXPECT_TRUE(wait_until([] { return frames_in_engine() == 0; }));
        // As a cancel leaves it: no target located, none followed.
        ai->target_x = 0;
        ai->target_id = -1;
        ai->select_info.p0_x = x;
        ai->select_info.p0_y = y;
        ai->select_info.track_flag = 1;
        drain();
        ai->track_state = AI_TRACK_DETECT_LOCK;
        feeder.resume();
        std::vector<int> got;
        const size_t sent = calls_named("ss_mpi_venc_send_frame(0");
        wait_until([&] {
            for (const Frame& f : take_frames(kClientRing))
                if (f.cmd == 0xAA) got.push_back(f.data.empty() ? -1 : f.data[0]);
            return !got.empty() || calls_named("ss_mpi_venc_send_frame(0") >= sent + 8;
        });
        return got;
    };
    EXPECT_TRUE(answers_after(static_cast<uint16_t>(cx), static_cast<uint16_t>(cy)).empty());
    EXPECT_EQ(ai->target_x.load(), 0);
    EXPECT_EQ(answers_after(static_cast<uint16_t>(cx + 1), static_cast<uint16_t>(cy + 1)), std::vector<int>{1});
    EXPECT_NE(ai->target_x.load(), 0);

    // Stop with the model lock taken away from the workers.
    ai->model_lock.wait();
    EXPECT_EQ(ai_join_thread(), 0);
    ai->model_lock.post();
    feeder.end();
    EXPECT_TRUE(manage_log.wait_for("model manage deinit done!", 1, 30));

    // Every frame taken from the scaler went back; only frames taken were
    // sent to the encoder.
    const size_t taken = frames_taken();
    EXPECT_GT(taken, 3u);
    EXPECT_EQ(calls_ok("ss_mpi_vpss_release_chn_frame"), taken);
    EXPECT_LE(calls_named("ss_mpi_venc_send_frame(0"), taken);
    EXPECT_EQ(ai->init_done.load(), 0);
    EXPECT_EQ(ai->ai_switch.load(), 0u);
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
    // Back-ends stopped with nothing held; the graph goes down clean.
    const npu_test::counters svp = npu_test::svp_counters();
    EXPECT_EQ(svp.models, 0u);
    EXPECT_EQ(svp.allocations, 0u);
    ai_media_video_deinit();
    const auto l = ss_mpi_test::leaks();
    EXPECT_EQ(l.vb_blocks_held, 0u);
    EXPECT_EQ(l.mmz_blocks, 0u);
    EXPECT_EQ(l.mappings, 0u);
}

// An NPU worker run on its own (as the tests above run it), here on a model
// input without a frame waiting for it and while the model lock was held
// elsewhere, leaves nothing that the engine started afterwards takes for its
// own results: the lock comes back after every run and frames keep flowing.
TEST_F(EngineLifeTest, ResultsOfAnEarlierWorkerDoNotStallTheEngine) {
    ai_info_t* ai = get_ai_info();
    {
        ai_frame_queue_t input;
        TSSemaphore result(0, false);
        ot_video_frame_info f{};
        ot_vb_blk blk = OT_VB_INVALID_HANDLE;
        ASSERT_EQ(ip_get_video_frame_vb_blk(&f, ot_size{640, 640}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk), 0);
        ai->model_lock.wait();  // held elsewhere; the run flag is 0
        std::thread npu(thread_npu_process, std::ref(input), std::ref(result));
        input.push({video_status_t{blk, 3, AI_TRACK_IDLE, {}, nullptr}, f});
        result.wait();
        video_status_t marker{};
        marker.vb_blk = OT_VB_INVALID_HANDLE;
        input.push({marker, ot_video_frame_info{}});
        npu.join();
        ai->model_lock.post();
    }
    write_config(true, false, true);
    make_archive(true);
    ASSERT_EQ(ai_create_thread(), 0);
    ASSERT_TRUE(wait_until([&] { return ai->init_done.load() == 1; }));
    ss_mpi_test::clear_call_log();
    ai->ai_switch = 3;
    feeder_t feeder;
    feeder.start({{320, 160, 256, 0, 0, 255}});
    EXPECT_TRUE(wait_until([] { return calls_named("ss_mpi_venc_send_frame(0") >= 6; }, 30.0));
    EXPECT_EQ(ai_join_thread(), 0);
    feeder.end();
}

// Without KCF objects the engine goes on: frames still flow, a box that
// locks on no detection is refused with 4.
TEST_F(EngineLifeTest, KcfSetUpFailureLeavesTheStreamRunning) {
    write_config(true, false, true);
    make_archive(true);
    ai_info_t* ai = get_ai_info();
    ss_mpi_test::fault f;
    f.call = "ss_mpi_ive_kcf_create_obj_list";
    f.status = static_cast<td_s32>(0xA01D8010);
    f.times = 1;
    ss_mpi_test::inject_fault(f);
    OutputTap tap;
    ASSERT_EQ(ai_create_thread(), 0);
    ASSERT_TRUE(wait_until([&] { return ai->init_done.load() == 1; }));
    EXPECT_TRUE(tap.wait_for("kp_kcf_init is error:0xA01D8010", 1, 30));
    drain();
    ss_mpi_test::clear_call_log();
    ai->ai_switch = 3;
    feeder_t feeder;
    feeder.start({{320, 160, 256, 0, 0, 255}});
    ASSERT_TRUE(wait_until([] { return calls_named("ss_mpi_venc_send_frame(0") >= 2; }));

    // A box on the plain background, far from the square.
    ai->select_info.p0_x = 20;
    ai->select_info.p0_y = 20;
    ai->select_info.p2_x = 140;
    ai->select_info.p2_y = 140;
    ai->select_info.track_flag = 1;
    ai->select_pending = 1;
    std::vector<std::pair<int, int>> answers;
    ASSERT_TRUE(wait_until([&] {
        for (const Frame& fr : take_frames(kClientRing))
            if (fr.cmd == 0xAA) answers.emplace_back(fr.cmd, fr.data.empty() ? -1 : fr.data[0]);
        return !answers.empty();
    }));
    EXPECT_EQ(answers, (std::vector<std::pair<int, int>>{{0xAA, 4}}));
    const size_t sent = calls_named("ss_mpi_venc_send_frame(0");
    EXPECT_TRUE(wait_until([&] { return calls_named("ss_mpi_venc_send_frame(0") >= sent + 2; }));
    EXPECT_EQ(ai_join_thread(), 0);
    feeder.end();
    tap.close();
}

// ---------------------------------------------------------------------------
// Selections across an AI off and on, through the command port on the
// running engine: answers (0xAA to the TCP 37256 client) and target reports
// (0xAB to the camera) are read back from the transmit rings.

class SelectionAcrossSwitchTest : public EngineLifeTest {
protected:
    // A dark square the detector does not see, for KCF; a red one it does,
    // for point selections. Pictures at 1280 x 720.
    static constexpr square_t kDark{800, 300, 96, 40, 40, 40};
    static constexpr square_t kRed{320, 160, 256, 0, 0, 255};

    void start_engine() {
        write_config(true, false, true);
        make_archive(true);
        ai_info_t* ai = get_ai_info();
        ASSERT_EQ(ai_create_thread(), 0);
        ASSERT_TRUE(wait_until([&] { return ai->init_done.load() == 1; }));
        ASSERT_EQ(apt_set_ai_switch(1), 1);
        feeder.start({kDark, kRed});
        ASSERT_TRUE(wait_until([] { return calls_named("ss_mpi_venc_send_frame(0") >= 2; }));
        take();
        answers.clear();
        states.clear();
    }
    void TearDown() override {
        feeder.end();
        EngineLifeTest::TearDown();
    }

    // What the rings hold now: the selection answers and the report states.
    void take() {
        for (const Frame& f : take_frames(kClientRing))
            if (f.cmd == 0xAA) answers.push_back(f.data.empty() ? -1 : f.data[0]);
        for (const auto& r : reports()) states.push_back(r[5]);
    }
    bool reported(int state) const { return std::find(states.begin(), states.end(), state) != states.end(); }
    // Takes what the rings hold until done() or until `frames` more frames
    // went to the encoder.
    bool take_until(const std::function<bool()>& done, size_t frames) {
        const size_t until = calls_named("ss_mpi_venc_send_frame(0") + frames;
        wait_until([&] {
            take();
            return done() || calls_named("ss_mpi_venc_send_frame(0") >= until;
        });
        return done();
    }
    // No frame on its way any more: pictures paused, a scaler read that
    // found nothing, every frame taken given back (the AI on).
    void quiet() {
        feeder.pause();
        const auto empty_reads = [] { return calls_named("ss_mpi_vpss_get_chn_frame") - frames_taken(); };
        const size_t before = empty_reads();
        ASSERT_TRUE(wait_until([&] { return empty_reads() > before; }));
        ASSERT_TRUE(wait_until([] { return frames_in_engine() == 0; }));
    }

    // A request of the command port: track flag 1, p0, p2 (0 for a point).
    static uint8_t select(uint32_t x0, uint32_t y0, uint32_t x2 = 0, uint32_t y2 = 0) {
        const uint8_t r[9] = {1,
                              static_cast<uint8_t>(x0), static_cast<uint8_t>(x0 >> 8),
                              static_cast<uint8_t>(y0), static_cast<uint8_t>(y0 >> 8),
                              static_cast<uint8_t>(x2), static_cast<uint8_t>(x2 >> 8),
                              static_cast<uint8_t>(y2), static_cast<uint8_t>(y2 >> 8)};
        return apt_select_ai_target(r, 0);
    }
    // A picture position in the AI's frame pixels.
    uint32_t fx(uint32_t x) const { return x * chn_w / kPicW; }
    uint32_t fy(uint32_t y) const { return y * chn_h / kPicH; }
    // A box around the dark square, a few pixels of grey on every side.
    uint8_t select_dark_box() {
        return select(fx(kDark.x) - 8, fy(kDark.y) - 8, fx(kDark.x + kDark.side) + 8, fy(kDark.y + kDark.side) + 8);
    }
    uint8_t select_red_centre() { return select(fx(kRed.x + kRed.side / 2), fy(kRed.y + kRed.side / 2)); }
    // A box around the red square, a few pixels of grey on every side: it
    // locks on the square's detection.
    uint8_t select_red_box() {
        return select(fx(kRed.x) - 8, fy(kRed.y) - 8, fx(kRed.x + kRed.side) + 8, fy(kRed.y + kRed.side) + 8);
    }
    // The cancel a client sends: track flag 0, no point.
    static uint8_t cancel() {
        const uint8_t r[9] = {};
        return apt_select_ai_target(r, 0);
    }
    // Every picture from now on shows these squares, also on the engine's
    // way: none of the earlier ones is left.
    void show(std::vector<square_t> squares) {
        quiet();
        feeder.squares = std::move(squares);
        feeder.resume();
    }

    feeder_t feeder;
    std::vector<int> answers;
    std::vector<int> states;
};

// A KCF track whose cancel at AI off finds no KCF frame in its wait: after
// the AI is on again, the next box selection is answered once and tracked.
TEST_F(SelectionAcrossSwitchTest, BoxSelectionAfterAnOffWithinTheKcfWindowIsAnsweredAndTracked) {
    start_engine();
    ai_info_t* ai = get_ai_info();
    ASSERT_EQ(select_dark_box(), 255);
    ASSERT_TRUE(take_until([&] { return !answers.empty() && reported(AI_DETECT_KCF); }, 60));
    ASSERT_EQ(answers, std::vector<int>{1});
    ASSERT_EQ(ai->track_state.load(), AI_TRACK_KCF);

    // No frame reaches the KCF step while the switch waits for it.
    quiet();
    ASSERT_EQ(apt_set_ai_switch(0), 0);
    EXPECT_EQ(ai->stop_track_request.load(), 0) << "no stop request outlives the AI off";
    ASSERT_EQ(apt_set_ai_switch(1), 1);
    feeder.resume();
    take();
    answers.clear();
    states.clear();

    ASSERT_EQ(select_dark_box(), 255);
    EXPECT_TRUE(take_until([&] { return !answers.empty() && reported(AI_DETECT_KCF); }, 60))
        << "the box selection was swallowed";
    // Answered once: nothing more over further frames.
    take_until([] { return false; }, 8);
    EXPECT_EQ(answers, std::vector<int>{1});
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_KCF);
    EXPECT_EQ(ai->select_info.track_flag.load(), 1);
    EXPECT_EQ(ai_join_thread(), 0);
}

// A selection still waiting for its answer at AI off gets its final answer
// there (0, once) and is not acted on after the AI is on again; a point
// tried before the off is tried again after it, as on a fresh start.
TEST_F(SelectionAcrossSwitchTest, SelectionStateEndsAtAiOff) {
    start_engine();
    ai_info_t* ai = get_ai_info();
    struct {
        const char* what;
        bool box;
    } cases[] = {{"box waiting for the post-processing", true}, {"point waiting for the tracker", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quiet();
        take();
        answers.clear();
        states.clear();
        ASSERT_EQ(c.box ? select_dark_box() : select_red_centre(), 255);
        ASSERT_EQ(apt_set_ai_switch(0), 0);
        take();
        EXPECT_EQ(answers, std::vector<int>{0}) << "the selection's final answer";
        ASSERT_EQ(apt_set_ai_switch(1), 1);
        feeder.resume();
        take_until([] { return false; }, 10);
        EXPECT_EQ(answers, std::vector<int>{0}) << "nothing answered after the AI is on again";
        EXPECT_FALSE(reported(AI_DETECT_KCF));
        EXPECT_FALSE(reported(AI_DETECT_LOCATED));
        EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
        EXPECT_EQ(ai->select_info.track_flag.load(), 0);
    }

    // The red square's centre tried and locked, the AI off and on: the same
    // point is tried again and answered.
    answers.clear();
    ASSERT_EQ(select_red_centre(), 255);
    ASSERT_TRUE(take_until([&] { return !answers.empty(); }, 60));
    ASSERT_EQ(apt_set_ai_switch(0), 0);
    ASSERT_EQ(apt_set_ai_switch(1), 1);
    take();
    answers.clear();
    ASSERT_EQ(select_red_centre(), 255);
    EXPECT_TRUE(take_until([&] { return !answers.empty(); }, 60)) << "the point was never tried";
    take_until([] { return false; }, 4);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(ai_join_thread(), 0);
}

// A selection made again after the last one ended (cancelled, or its lock
// lost) is tried again and answered once, as the first was: the same point,
// and the same box, whose lock takes the same detection's centre as its
// point. The red square stands still, so each try finds it.
TEST_F(SelectionAcrossSwitchTest, SelectionMadeAgainAfterItsEndIsTriedAndAnsweredOnce) {
    start_engine();
    ai_info_t* ai = get_ai_info();
    const struct {
        const char* what;
        bool box;
        bool lose;  // the lock ends lost (the square gone), else cancelled
    } cases[] = {{"a point, cancelled", false, false},
                 {"a box, cancelled", true, false},
                 {"a point, its lock lost", false, true},
                 {"a box, its lock lost", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            take();
            answers.clear();
            states.clear();
            ASSERT_EQ(c.box ? select_red_box() : select_red_centre(), 255);
            ASSERT_TRUE(take_until([&] { return !answers.empty() && reported(AI_DETECT_LOCATED); }, 60))
                << "no answer, or no lock";
            // Tried once: nothing more over further frames.
            take_until([] { return false; }, 4);
            EXPECT_EQ(answers, std::vector<int>{1});
            if (c.lose) {
                show({kDark});
                ASSERT_TRUE(take_until([&] { return reported(AI_DETECT_LOST); }, 400)) << "the lock was not released";
                show({kDark, kRed});
            } else {
                ASSERT_EQ(cancel(), 1);
            }
            EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
            EXPECT_EQ(ai->select_info.track_flag.load(), 0);
        }
    }
    EXPECT_EQ(ai_join_thread(), 0);
}

}  // namespace
