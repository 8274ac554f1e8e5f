// The AI commands of the TCP 37256 table and of the small links: request
// frames fed to the links' parsers, answers decoded from the transmit rings
// on their own and compared byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ai/ai_port.h"
#include "ai/ai_process.h"
#include "ai/plate_processes.h"
#include "link/small_protocol_hal.h"
#include "link_sdk_test_util.h"
#include "media/oculon/link_sdk/link_action_ex_sdk.h"
#include "media/oculon/link_sdk/link_action_tcp_server.h"
#include "media/oculon/link_sdk/link_entity_common.h"
#include "misc/local/local.h"
#include "net/net_test_util.h"
#include "platform/npu/npu_fixture.h"

using namespace link_sdk_test;

namespace {

// Small link numbers handed to get_small_link_info and small_link_answers;
// SmallLinkRequestsAndAnswers runs its whole table on both and names link 2 "TCP 37260" in its
// trace.
constexpr uint32_t kUdp = 1;
constexpr uint32_t kTcp = 2;

// What one request must produce.
struct Case {
    // Shown by SCOPED_TRACE, so a failure names the row it came from.
    const char* name;
    // May be null. It runs after SetUp and after init_done is set to 1, so a row can still clear
    // init_done or change the switch, the track state or the display mode.
    std::function<void(ai_info_t*)> setup;
    // Frames on the client ring with this command count as answers; every other command there is
    // collected as a report.
    uint8_t cmd;
    Bytes data;
    uint8_t ctrl;                 // 1: need-ack
    // Only the data of each answer is compared. Every frame the client ring carries must also have
    // ctrl 2, so an answer never asks for an ack.
    std::vector<Bytes> answers;   // answers of the requested command, in order
    // Each entry is the command byte followed by the data, built the same way the test loop
    // rebuilds camera frames with cat.
    std::vector<Bytes> camera;    // frames to the camera (TCP 37256 only): {cmd, data...}
    // Defaults to empty so most rows can leave it out; only switching off and pseudo colour rows
    // fill it.
    std::vector<Bytes> reports = {};  // other frames to the TCP 37256 client: {cmd, data...}
};

// The idle target report, the AI's off state and the end of tracking that
// switching the AI off sends.
const std::vector<Bytes> kOffCamera = {{0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, AI_DETECT_IDLE}, {0xA3, 0}};
// 0xAC with 1 is the same byte the tracking-state query 0xAC answers while idle, so switching off
// reports the tracker as idle.
const std::vector<Bytes> kOffClient = {{0xAC, 1}};

// Marks the AI as initialised with both the detect and the track bits on. Rows that need more call
// it first and then add their own state, because a row has only one setup.
void ai_ready(ai_info_t* ai) {
    ai->init_done = 1;
    ai->ai_switch = AI_SWITCH_DETECT | AI_SWITCH_TRACK;
}

// Sets the label count, copies each name, cut to AI_LABEL_NAME_LEN by snprintf, and turns that
// class's mask on. With person, car and bus the class answers carry the count 3.
void set_labels(ai_model_info_t& m, std::initializer_list<const char*> names) {
    m.label_count = static_cast<uint32_t>(names.size());
    int i = 0;
    for (const char* n : names) {
        std::snprintf(m.label_names[i], AI_LABEL_NAME_LEN, "%s", n);
        m.class_mask[i] = 1;
        ++i;
    }
}

// The bytes of s without its terminator; the expected answers add the trailing 0 themselves
// through cat.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
// a is taken by value, so the caller's vector is left as it was and the copy gets b appended.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The AI fixture. It also brings up the small protocol and the SVP NPU, so both the TCP 37256 rows
// and the small link rows can run against the same AI state.
class AiCommands : public LinkSdkTest {
protected:
    // The table tests call this again before every row. Everything a row may touch is put back
    // here: switch off, idle, threshold 0.6, no selection, statistics off, plate recognition off,
    // route flags cleared.
    void SetUp() override {
        LinkSdkTest::SetUp();
        // The small links' parser state starts fresh, so a frame half fed by the last row cannot
        // join the next one.
        small_protocol_init();
        ai_info_t* ai = get_ai_info();
        ai->init_done = 1;
        ai->ai_switch = 0;
        ai->track_state = AI_TRACK_IDLE;
        ai->select_info.track_flag = 0;
        ai->select_pending = 0;
        ai->ai_threshold = 0.6f;
        ai->statistics_mode = 0;
        ai->plate_rec = 0;
        ai->work_model_id = 0;
        // Three bytes copy the terminator too. The same code is written to the local GeoCode
        // below, so plate requests see matching codes unless a row sets its own.
        std::memcpy(ai->plate_model_geo_codes, "CN", 3);
        for (int i = 0; i < AI_MODEL_NUM; ++i) {
            ai_model_info_t& m = ai->model_info[i];
            // Models up to YOLO_INSULATOR are in use. The user model starts out unused and
            // unloaded until a row such as loaded_user turns it on.
            m.is_use = i <= YOLO_INSULATOR ? TD_TRUE : TD_FALSE;
            m.npu.loaded = 0;
            m.label_count = 0;
            for (auto& c : m.class_mask) c = 0;
        }
        // Model 0 is the only one with labels, so the class rows answer with these three names and
        // masks.
        set_labels(ai->model_info[YOLO_NORMAL], {"person", "car", "bus"});
        // The user model is a generated detector on the SVP back-end, whose
        // label file names red, green and blue.
        ai_model_info_t& user = ai->model_info[YOLO_USER];
        // The user model runs on SVP, the back-end initialised below, and its label file gives the
        // names red, green and blue seen in the 0xAE answers.
        user.npu_type = SVP_NPU;
        std::snprintf(user.model_path, sizeof user.model_path, "%s",
                      (npu_fixture::model_dir() + "colour_key_yolov8_svp.om").c_str());
        std::snprintf(user.label_path, sizeof user.label_path, "%s",
                      (npu_fixture::model_dir() + "colour_key.name").c_str());
        npu_test::reset();
        ASSERT_EQ(ap_npu_init(SVP_NPU, nullptr), 0);
        std::memcpy(get_local()->GeoCode, "CN", 3);
        // The report and pending flags record which link asked for reports or is owed a selection
        // answer. Clearing all six lets SmallLinkBytesBelongToTheRequestingLink see only the link
        // it used.
        Oculon_server_protocol_mian_info_t* route = get_Oculon_server_protocol_mian_info();
        for (auto* b : {&route->report_udp, &route->report_tcp, &route->report_uart, &route->pending_udp,
                        &route->pending_tcp, &route->pending_uart}) {
            *b = 0;
        }
        // Forget the last selection, so that no p0 is moved by (1, 1); a
        // selection a case left waiting gets its final answer here.
        apt_cancel_ai_target(0);
        // Drops the cancel's answer and anything the last row left on either ring, so each row's
        // checks see only the frames its own request caused.
        take_frames(kCameraRing);
        take_frames(kClientRing);
    }

    // Unloads every model from the SVP back-end and clears the user model's loaded flag, so the
    // next test's SetUp finds nothing loaded.
    void TearDown() override {
        ai_info_t* ai = get_ai_info();
        ap_npu_deinit(SVP_NPU, ai->model_info, AI_MODEL_NUM);
        ai->model_info[YOLO_USER].npu.loaded = 0;
        npu_test::reset();
    }

    // Feeds the frame one byte at a time, as the parser would receive it from a stream.
    static void feed_small(uint32_t link, const Bytes& f) {
        for (uint8_t b : f) small_prot_parse_char(get_small_link_info(link), b);
    }

    static std::vector<net_test::Frame> small_answers(uint32_t link) { return link_sdk_test::small_link_answers(link); }
};

// Every case starts from an initialised AI that is off, idle, threshold
// 0.6, model 0 with the labels person, car, bus, region code CN.
TEST_F(AiCommands, Tcp37256RequestsAndAnswers) {
    // Turns the user model on and loads it. An ASSERT failure inside the lambda returns only from
    // the lambda, so the row still runs.
    const auto loaded_user = [](ai_info_t* ai) {
        ai->model_info[YOLO_USER].is_use = TD_TRUE;
        ASSERT_EQ(ap_init_models(&ai->model_info[YOLO_USER], 1), 0);
    };
    // Worked threshold numbers: {0x2C, 0x01} is 300 little-endian and comes back as is. 50, 951
    // (0x03B7) and a 3-byte request leave 0.6, answered as 600 = {0x58, 0x02}, which fits the 100
    // to 950 range swept below.
    const Case cases[] = {
        {"switch query, on", ai_ready, 0xA2, {}, 1, {{1}}, {}},
        {"switch query, off", nullptr, 0xA2, {9}, 1, {{0}}, {}},
        {"switch query without need-ack", ai_ready, 0xA2, {}, 0, {}, {}},
        {"switch on", nullptr, 0xA3, {1}, 1, {{1, 0}}, {{0xA3, 1}}},
        {"switch on without need-ack", nullptr, 0xA3, {1}, 0, {}, {{0xA3, 1}}},
        {"switch on in picture mode", [](ai_info_t* ai) { ai->vdisp_val = 2; }, 0xA3, {1}, 1, {{1, 0}},
         {{0xA5, 0}, {0xA3, 1}}},
        {"switch on above 1920 x 1080", [](ai_info_t* ai) { ai->stream_width = 2560; ai->stream_height = 1440; },
         0xA3, {1}, 1, {{0, 6}}, {{0xA3, 0}}},
        {"switch off", ai_ready, 0xA3, {0, 9}, 1, {{0, 0}}, kOffCamera, kOffClient},
        {"switch off without need-ack", ai_ready, 0xA3, {0}, 0, {}, kOffCamera, kOffClient},
        {"switch without data", ai_ready, 0xA3, {}, 0, {{0}}, {}},
        {"switch before init", [](ai_info_t* ai) { ai->init_done = 0; }, 0xA3, {1}, 1, {{0, 0}}, {}},
        {"switch in display mode 1", [](ai_info_t* ai) { ai->vdisp_val = 1; }, 0xA3, {1}, 1, {{0, 0}}, {}},
        {"selection of 4 bytes", ai_ready, 0xAA, {1, 10, 0, 20}, 0, {{4}}, {}},
        {"selection of nothing", ai_ready, 0xAA, {}, 0, {{4}}, {}},
        {"selection before init", [](ai_info_t* ai) { ai->init_done = 0; ai->ai_switch = 3; }, 0xAA, {1, 1, 0, 1, 0}, 0, {{7}}, {}},
        {"selection with the AI off", nullptr, 0xAA, {1, 10, 0, 20, 0, 0, 0, 0, 0}, 0, {{2}}, {}},
        {"point selection answers later", ai_ready, 0xAA, {1, 10, 0, 20, 0}, 0, {}, {}},
        {"box selection answers later", ai_ready, 0xAA, {1, 10, 0, 20, 0, 50, 0, 60, 0}, 1, {}, {}},
        {"inverted box", ai_ready, 0xAA, {1, 100, 0, 100, 0, 50, 0, 200, 0}, 1, {{0}}, {}},
        {"selection while one is active", [](ai_info_t* ai) { ai_ready(ai); ai->select_info.track_flag = 1; },
         0xAA, {1, 10, 0, 20, 0}, 0, {{6}}, {}},
        {"cancel of the active selection",
         [](ai_info_t* ai) { ai_ready(ai); ai->select_info.track_flag = 1; ai->track_state = AI_TRACK_DETECT_LOCK; },
         0xAA, {0, 10, 0, 20, 0, 0, 0, 0, 0}, 0, {{1}}, {{0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, AI_DETECT_IDLE}}},
        {"tracking state, idle", nullptr, 0xAC, {}, 0, {{1}}, {}},
        {"tracking state, locked", [](ai_info_t* ai) { ai->track_state = AI_TRACK_DETECT_LOCK; }, 0xAC, {}, 1, {{0}}, {}},
        {"threshold 300", nullptr, 0xAD, {0x2C, 0x01}, 1, {{0x2C, 0x01}}, {}},
        {"threshold 50 changes nothing", nullptr, 0xAD, {50, 0}, 1, {{0x58, 0x02}}, {}},
        {"threshold 951 changes nothing", nullptr, 0xAD, {0xB7, 0x03}, 1, {{0x58, 0x02}}, {}},
        {"threshold of 3 bytes changes nothing", nullptr, 0xAD, {0x2C, 0x01, 0}, 1, {{0x58, 0x02}}, {}},
        {"threshold without need-ack", nullptr, 0xAD, {0x2C, 0x01}, 0, {}, {}},
        {"model query", nullptr, 0xA9, {}, 0, {{0}}, {}},
        {"model 1", nullptr, 0xA9, {1}, 0, {{1}}, {}},
        {"infrared model outside picture mode", nullptr, 0xA9, {2}, 0, {{0}}, {}},
        {"infrared model in picture mode",
         [](ai_info_t* ai) { ai->vdisp_val = 2; ai->model_info[YOLO_IR].is_use = TD_TRUE; ai->plate_rec = 1; }, 0xA9,
         {2}, 0, {{2}}, {}},
        {"user model not loaded", [](ai_info_t* ai) { ai->model_info[YOLO_USER].is_use = TD_TRUE; }, 0xA9, {3}, 0,
         {{0}}, {}},
        {"model change while tracking", [](ai_info_t* ai) { ai->track_state = AI_TRACK_KCF; }, 0xA9, {1}, 0, {{0}}, {}},
        {"user model query, not loaded", nullptr, 0xAE, {}, 0, {{0, 6, 0}}, {}},
        {"user model load", nullptr, 0xAE, {1}, 0, {cat({1, 3}, cat(text("red,green,blue"), {0}))}, {}},
        {"user model load, loaded", loaded_user, 0xAE, {1}, 0, {cat({1, 3}, cat(text("red,green,blue"), {0}))}, {}},
        {"user model unload while requested",
         [&](ai_info_t* ai) { loaded_user(ai); ai->ai_model_id = YOLO_USER; }, 0xAE, {0}, 0,
         {cat({1, 8}, cat(text("red,green,blue"), {0}))}, {}},
        {"user model unload while the NPU still runs it",
         [&](ai_info_t* ai) { loaded_user(ai); ai->work_model_id = YOLO_USER; }, 0xAE, {0}, 0,
         {cat({1, 8}, cat(text("red,green,blue"), {0}))}, {}},
        {"user model unload", loaded_user, 0xAE, {0}, 0, {{0, 6, 0}}, {}},
        {"user model, two bytes query", loaded_user, 0xAE, {0, 0}, 0, {cat({1, 3}, cat(text("red,green,blue"), {0}))}, {}},
        {"plate query", nullptr, 0xAF, {}, 0, {{0, 0, 'C', 'N'}}, {}},
        {"plate on", nullptr, 0xAF, {2}, 0, {{1, 0, 'C', 'N'}}, {}},
        {"plate on, codes match", nullptr, 0xAF, {1}, 0, {{1, 0, 'C', 'N'}}, {}},
        {"plate on, codes differ", [](ai_info_t* ai) { std::memcpy(ai->plate_model_geo_codes, "DE", 3); }, 0xAF, {1},
         0, {{0, 1, 'C', 'N'}}, {}},
        {"plate on with model 1", [](ai_info_t* ai) { ai->ai_model_id = 1; }, 0xAF, {2}, 0, {{0, 0, 'C', 'N'}}, {}},
        {"plate off", [](ai_info_t* ai) { ai->plate_rec = 1; }, 0xAF, {0}, 0, {{0, 0, 'C', 'N'}}, {}},
        {"plate, unknown mode", [](ai_info_t* ai) { ai->plate_rec = 1; }, 0xAF, {7}, 0, {{1, 0, 'C', 'N'}}, {}},
        {"class query, statistics off", nullptr, 0xD5, {}, 0, {{0, 0}}, {}},
        {"class query, statistics on", [](ai_info_t* ai) { ai->statistics_mode = 1; }, 0xD5, {255}, 0,
         {{1, 0, 3, 0, 0, 0}}, {}},
        {"statistics on", nullptr, 0xD5, {1}, 0, {{1, 0, 3, 0, 0, 0}}, {}},
        {"statistics off", [](ai_info_t* ai) { ai->statistics_mode = 1; }, 0xD5, {0}, 0, {{0, 0}}, {}},
        {"class mask", nullptr, 0xD5, {2, 2, 0, 1}, 0, {{2, 0, 3, 0, 1, 1}}, {}},
        {"class mask longer than the count", nullptr, 0xD5, {2, 1, 0, 0, 0}, 0, {{2, 0, 3, 0, 1, 1}}, {}},
        {"class mask count above the bytes sent", nullptr, 0xD5, {2, 5, 0, 0, 0}, 0, {}, {}},
        {"class mask without mask bytes", nullptr, 0xD5, {2}, 0, {}, {}},
        {"class mask and names", nullptr, 0xD5, {3}, 0, {cat({3, 0, 3, 1, 1, 1}, cat(text("person,car,bus"), {0}))},
         {}},
        {"class command, unknown mode", nullptr, 0xD5, {9}, 0, {}, {}},
        {"class command before init", [](ai_info_t* ai) { ai->init_done = 0; }, 0xD5, {1}, 0, {}, {}},
        {"model management", nullptr, 0xF1, {0, 1, 0, 5, 5}, 1, {}, {}},
        {"model management, short", nullptr, 0xF1, {0}, 1, {}, {}},
        {"pseudo colour of 3 bytes", nullptr, 0xA5, {1, 2, 3}, 0, {}, {{0xA5, 1}}},
        {"pseudo colour refused in picture mode",
         [](ai_info_t* ai) { ai_ready(ai); ai->vdisp_val = 2; ai->ai_model_id = YOLO_IR; ai->pseudo_color = 4; }, 0xA5,
         {1}, 0, {}, {{0xA5, 4}}},
        {"pseudo colour without data", nullptr, 0xA5, {}, 1, {}, {}},
    };
    // Each row gets its own sequence number; the answers are not checked for it.
    uint16_t seq = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the fixture state for this row. gtest has already run SetUp once before the test
        // body.
        SetUp();
        ai_info_t* ai = get_ai_info();
        // Every row starts initialised, and setup runs only after this so it can undo it.
        ai->init_done = 1;
        if (c.setup) c.setup(ai);
        // The request goes to the TCP 37256 client parser with the row's ctrl, so need-ack rows
        // and rows without it differ only here.
        feed_client(frame(c.cmd, c.data, seq++, c.ctrl));
        std::vector<Bytes> answers;
        std::vector<Bytes> reports;
        // Splits the client ring by command: the requested command's frames are answers, others
        // such as 0xAC or 0xA5 are reports.
        for (const Frame& f : take_frames(kClientRing)) {
            EXPECT_EQ(f.ctrl, 2) << "an answer, without need-ack";
            if (f.cmd == c.cmd) {
                answers.push_back(f.data);
            } else {
                reports.push_back(cat({f.cmd}, f.data));
            }
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(reports, c.reports);
        std::vector<Bytes> camera;
        for (const Frame& f : take_frames(kCameraRing)) {
            // Pseudo colour and the AI's state go to the camera with
            // need-ack; a target report without.
            EXPECT_EQ(f.need_ack(), f.cmd != 0xAB) << int(f.cmd);
            // Nothing the module sends to the camera is an ack; it only starts requests there.
            EXPECT_FALSE(f.is_ack());
            camera.push_back(cat({f.cmd}, f.data));
        }
        EXPECT_EQ(camera, c.camera);
        // The stored switch and apt_ai_is_open must agree after every row, whether the row turned
        // the AI on, off or left it.
        EXPECT_EQ(ai->ai_switch.load() != 0, apt_ai_is_open() == 1);
        // Leaves the AI off after the last row, before TearDown runs.
        ai->ai_switch = 0;
    }
}

// What a request leaves behind in the AI state.
TEST_F(AiCommands, SelectionsAreRecordedForThePostProcessing) {
    // A running AI that still holds a target id, a valid plate result and one colour vote, so the
    // checks below can see the selection clear all three.
    ai_info_t* ai = get_ai_info();
    ai->init_done = 1;
    ai_ready(ai);
    ai->target_id = 5;
    ai->plate_result.valid = 1;
    pp_plate_color_map_add(2);
    // Bytes 1 to 4 are p0 as two little-endian u16s: {10, 0} is x 10 and {20, 0} is y 20.
    feed_client(frame(0xAA, {1, 10, 0, 20, 0}));  // 5 bytes: the point p0
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_DETECT_LOCK);
    EXPECT_EQ(ai->select_pending.load(), 0);
    EXPECT_EQ(ai->select_info.track_flag.load(), 1);
    EXPECT_EQ(ai->select_info.p0_x.load(), 10);
    EXPECT_EQ(ai->select_info.p0_y.load(), 20);
    // A new selection forgets the old target: -1 means no target id.
    EXPECT_EQ(ai->target_id.load(), -1);
    EXPECT_EQ(ai->plate_result.valid, 0);
    int32_t colour = -1;
    EXPECT_EQ(pp_plate_color_map_get(&colour), -1);  // the votes start again

    // A cancel ends it and is recorded with its own p0 (0, 0); a selection
    // at that p0 is moved by (1, 1).
    feed_client(frame(0xAA, {0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ai->select_info.track_flag.load(), 0);
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
    // A box whose p0 is (0, 0) and whose p2 is {50, 0}, {60, 0} = (50, 60). It is recorded as
    // waiting, with p0 at (1, 1).
    feed_client(frame(0xAA, {1, 0, 0, 0, 0, 50, 0, 60, 0}));
    EXPECT_EQ(ai->select_pending.load(), 1);
    EXPECT_EQ(ai->select_info.p0_x.load(), 1);
    EXPECT_EQ(ai->select_info.p0_y.load(), 1);
    EXPECT_EQ(ai->select_info.p2_x.load(), 50);
    EXPECT_EQ(ai->select_info.p2_y.load(), 60);
    // The point, ended by the cancel before the engine tried it, gets its
    // final answer (0) first; then the cancel's; the box answers later.
    const auto answers = take_frames(kClientRing);
    // The box's answer comes later, so only two frames are there: the point's final 0 and the
    // cancel's 1.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].cmd, 0xAA);
    EXPECT_EQ(answers[0].data, Bytes{0});
    EXPECT_EQ(answers[1].cmd, 0xAA);
    EXPECT_EQ(answers[1].data, Bytes{1});
}

// A KCF track is asked to stop and waited for; one that does not stop within
// the time-out is left to stop on its own.
TEST_F(AiCommands, CancelWaitsForKcfToStop) {
    // A KCF track is running; nothing in the test stops it, so the wait below must end by its
    // time-out.
    ai_info_t* ai = get_ai_info();
    ai->init_done = 1;
    ai_ready(ai);
    ai->select_info.track_flag = 1;
    ai->track_state = AI_TRACK_KCF;
    ai->stop_track_request = 0;
    // 20 is the wait passed to the cancel. It still returns 1 when the track has not stopped in
    // that time.
    EXPECT_EQ(apt_cancel_ai_target(20), 1);
    EXPECT_EQ(ai->stop_track_request.load(), 1);
    // The state stays KCF, because the track was only asked to stop, while the selection flag is
    // cleared at once and the threshold is left at 0.6.
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_KCF);
    EXPECT_EQ(ai->select_info.track_flag.load(), 0);
    EXPECT_FLOAT_EQ(ai->ai_threshold.load(), 0.6f);
}

// Every accepted threshold comes back exactly, in thousandths.
TEST_F(AiCommands, ThresholdSweepRoundTrips) {
    // Every value from 100 to 950 inclusive, sent little-endian with need-ack and its own value as
    // the sequence number.
    for (uint16_t v = 100; v <= 950; ++v) {
        feed_client(frame(0xAD, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}, v, 1));
        const auto a = take_frames(kClientRing);
        ASSERT_EQ(a.size(), 1u);
        // ASSERT stops at the first value that does not come back, so one bad value does not flood
        // the log.
        ASSERT_EQ(a[0].data, (Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)})) << v;
    }
}

// The class mask takes at most the model's 100 classes, whatever the count.
TEST_F(AiCommands, LongClassMaskFillsTheHundredClasses) {
    ai_info_t* ai = get_ai_info();
    ai->init_done = 1;
    // Mode 2 with a count of 200, then 200 mask bytes: the first 100 are 1, the rest 9.
    Bytes req = {2, 200};
    for (int i = 0; i < 200; ++i) req.push_back(static_cast<uint8_t>(i < 100 ? 1 : 9));
    feed_client(frame(0xD5, req));
    // All AI_MAX_LABELS entries hold 1, so none of the 9s past the hundredth byte was written.
    for (int i = 0; i < AI_MAX_LABELS; ++i) EXPECT_EQ(ai->model_info[0].class_mask[i].load(), 1) << i;
    const auto a = take_frames(kClientRing);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].data, (Bytes{2, 0, 3, 1, 1, 1}));
}

// The small links' AI rows answer with the small command on the link that
// asked; only the switch's own reports reach the camera and the TCP 37256
// client.
TEST_F(AiCommands, SmallLinkRequestsAndAnswers) {
    // The small commands 0x03 to 0x09 stand for the TCP 37256 rows 0xA2, 0xA3, 0xAC and 0xAA, plus
    // the report switch. "Above 1920 x 1080" here is 1920 x 1200: only the height is over, and
    // that is still refused with {0, 6}.
    const Case cases[] = {
        {"switch query, on", ai_ready, 0x03, {}, 1, {{1}}, {}},
        {"switch query without need-ack", ai_ready, 0x03, {}, 0, {}, {}},
        {"switch on", nullptr, 0x04, {1}, 1, {{1, 0}}, {{0xA3, 1}}},
        {"switch on without need-ack", nullptr, 0x04, {1}, 0, {}, {{0xA3, 1}}},
        {"switch on above 1920 x 1080", [](ai_info_t* ai) { ai->stream_width = 1920; ai->stream_height = 1200; },
         0x04, {1}, 1, {{0, 6}}, {{0xA3, 0}}},
        {"switch off", ai_ready, 0x04, {0}, 1, {{0, 0}}, kOffCamera, kOffClient},
        {"switch without data", nullptr, 0x04, {}, 0, {{0}}, {}},
        {"switch before init", [](ai_info_t* ai) { ai->init_done = 0; }, 0x04, {1}, 1, {{0, 0}}, {}},
        {"tracking state", [](ai_info_t* ai) { ai->track_state = AI_TRACK_KCF; }, 0x05, {}, 0, {{2}}, {}},
        {"selection of 4 bytes", ai_ready, 0x06, {1, 10, 0, 20}, 0, {{4}}, {}},
        {"selection with the AI off", nullptr, 0x06, {1, 10, 0, 20, 0}, 0, {{2}}, {}},
        {"point selection answers later", ai_ready, 0x06, {1, 10, 0, 20, 0, 0, 0, 0, 0}, 0, {}, {}},
        {"report switch query, AI off", nullptr, 0x08, {}, 0, {{2}}, {}},
        {"report switch query, KCF", [](ai_info_t* ai) { ai_ready(ai); ai->track_state = AI_TRACK_KCF; }, 0x08, {}, 0,
         {{3}}, {}},
        {"report switch query, locked",
         [](ai_info_t* ai) { ai_ready(ai); ai->track_state = AI_TRACK_DETECT_LOCK; }, 0x08, {}, 0, {{0}}, {}},
        {"report switch on", nullptr, 0x09, {1}, 0, {{1}}, {}},
        {"report switch off", nullptr, 0x09, {0}, 1, {{0}}, {}},
        {"report switch, value 2", nullptr, 0x09, {2}, 1, {}, {}},
        {"report switch without data", nullptr, 0x09, {}, 1, {}, {}},
    };
    // The same table runs on the UDP link and on the TCP 37260 link; routing must not depend on
    // which one asked.
    for (uint32_t link : {kUdp, kTcp}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (link == kUdp ? " (UDP)" : " (TCP 37260)"));
            // Resets the state for each row on each link, as the TCP 37256 table does.
            SetUp();
            ai_info_t* ai = get_ai_info();
            ai->init_done = 1;
            if (c.setup) c.setup(ai);
            feed_small(link, net_test::small_frame(c.cmd, c.data, 1, c.ctrl));
            std::vector<Bytes> answers;
            // Every answer on the small link carries the requested small command and ctrl 2.
            for (const auto& f : small_answers(link)) {
                EXPECT_EQ(f.cmd, c.cmd);
                EXPECT_EQ(f.ctrl, 2);
                answers.push_back(f.data);
            }
            EXPECT_EQ(answers, c.answers);
            std::vector<Bytes> reports;
            // Anything on the TCP 37256 client ring here comes from switching the AI on or off,
            // not from an answer to the request.
            for (const Frame& f : take_frames(kClientRing)) reports.push_back(cat({f.cmd}, f.data));
            EXPECT_EQ(reports, c.reports);
            std::vector<Bytes> camera;
            for (const Frame& f : take_frames(kCameraRing)) camera.push_back(cat({f.cmd}, f.data));
            EXPECT_EQ(camera, c.camera);
            ai->ai_switch = 0;
        }
    }
}

// The report switch and the owed selection answer are this link's bytes.
TEST_F(AiCommands, SmallLinkBytesBelongToTheRequestingLink) {
    Oculon_server_protocol_mian_info_t* route = get_Oculon_server_protocol_mian_info();
    ai_info_t* ai = get_ai_info();
    ai->init_done = 1;
    // Turning the report switch on from UDP sets only the UDP report flag.
    feed_small(kUdp, net_test::small_frame(0x09, {1}));
    EXPECT_EQ(route->report_udp.load(), 1);
    EXPECT_EQ(route->report_tcp.load(), 0);
    EXPECT_EQ(route->report_uart.load(), 0);
    // A locked track with a running AI; as the table shows, the report switch query then answers
    // 0.
    ai->track_state = AI_TRACK_DETECT_LOCK;
    ai_ready(ai);
    feed_small(kUdp, net_test::small_frame(0x08, {}));
    feed_small(kTcp, net_test::small_frame(0x08, {}));
    // UDP got two answers, one for 0x09 and one for 0x08. TCP got only its own 0x08 answer, so no
    // answer went to the link that did not ask.
    ASSERT_EQ(small_answers(kUdp).size(), 2u);
    EXPECT_EQ(small_answers(kTcp).at(0).data, Bytes{0});

    SetUp();
    ai->init_done = 1;
    ai_ready(ai);
    // A point selection answers later, so the TCP link is marked as owed that answer and the other
    // two are not.
    feed_small(kTcp, net_test::small_frame(0x06, {1, 10, 0, 20, 0}));
    EXPECT_EQ(route->pending_tcp.load(), 1);
    EXPECT_EQ(route->pending_udp.load(), 0);
    EXPECT_EQ(route->pending_uart.load(), 0);

    // From the TCP 37256 client, no small link is owed an answer.
    SetUp();
    ai->init_done = 1;
    ai_ready(ai);
    // The same point selection, this time from the TCP 37256 client, sets none of the small links'
    // pending flags.
    feed_client(frame(0xAA, {1, 30, 0, 40, 0}));
    EXPECT_EQ(route->pending_tcp.load() + route->pending_udp.load() + route->pending_uart.load(), 0);
}

}  // namespace
