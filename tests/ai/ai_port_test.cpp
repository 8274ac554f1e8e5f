// The command-port functions the camera link calls (display mode, pseudo
// colour, the stream size), the AI switch and the reports, with the media
// graph of the SDK stand-in up where they touch it.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_port.h"
#include "media/oculon/link_sdk/link_entity_common.h"
#include "net/tcp_sdk_server.h"
#include "net/udp_server.h"
#include "media/oculon/ai_media_video.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "misc/local/local.h"
#include "ss_mpi_test.h"
#include "thread_state.h"

using namespace link_sdk_test;
using link_test::StdoutCapture;

namespace {

using Calls = std::vector<std::string>;

// Rings, media record and the AI state as the camera link tests set them.
class AptTest : public LinkSdkTest {
protected:
    void SetUp() override {
        ss_mpi_test::reset();
        LinkSdkTest::SetUp();
        ai_info_t* ai = get_ai_info();
        ai->plate_rec = 0;
        std::lock_guard<std::mutex> lock(ai->report_lock);
        ai->detect_info = ai_detect_info_t{};
    }
    void TearDown() override {
        get_ai_info()->ai_switch = 0;
        get_ai_info()->init_done = 0;
        ss_mpi_test::reset();
    }
};

// Display mode: {AI switch, model before, mode before, mode, model after,
// plate mode after, AI turned off, camera told pseudo colour off}.
TEST_F(AptTest, DisplayModeRules) {
    struct Case {
        uint32_t ai_switch;
        uint8_t model;
        uint8_t vdisp_before;
        uint8_t mode;
        uint8_t model_after;
        int32_t plate_after;
        bool switched_off;
        bool pseudo_off;
    };
    const Case cases[] = {
        {0, 0, 0, 2, 2, 0, false, false},  // picture mode selects the infrared model
        {0, 1, 0, 2, 2, 0, false, false},
        {0, 3, 0, 2, 3, 0, false, false},  // except the user model
        {0, 2, 2, 0, 0, 1, false, false},  // back to normal: the general model
        {0, 1, 2, 0, 1, 1, false, false},
        {0, 3, 2, 0, 3, 1, false, false},
        {0, 0, 0, 1, 0, 1, false, false},  // other modes change no model
        {3, 0, 0, 2, 2, 0, true, false},   // a change turns the AI off
        {3, 2, 2, 2, 2, 0, false, true},   // detection on the infrared model in picture mode
        {3, 0, 2, 2, 2, 0, false, false},  // the model only becomes 2 after the check
        {3, 2, 2, 0, 0, 1, true, false},
    };
    for (const Case& c : cases) {
        ai_info_t* ai = get_ai_info();
        ai->init_done = 1;
        ai->ai_switch = c.ai_switch;
        ai->ai_model_id = c.model;
        ai->vdisp_val = c.vdisp_before;
        ai->plate_rec = 1;
        StdoutCapture out;
        apt_record_vdisp_val(c.mode);
        EXPECT_NE(out.text().find("store vdisp_val:" + std::to_string(c.mode) +
                                  ", change model id:" + std::to_string(c.model_after)),
                  std::string::npos)
            << out.text();
        EXPECT_EQ(ai->vdisp_val.load(), c.mode);
        EXPECT_EQ(ai->ai_model_id.load(), c.model_after) << int(c.model) << "->" << int(c.mode);
        EXPECT_EQ(ai->plate_rec.load(), c.plate_after) << int(c.model) << "->" << int(c.mode);
        // Turned off, the camera gets the idle target report and the AI's
        // off state, the client the end of tracking.
        EXPECT_EQ(ai->ai_switch.load(), c.switched_off ? 0u : c.ai_switch);
        std::vector<std::pair<uint8_t, Bytes>> cam;
        for (const Frame& f : take_frames(kCameraRing)) cam.emplace_back(f.cmd, f.data);
        std::vector<std::pair<uint8_t, Bytes>> want;
        if (c.switched_off) want = {{0xAB, {0, 0, 0, 0, 0, 0, 0, 0, 0, AI_DETECT_IDLE}}, {0xA3, {0}}};
        if (c.pseudo_off) want = {{0xA5, {0}}};
        EXPECT_EQ(cam, want) << int(c.model) << "->" << int(c.mode);
        const auto cli = take_frames(kClientRing);
        EXPECT_EQ(cli.size(), c.switched_off ? 1u : 0u);
    }
}

TEST_F(AptTest, PseudoColourRefusedOnlyWhileDetectingInfraredInPictureMode) {
    ai_info_t* ai = get_ai_info();
    ai->pseudo_color = 4;
    ai->ai_switch = 3;
    ai->vdisp_val = 2;
    ai->ai_model_id = 2;
    {
        StdoutCapture out;
        EXPECT_EQ(apt_record_pseudo_color(7), 4);
        EXPECT_NE(out.text().find("store pseudo color fail: store[7], orig[4]"), std::string::npos) << out.text();
    }
    EXPECT_EQ(ai->pseudo_color.load(), 4);
    EXPECT_EQ(apt_record_pseudo_color(0), 0);  // turning it off is always taken

    struct State {
        uint32_t ai_switch;
        uint8_t vdisp;
        uint8_t model;
    };
    for (State s : {State{0, 2, 2}, State{3, 0, 2}, State{3, 2, 0}, State{3, 2, 3}}) {
        ai->ai_switch = s.ai_switch;
        ai->vdisp_val = s.vdisp;
        ai->ai_model_id = s.model;
        StdoutCapture out;
        EXPECT_EQ(apt_record_pseudo_color(9), 9);
        EXPECT_EQ(ai->pseudo_color.load(), 9);
        EXPECT_NE(out.text().find("store pseudo_color:9"), std::string::npos);
        ai->pseudo_color = 0;
    }
}

TEST_F(AptTest, AiIsOpenWithEitherSwitchBit) {
    ai_info_t* ai = get_ai_info();
    for (uint32_t bits : {0u, 1u, 2u, 3u}) {
        ai->ai_switch = bits;
        EXPECT_EQ(apt_ai_is_open(), bits != 0 ? 1 : 0) << bits;
    }
}

// A new size restarts the encoder at the size of the width and is recorded;
// the same size again does nothing at all. The first report always runs once,
// since the record starts at 0 x 0.
TEST_F(AptTest, StreamSizeRestartsTheEncoderOnlyWhenItChanges) {
    ASSERT_EQ(ai_media_video_init(), 0);
    ai_media_video_info_t* media = get_ai_media_video_info();
    media->venc_param.payload_type = 96;  // the codec is kept on this path
    ss_mpi_test::enable_call_log(true);

    struct Case {
        uint32_t w, h;
        bool runs;
        int pic_size;
    };
    const Case cases[] = {
        {1920, 1080, true, 6}, {1920, 1080, false, 6}, {1280, 720, true, 5},
        {1280, 1000, true, 5}, {1280, 1000, false, 5}, {640, 360, true, 19},
    };
    for (const Case& c : cases) {
        ss_mpi_test::clear_call_log();
        StdoutCapture out;
        apt_record_stream_resolution(c.w, c.h);
        const auto created = ss_mpi_test::call_log_lines("ss_mpi_venc_create_chn");
        if (c.runs) {
            EXPECT_EQ(created, (Calls{"ss_mpi_venc_create_chn(0)=0"})) << c.w << "x" << c.h;
            EXPECT_NE(out.text().find("store resolution:W[" + std::to_string(c.w) + "]H[" + std::to_string(c.h) + "]"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(ss_mpi_test::call_log().empty()) << c.w << "x" << c.h;
        }
        EXPECT_EQ(get_ai_info()->stream_width.load(), c.w);
        EXPECT_EQ(get_ai_info()->stream_height.load(), c.h);
        EXPECT_EQ(media->venc_param.pic_size, c.pic_size);
        EXPECT_EQ(media->venc_param.payload_type, 96);
        ot_venc_chn_attr attr{};
        ASSERT_EQ(ss_mpi_venc_get_chn_attr(0, &attr), TD_SUCCESS);
        EXPECT_EQ(attr.venc_attr.type, OT_PT_H264);
    }
    ai_media_video_deinit();
    const auto l = ss_mpi_test::leaks();
    EXPECT_EQ(l.vb_blocks_held + l.vb_pools + l.binds + l.module_objects + l.mappings + l.mmz_blocks, 0u);
}

// ---------------------------------------------------------------------------
// AI switch
// ---------------------------------------------------------------------------

using CamFrames = std::vector<std::pair<uint8_t, Bytes>>;

CamFrames frames_of(uint32_t ring) {
    CamFrames out;
    for (const Frame& f : take_frames(ring)) out.emplace_back(f.cmd, f.data);
    return out;
}

// With the media graph up: the switch moves the scaler-to-encoder bind
// (three binds with the AI off: decoder, HDMI and encoder; two with it on).
class SwitchTest : public AptTest {
protected:
    void SetUp() override {
        AptTest::SetUp();
        ASSERT_EQ(ai_media_video_init(), 0);
        ai_info_t* ai = get_ai_info();
        ai->init_done = 1;
        ai->track_state = AI_TRACK_IDLE;
        ai->select_info.track_flag = 0;
        ai->target_id = 5;
        ai->target_x = 100;
        ai->ai_threshold = 0.4f;
        ai->stop_track_request = 0;
        ss_mpi_test::enable_call_log(true);
        ss_mpi_test::clear_call_log();
        take_frames(kCameraRing);
        take_frames(kClientRing);
    }
    void TearDown() override {
        ai_info_t* ai = get_ai_info();
        ai->ai_switch = 0;
        ai->select_info.track_flag = 0;
        ai->track_state = AI_TRACK_IDLE;
        ai->plate_result.valid = 0;
        ai_media_video_deinit();
        const auto l = ss_mpi_test::leaks();
        EXPECT_EQ(l.vb_blocks_held + l.vb_pools + l.binds + l.module_objects + l.mappings + l.mmz_blocks, 0u);
        AptTest::TearDown();
    }
    // The AI on as the switch leaves it: encoder unbound, both bits set.
    static void ai_on() {
        ASSERT_EQ(apt_set_ai_switch(1), 1);
        ss_mpi_test::clear_call_log();
        take_frames(kCameraRing);
        take_frames(kClientRing);
    }
};

const Bytes kIdleReport = {0, 0, 0, 0, 0, 0, 0, 0, 0, AI_DETECT_IDLE};

// Request and starting state against the result, the bits, the encoder's
// bind, what the camera and the TCP 37256 client are sent and the log.
TEST_F(SwitchTest, SwitchTable) {
    struct Case {
        const char* name;
        bool on_before;
        uint8_t vdisp;
        uint32_t w, h;
        int32_t init_done;
        uint8_t request;
        uint16_t result;
        uint32_t bits_after;
        size_t binds_after;
        CamFrames camera;
        CamFrames client;
    };
    const Case cases[] = {
        {"on", false, 0, 1280, 720, 1, 1, 0x0001, 3, 2, {{0xA3, {1}}}, {}},
        {"any non-zero is on", false, 0, 0, 0, 1, 7, 0x0001, 3, 2, {{0xA3, {1}}}, {}},
        {"on at 1920 x 1080", false, 0, 1920, 1080, 1, 1, 0x0001, 3, 2, {{0xA3, {1}}}, {}},
        {"on in picture mode turns pseudo colour off first", false, 2, 1280, 720, 1, 1, 0x0001, 3, 2,
         {{0xA5, {0}}, {0xA3, {1}}}, {}},
        {"on again", true, 0, 1280, 720, 1, 1, 0x0001, 3, 2, {{0xA3, {1}}}, {}},
        {"on above 1920 wide is refused", false, 0, 1921, 1080, 1, 1, 0x0600, 0, 3, {{0xA3, {0}}}, {}},
        {"on above 1080 high is refused", false, 0, 1920, 1081, 1, 1, 0x0600, 0, 3, {{0xA3, {0}}}, {}},
        {"refused while on: the encoder is bound again", true, 0, 2560, 1440, 1, 1, 0x0600, 0, 3,
         {{0xA3, {0}}}, {}},
        {"off", true, 0, 1280, 720, 1, 0, 0x0000, 0, 3, {{0xAB, kIdleReport}, {0xA3, {0}}}, {{0xAC, {1}}}},
        {"off again", false, 0, 1280, 720, 1, 0, 0x0000, 0, 3, {{0xAB, kIdleReport}, {0xA3, {0}}},
         {{0xAC, {1}}}},
        {"before the AI is initialised", false, 0, 1280, 720, 0, 1, 0x0000, 0, 3, {}, {}},
        {"before the AI is initialised, off", true, 0, 1280, 720, 0, 0, 0x0000, 3, 2, {}, {}},
        {"display mode 1", false, 1, 1280, 720, 1, 1, 0x0000, 0, 3, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != cases) {  // each case on a fresh graph
            TearDown();
            SetUp();
        }
        ai_info_t* ai = get_ai_info();
        if (c.on_before) ai_on();
        ai->vdisp_val = c.vdisp;
        ai->stream_width = c.w;
        ai->stream_height = c.h;
        ai->init_done = c.init_done;
        StdoutCapture out;
        EXPECT_EQ(apt_set_ai_switch(c.request), c.result);
        EXPECT_NE(out.text().find("set ai_switch: data(" + std::to_string(c.result & 0xFF) + ") sta(" +
                                  std::to_string(c.result >> 8) + ")"),
                  std::string::npos)
            << out.text();
        EXPECT_EQ(ai->ai_switch.load(), c.bits_after);
        EXPECT_EQ(apt_ai_is_open(), c.bits_after != 0 ? 1 : 0);
        EXPECT_EQ(ss_mpi_test::leaks().binds, c.binds_after);
        EXPECT_EQ(frames_of(kCameraRing), c.camera);
        EXPECT_EQ(frames_of(kClientRing), c.client);
    }
}

// The camera is told the switch state with need-ack; the encoder's bind is
// the scaler channel's and comes off before the bits are set, back on after
// they are cleared.
TEST_F(SwitchTest, EncoderBindFollowsTheSwitch) {
    ASSERT_EQ(apt_set_ai_switch(1), 1);
    EXPECT_EQ(ss_mpi_test::call_log_lines("ss_mpi_sys_"), (Calls{"ss_mpi_sys_unbind(7,0,0,8,0,0)=0"}));
    ss_mpi_test::clear_call_log();
    const auto on = take_frames(kCameraRing);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_TRUE(on[0].need_ack());
    EXPECT_FALSE(on[0].is_ack());

    ASSERT_EQ(apt_set_ai_switch(0), 0);
    EXPECT_EQ(ss_mpi_test::call_log_lines("ss_mpi_sys_"), (Calls{"ss_mpi_sys_bind(7,0,0,8,0,0)=0"}));
    const auto off = take_frames(kCameraRing);
    ASSERT_EQ(off.size(), 2u);
    EXPECT_FALSE(off[0].need_ack());  // the target report
    EXPECT_TRUE(off[1].need_ack());
}

// Off ends the tracking: the target and the report are reset, the threshold
// is back at 0.6, and an active selection is cancelled. Without an active
// selection nothing is selected (a point selection at (0, 0) would clear the
// plate result and, in the running engine, answer the client later).
TEST_F(SwitchTest, OffEndsTrackingWithoutSelectingAnything) {
    struct Case {
        const char* name;
        uint8_t track_flag;
        int32_t track_state;
        bool cancel_logged;
        CamFrames camera;
    };
    const Case cases[] = {
        {"no selection", 0, AI_TRACK_IDLE, false, {{0xAB, kIdleReport}, {0xA3, {0}}}},
        {"a detection lock", 1, AI_TRACK_DETECT_LOCK, true,
         {{0xAB, kIdleReport}, {0xAB, kIdleReport}, {0xA3, {0}}}},
        {"a KCF track", 1, AI_TRACK_KCF, true, {{0xAB, kIdleReport}, {0xAB, kIdleReport}, {0xA3, {0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != cases) {  // each case on a fresh graph
            TearDown();
            SetUp();
        }
        ai_on();
        ai_info_t* ai = get_ai_info();
        ai->select_info.track_flag = c.track_flag;
        ai->track_state = c.track_state;
        ai->kcf_running = c.track_state == AI_TRACK_KCF ? 1 : 0;
        ai->stop_track_request = 0;
        ai->plate_result.valid = 1;
        {
            std::lock_guard<std::mutex> lock(ai->report_lock);
            ai->detect_info = ai_detect_info_t{640, 360, 100, 50, 0, AI_DETECT_LOCATED};
        }
        StdoutCapture out;
        EXPECT_EQ(apt_set_ai_switch(0), 0);
        // A KCF track is asked to stop (no engine runs here to stop it, so
        // the cancel's wait runs out and the switch goes on); the request
        // that no KCF frame took up does not outlive the AI off.
        EXPECT_EQ(ai->stop_track_request.load(), 0);
        EXPECT_EQ(ai->kcf_running.load(), 0);
        EXPECT_EQ(ai->select_info.track_flag.load(), 0);
        EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
        EXPECT_EQ(ai->select_pending.load(), 0);
        EXPECT_EQ(ai->target_x.load(), 0);
        EXPECT_EQ(ai->target_id.load(), -1);
        EXPECT_FLOAT_EQ(ai->ai_threshold.load(), 0.6f);
        EXPECT_EQ(ai->plate_result.valid, 1) << "no point selection ran";
        EXPECT_EQ(out.text().find("p0: [") != std::string::npos, c.cancel_logged) << out.text();
        if (c.cancel_logged) {
            EXPECT_NE(out.text().find("p0: [0, 0] p2:[0, 0], track_flag: 0, sta: 1"), std::string::npos);
        }
        EXPECT_EQ(frames_of(kCameraRing), c.camera);
        EXPECT_EQ(frames_of(kClientRing), (CamFrames{{0xAC, {1}}}));
    }
}

// The switch holds the media bind lock from the unbind through setting the
// bits and from clearing them through the bind: while another thread (the
// encoder restart) holds the lock, the switch changes neither.
TEST_F(SwitchTest, BindAndBitsChangeTogetherUnderTheMediaLock) {
    for (uint8_t request : {1, 0}) {
        SCOPED_TRACE(int{request});
        const uint32_t bits_before = get_ai_info()->ai_switch.load();
        std::unique_lock<std::mutex> held(ai_media_venc_bind_mutex());
        std::atomic<pid_t> tid{0};
        std::atomic<int> result{-1};
        std::thread sw([&] {
            tid = gettid();
            result = apt_set_ai_switch(request);
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until &&
               !(tid.load() != 0 && thread_state::blocked_in(tid.load(), {SYS_futex}))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(thread_state::blocked_in(tid.load(), {SYS_futex})) << "the switch never waited for the lock";
        EXPECT_EQ(get_ai_info()->ai_switch.load(), bits_before);
        EXPECT_TRUE(ss_mpi_test::call_log_lines("ss_mpi_sys_").empty());
        held.unlock();
        sw.join();
        EXPECT_EQ(result.load(), request);
        EXPECT_EQ(get_ai_info()->ai_switch.load(), request != 0 ? 3u : 0u);
        EXPECT_EQ(ss_mpi_test::leaks().binds, request != 0 ? 2u : 3u);
        ss_mpi_test::clear_call_log();
    }
}

// A selection answered "later" gets exactly one late answer: when the AI
// off, a cancel or a newer selection ends it before the engine answered, its
// final answer is 0 (not found), to the TCP 37256 client and to the small
// link that is owed it. No engine runs here: nothing else answers.
TEST_F(SwitchTest, EndedSelectionGetsOneFinalAnswer) {
    using Req = std::vector<uint8_t>;
    const Req box = {1, 10, 0, 20, 0, 50, 0, 60, 0};
    const Req box_flag0 = {0, 12, 0, 22, 0, 50, 0, 60, 0};
    const Req point = {1, 30, 0, 40, 0, 0, 0, 0, 0};
    const Req point_flag0 = {0, 32, 0, 42, 0, 0, 0, 0, 0};
    const Req cancel = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Step {
        enum { kSelect, kOff, kEngineAnswers } what;
        Req req;
        uint8_t result;  // of the selection
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // then the AI off twice
        std::vector<int> answers;  // 0xAA to the client, in order
    };
    const Case cases[] = {
        {"a box, the AI off", {{Step::kSelect, box, 255}, {Step::kOff, {}, 0}}, {0}},
        {"a point, the AI off", {{Step::kSelect, point, 255}, {Step::kOff, {}, 0}}, {0}},
        {"a point, a cancel", {{Step::kSelect, point, 255}, {Step::kSelect, cancel, 1}}, {0}},
        {"a box, a cancel", {{Step::kSelect, box, 255}, {Step::kSelect, cancel, 1}}, {0}},
        {"a box of track flag 0, a point replaces it",
         {{Step::kSelect, box_flag0, 255}, {Step::kSelect, point_flag0, 255}}, {0, 0}},
        {"a point answered by the engine, the AI off",
         {{Step::kSelect, point, 255}, {Step::kEngineAnswers, {}, 0}, {Step::kOff, {}, 0}}, {1}},
        {"a selection refused at once owes nothing", {{Step::kSelect, {1, 90, 0, 20, 0, 50, 0, 60, 0}, 0}}, {}},
    };
    Oculon_server_protocol_mian_info_t* route = get_Oculon_server_protocol_mian_info();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != cases) {  // each case on a fresh graph
            TearDown();
            SetUp();
        }
        route->pending_udp = 0;
        route->pending_tcp = 0;
        route->pending_uart = 0;
        ai_on();
        take_small_frames(kUdpRing);
        std::vector<int> client, udp;
        const auto collect = [&] {
            for (const auto& [cmd, data] : frames_of(kClientRing))
                if (cmd == 0xAA) client.push_back(data.empty() ? -1 : data[0]);
            for (const auto& f : take_small_frames(kUdpRing))
                if (f.cmd == 0x06) udp.push_back(f.data.empty() ? -1 : f.data[0]);
        };
        for (const Step& s : c.steps) {
            if (s.what == Step::kSelect) {
                // As the UDP 37260 handler asks: the link is owed a late
                // answer from the moment the selection returns, so an engine
                // answering at once still reaches it.
                EXPECT_EQ(apt_select_ai_target_for_link(s.req.data(), 0, 1), s.result);
            } else if (s.what == Step::kOff) {
                EXPECT_EQ(apt_set_ai_switch(0), 0);
                collect();
                ai_on();
            } else {
                apt_ack_of_select_ai_target(1);
            }
        }
        EXPECT_EQ(apt_set_ai_switch(0), 0);
        EXPECT_EQ(apt_set_ai_switch(0), 0);
        collect();
        EXPECT_EQ(client, c.answers);
        EXPECT_EQ(udp, c.answers);
        EXPECT_EQ(route->pending_udp.load(), 0);
        EXPECT_EQ(get_ai_info()->select_pending.load(), 0);
        EXPECT_EQ(get_ai_info()->stop_track_request.load(), 0);
    }
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

class ReportTest : public AptTest {
protected:
    void SetUp() override {
        AptTest::SetUp();
        reset_route();
    }
    void TearDown() override {
        reset_route();
        AptTest::TearDown();
    }
    static void reset_route() {
        Oculon_server_protocol_mian_info_t* r = get_Oculon_server_protocol_mian_info();
        r->report_udp = 0;
        r->report_tcp = 0;
        r->report_uart = 0;
        r->pending_udp = 0;
        r->pending_tcp = 0;
        r->pending_uart = 0;
        get_udp_server_info()->peer_valid = 0;
        get_tcp_sdk_server_info()->client_connected = 0;
    }
};

// The target report goes to the camera as a request without need-ack, and
// to each small link whose switch is on and that has a peer, as an answer.
TEST_F(ReportTest, TargetReportByTheSwitchBytes) {
    struct Case {
        uint8_t sw_udp, sw_tcp;
        uint32_t udp_peer, tcp_client;
        bool udp, tcp;
    };
    const Case cases[] = {
        {0, 0, 1, 1, false, false}, {1, 0, 1, 1, true, false}, {0, 1, 1, 1, false, true},
        {1, 1, 0, 1, false, true},  {1, 1, 1, 0, true, false}, {2, 2, 1, 1, false, false},
    };
    ai_info_t* ai = get_ai_info();
    {
        std::lock_guard<std::mutex> lock(ai->report_lock);
        ai->detect_info = ai_detect_info_t{0x0102, 0x0304, 1280, 720, 3, AI_DETECT_LOCATED};
    }
    const Bytes expected = {0x02, 0x01, 0x04, 0x03, 0x00, 0x05, 0xD0, 0x02, 3, 0};
    for (const Case& c : cases) {
        Oculon_server_protocol_mian_info_t* r = get_Oculon_server_protocol_mian_info();
        r->report_udp = c.sw_udp;
        r->report_tcp = c.sw_tcp;
        get_udp_server_info()->peer_valid = c.udp_peer;
        get_tcp_sdk_server_info()->client_connected = c.tcp_client;
        apt_send_info_of_ai_detect(&ai->detect_info);
        auto cam = take_frames(kCameraRing);
        ASSERT_EQ(cam.size(), 1u);
        EXPECT_EQ(cam[0].cmd, 0xAB);
        EXPECT_EQ(cam[0].ctrl, 0);
        EXPECT_EQ(cam[0].data, expected);
        for (auto [ring, want] : {std::pair{kUdpRing, c.udp}, std::pair{kTcpSdkRing, c.tcp}}) {
            auto small = take_small_frames(ring);
            if (!want) {
                EXPECT_TRUE(small.empty()) << ring;
                continue;
            }
            ASSERT_EQ(small.size(), 1u) << ring;
            EXPECT_EQ(small[0].cmd, 0x0A);
            EXPECT_EQ(small[0].ctrl, 2);
            EXPECT_EQ(small[0].data, expected);
        }
        EXPECT_TRUE(take_frames(kClientRing).empty());
    }
}

// The late selection answer: 0xAA to the TCP 37256 client, then 0x06 to
// each small link it is owed to, once.
TEST_F(ReportTest, SelectionAnswerPaysWhatIsOwed) {
    Oculon_server_protocol_mian_info_t* r = get_Oculon_server_protocol_mian_info();
    r->pending_udp = 1;
    r->pending_uart = 1;
    r->pending_tcp = 0;
    apt_ack_of_select_ai_target(4);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xAA);
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].data, Bytes{4});
    auto udp = take_small_frames(kUdpRing);
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].cmd, 0x06);
    EXPECT_EQ(udp[0].ctrl, 2);
    EXPECT_EQ(udp[0].data, Bytes{4});
    EXPECT_TRUE(take_small_frames(kTcpSdkRing).empty());
    EXPECT_EQ(r->pending_udp.load(), 0);
    EXPECT_EQ(r->pending_uart.load(), 0);

    r->pending_tcp = 1;
    apt_ack_of_select_ai_target(1);
    EXPECT_EQ(take_frames(kClientRing).size(), 1u);
    EXPECT_TRUE(take_small_frames(kUdpRing).empty());
    auto tcp = take_small_frames(kTcpSdkRing);
    ASSERT_EQ(tcp.size(), 1u);
    EXPECT_EQ(tcp[0].data, Bytes{1});
    EXPECT_EQ(r->pending_tcp.load(), 0);
}

TEST_F(ReportTest, TrackingStateAndAutoFocus) {
    get_ai_info()->ai_threshold = 0.4f;
    apt_send_state_of_ai_track(1);
    EXPECT_FLOAT_EQ(get_ai_info()->ai_threshold.load(), 0.6f);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xAC);
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].data, Bytes{1});

    apt_auto_focus(0x1234, 720);
    auto cam = take_frames(kCameraRing);
    ASSERT_EQ(cam.size(), 1u);
    EXPECT_EQ(cam[0].cmd, 0x97);
    EXPECT_EQ(cam[0].ctrl, 0);
    EXPECT_EQ(cam[0].data, (Bytes{1, 0x34, 0x12, 0xD0, 0x02}));
}

ai_detect_box_t box_of_class(float cls) {
    ai_detect_box_t b{};
    b.cls = cls;
    b.score = 0.9f;
    return b;
}

// Per-class counts on the requested model, only while statistics are on.
TEST_F(ReportTest, ClassStatistics) {
    ai_info_t* ai = get_ai_info();
    ai->ai_model_id = 1;
    ai->model_info[1].label_count = 9;
    std::vector<ai_detect_box_t> boxes(3, box_of_class(1));

    ai->statistics_mode = 0;
    apt_push_datect_obj_statistics(boxes.data(), 3);
    EXPECT_TRUE(take_frames(kClientRing).empty());

    ai->statistics_mode = 1;
    apt_push_datect_obj_statistics(boxes.data(), 3);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xD5);
    EXPECT_EQ(cli[0].ctrl, 2);
    EXPECT_EQ(cli[0].data, (Bytes{1, 1, 9, 0, 3, 0, 0, 0, 0, 0, 0, 0}));

    // Classes outside the labels are not counted; a count wraps at 256.
    boxes.assign(256, box_of_class(0));
    for (float odd : {9.0f, 8.99f, -1.0f, -0.5f, 1e9f, NAN}) boxes.push_back(box_of_class(odd));
    apt_push_datect_obj_statistics(boxes.data(), static_cast<uint32_t>(boxes.size()));
    cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].data, (Bytes{1, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    ai->statistics_mode = 0;
    ai->ai_model_id = 0;
    ai->model_info[1].label_count = 0;
}

// Picture-mode queries follow the switch and the display mode; the region
// code is the locale's, two characters.
TEST_F(AptTest, QueriesOfTrackingPictureModeAndRegion) {
    ai_info_t* ai = get_ai_info();
    const struct {
        uint32_t sw;
        uint8_t vdisp;
        int ir;
    } cases[] = {{0, 2, 0}, {AI_SWITCH_DETECT, 2, 1}, {AI_SWITCH_TRACK, 0, 0}, {AI_SWITCH_DETECT, 1, 0}};
    for (const auto& c : cases) {
        ai->ai_switch = c.sw;
        ai->vdisp_val = c.vdisp;
        EXPECT_EQ(apt_ir_ai_is_open(), c.ir) << c.sw << " " << int{c.vdisp};
    }
    ai->track_state = AI_TRACK_KCF;
    EXPECT_EQ(apt_ai_is_track(), 2);
    ai->track_state = AI_TRACK_IDLE;
    std::memcpy(get_local()->GeoCode, "DE", 3);
    char out[3] = {'x', 'x', 'x'};
    apt_get_cur_local(out);
    EXPECT_EQ(std::string(out, 3), "DEx");
}

// Model choice: {display mode, model before, user model loaded, request,
// model after, plate mode after (plate on before)}.
TEST_F(AptTest, ModelChoiceByDisplayMode) {
    struct Case {
        uint8_t vdisp, before;
        bool user_loaded;
        uint8_t request, after;
        int32_t plate_after;
    };
    const Case cases[] = {
        {0, 0, false, 1, 1, 0}, {0, 1, false, 0, 0, 1}, {0, 0, false, 2, 0, 1}, {0, 0, false, 3, 0, 1},
        {0, 0, true, 3, 3, 0},  {0, 0, false, 4, 0, 1}, {0, 0, false, 255, 0, 1},
        {2, 2, false, 3, 2, 0}, {2, 2, true, 3, 3, 0},  {2, 2, false, 0, 2, 0}, {2, 0, false, 1, 0, 1},
    };
    ai_info_t* ai = get_ai_info();
    td_bool saved[AI_MODEL_NUM];
    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        saved[i] = ai->model_info[i].is_use.load();
        ai->model_info[i].is_use = i <= YOLO_USER ? TD_TRUE : TD_FALSE;
    }
    for (const Case& c : cases) {
        ai->vdisp_val = c.vdisp;
        ai->ai_model_id = c.before;
        ai->model_info[YOLO_USER].npu.loaded = c.user_loaded ? 1 : 0;
        ai->plate_rec = 1;
        ai->track_state = AI_TRACK_IDLE;
        EXPECT_EQ(apt_get_set_ai_model_id(c.request), c.after) << int{c.vdisp} << " " << int{c.request};
        EXPECT_EQ(ai->plate_rec.load(), c.plate_after) << int{c.vdisp} << " " << int{c.request};
    }
    ai->ai_model_id = 0;
    ai->track_state = AI_TRACK_DETECT_LOCK;
    EXPECT_EQ(apt_get_set_ai_model_id(1), 0);
    ai->track_state = AI_TRACK_IDLE;
    ai->model_info[YOLO_USER].npu.loaded = 0;
    for (int i = 0; i < AI_MODEL_NUM; ++i) ai->model_info[i].is_use = saved[i];
    ai->vdisp_val = 0;
}

// Thresholds from 100 to 950 thousandths take effect; others only read.
TEST_F(AptTest, ThresholdRange) {
    ai_info_t* ai = get_ai_info();
    ai->ai_threshold = 0.6f;
    EXPECT_FLOAT_EQ(apt_set_get_ai_threshold(950), 0.95f);
    EXPECT_FLOAT_EQ(apt_set_get_ai_threshold(951), 0.95f);
    EXPECT_FLOAT_EQ(apt_set_get_ai_threshold(99), 0.95f);
    EXPECT_FLOAT_EQ(apt_set_get_ai_threshold(100), 0.1f);
    ai->ai_threshold = 0.6f;
}

}  // namespace
