// The KCF frame step: a box selection trained or refused, a texture followed
// frame by frame and reported, its loss, and the engine's failures. The
// answers and reports are read back from the links' transmit rings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/img_process.h"
#include "ai/kcf_process.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "platform/mpi/mpi_fixture.h"
#include "media/oculon/link_sdk/link_sdk_tables.h"

using namespace link_sdk_test;
using link_test::StdoutCapture;

namespace {

constexpr td_u32 kW = 640, kH = 360;
constexpr int kTex = 120;  // side of the texture

struct report_t {
    int x, y, width, height, cls, state;
};

class KcfFrameTest : public MpiTest {
protected:
    void SetUp() override {
        MpiTest::SetUp();
        start_media();
        queue_table_init();
        queue_stream_init();
        long_protocol_tcp_client_init();
        long_protocol_tcp_server_init();
        link_sdk_register_tables();
        ai_info_t* ai = get_ai_info();
        ai->select_pending = 0;
        ai->kcf_running = 0;
        ai->kcf_update_count = 0;
        ai->stop_track_request = 0;
        ai->track_state = AI_TRACK_IDLE;
        ai->select_info.track_flag = 0;
        ai->vdisp_val = 0;

        ASSERT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, kW * kH * 3 / 2), TD_SUCCESS);
        std::memset(virt, 128, kW * kH * 3 / 2);
        ot_video_frame& vf = frame.video_frame;
        vf.width = kW;
        vf.height = kH;
        vf.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        vf.stride[0] = vf.stride[1] = kW;
        vf.phys_addr[0] = phys;
        vf.phys_addr[1] = phys + kW * kH;
        vf.virt_addr[0] = virt;
        vf.virt_addr[1] = static_cast<td_u8*>(virt) + kW * kH;
        ASSERT_EQ(ip_create_image(&bgr, OT_SVP_IMG_TYPE_U8C3_PACKAGE, kW, kH), 0);

        std::mt19937 gen(11);
        texture.resize(kTex * kTex);
        for (int y = 0; y < kTex; y += 4) {
            for (int x = 0; x < kTex; x += 4) {
                auto v = static_cast<td_u8>(gen());
                for (int r = 0; r < 4; ++r) std::memset(&texture[(y + r) * kTex + x], v, 4);
            }
        }
    }
    void TearDown() override {
        kp_kcf_deinit(&ctx);
        ip_release_image(&bgr);
        ss_mpi_sys_mmz_free(phys, virt);
        EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0U);
        MpiTest::TearDown();
    }

    td_u8* luma() { return static_cast<td_u8*>(virt); }
    // A grey frame, with the texture at (x, y) when x is not negative.
    void paint(int x, int y) {
        std::memset(luma(), 128, kW * kH);
        if (x < 0) return;
        for (int r = 0; r < kTex; ++r) std::memcpy(luma() + (y + r) * kW + x, &texture[r * kTex], kTex);
    }
    // The BGR copy made from the luma (grey), then one KCF frame.
    void step() {
        auto* p = reinterpret_cast<td_u8*>(static_cast<uintptr_t>(bgr.virt_addr[0]));
        for (td_u32 y = 0; y < kH; ++y) {
            for (td_u32 x = 0; x < kW; ++x) {
                std::memset(p + (y * bgr.stride[0] + x) * 3, luma()[y * kW + x], 3);
            }
        }
        kp_kcf_frame_step(&ctx, &frame, &bgr);
    }
    // Pixels of the BGR copy in the target's colour.
    int outline_pixels() {
        const auto* p = reinterpret_cast<const td_u8*>(static_cast<uintptr_t>(bgr.virt_addr[0]));
        int n = 0;
        for (td_u32 y = 0; y < kH; ++y) {
            for (td_u32 x = 0; x < kW; ++x) {
                const td_u8* px = p + (y * bgr.stride[0] + x) * 3;
                n += px[0] == 196 && px[1] == 129 && px[2] == 35;
            }
        }
        return n;
    }
    static void select(td_u16 x1, td_u16 y1, td_u16 x2, td_u16 y2) {
        ai_info_t* ai = get_ai_info();
        ai->select_info.p0_x = x1;
        ai->select_info.p0_y = y1;
        ai->select_info.p2_x = x2;
        ai->select_info.p2_y = y2;
        ai->select_info.track_flag = 1;
        ai->select_pending = 1;
    }
    // A box on the texture at (200, 100), trained and tracked: answered 1
    // and reported once.
    void track_box_at_200_100() {
        ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
        paint(200, 100);
        select(200, 100, 320, 220);
        step();
        step();
        ASSERT_EQ(client(), (std::vector<std::pair<int, int>>{{0xAA, 1}}));
        ASSERT_EQ(reports().size(), 1U);
    }
    // The target reports sent to the camera since the last call.
    static std::vector<report_t> reports() {
        std::vector<report_t> out;
        for (const Frame& f : take_frames(kCameraRing)) {
            EXPECT_EQ(f.cmd, 0xAB);
            EXPECT_EQ(f.data.size(), 10U);
            if (f.data.size() != 10) continue;
            auto u16 = [&](int i) { return f.data[i] | f.data[i + 1] << 8; };
            out.push_back({u16(0), u16(2), u16(4), u16(6), f.data[8], f.data[9]});
        }
        return out;
    }
    // What the TCP 37256 client was sent since the last call: {cmd, byte}.
    static std::vector<std::pair<int, int>> client() {
        std::vector<std::pair<int, int>> out;
        for (const Frame& f : take_frames(kClientRing)) out.emplace_back(f.cmd, f.data.empty() ? -1 : f.data[0]);
        return out;
    }
    static bool called(const std::string& call) { return !log(call).empty(); }

    kcf_context_t ctx{};
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    ot_video_frame_info frame{};
    ot_svp_img bgr{};
    std::vector<td_u8> texture;
};

using Answers = std::vector<std::pair<int, int>>;

// Every refusal: answer 4, no selection, tracking state idle, no report.
TEST_F(KcfFrameTest, RefusedSelections) {
    struct {
        const char* what;
        bool init;
        bool textured;
        td_u16 x1, y1, x2, y2;
        const char* fault;
        bool trained;  // the engine was asked to train
        const char* message;
    } cases[] = {
        {"plain wall", true, false, 200, 100, 320, 220, nullptr, false, "img roi: X[200]Y[100]W[120]H[120]"},
        {"box beyond the frame", true, true, 700, 100, 800, 220, nullptr, false, "is outside the frame"},
        {"KCF not ready", false, true, 200, 100, 320, 220, nullptr, false, ""},
        {"complexity measure fails", true, true, 200, 100, 320, 220, "ss_mpi_ive_threshold", false,
         "kp_get_roi_complexity is error("},
        {"training fails", true, true, 200, 100, 320, 220, "ss_mpi_ive_kcf_get_train_obj", true,
         "ss_mpi_ive_kcf_get_train_obj is error: 0xA01D800D"},
        {"first pass fails", true, true, 200, 100, 320, 220, "ss_mpi_ive_kcf_proc", true,
         "Err(0xa01d800d),ss_mpi_ive_kcf_proc failed!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.init) {
            ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
        }
        paint(c.textured ? 200 : -1, 100);
        select(c.x1, c.y1, c.x2, c.y2);
        ss_mpi_test::clear_call_log();
        if (c.fault != nullptr) fail(c.fault, OT_ERR_IVE_NOT_PERM);
        StdoutCapture out;
        step();
        EXPECT_NE(out.text().find(c.message), std::string::npos) << out.text();
        EXPECT_EQ(client(), (Answers{{0xAA, 4}}));
        EXPECT_TRUE(reports().empty());
        ai_info_t* ai = get_ai_info();
        EXPECT_EQ(ai->select_info.track_flag.load(), 0);
        EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
        EXPECT_EQ(ai->select_pending.load(), 0);
        EXPECT_EQ(ai->kcf_running.load(), 0);
        EXPECT_EQ(called("ss_mpi_ive_kcf_get_train_obj"), c.trained);
        if (!c.init) {
            EXPECT_TRUE(log("ss_mpi_ive").empty());
        }
        // Nothing follows on the next frame.
        step();
        EXPECT_TRUE(client().empty());
        EXPECT_TRUE(reports().empty());
        ss_mpi_test::clear_faults();
        kp_kcf_deinit(&ctx);
    }
}

TEST_F(KcfFrameTest, FollowsAMovingTextureAndReportsItsLoss) {
    ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
    ai_info_t* ai = get_ai_info();
    int x = 200, y = 100;
    paint(x, y);
    select(200, 100, 320, 220);
    step();
    // Trained and answered; the training frame is not reported.
    EXPECT_EQ(client(), (Answers{{0xAA, 1}}));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_KCF);
    EXPECT_EQ(ai->kcf_running.load(), 1);
    EXPECT_EQ(ai->kcf_update_count.load(), 0);
    EXPECT_EQ(ai->kcf_box.x, 200);
    EXPECT_EQ(ai->kcf_box.width, 120);

    for (int i = 1; i <= 12; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        x += 4;
        y += 2;
        paint(x, y);
        step();
        const auto r = reports();
        ASSERT_EQ(r.size(), 1U);
        // Centre of the texture in the 1280 x 720 reference frame.
        EXPECT_NEAR(r[0].x, (x + kTex / 2) * 1280 / static_cast<int>(kW), 8);
        EXPECT_NEAR(r[0].y, (y + kTex / 2) * 720 / static_cast<int>(kH), 8);
        EXPECT_EQ(r[0].width, 1280);
        EXPECT_EQ(r[0].height, 720);
        EXPECT_EQ(r[0].cls, 255);
        EXPECT_EQ(r[0].state, AI_DETECT_KCF);
        EXPECT_GT(outline_pixels(), 100);
        EXPECT_TRUE(client().empty());
        EXPECT_EQ(ai->kcf_update_count.load(), i);
    }

    // A failed read reports nothing, and tracking goes on.
    x += 4;
    paint(x, y);
    fail("ss_mpi_ive_kcf_get_obj_bbox", OT_ERR_IVE_NOT_PERM);
    step();
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(outline_pixels(), 0);
    EXPECT_EQ(ai->kcf_running.load(), 1);
    // So does a failed wait.
    fail("ss_mpi_ive_query", OT_ERR_IVE_NOT_PERM);
    step();
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(ai->kcf_running.load(), 1);
    step();
    ASSERT_EQ(reports().size(), 1U);

    // The texture vanishes: lost within two frames.
    paint(-1, 0);
    std::vector<report_t> r;
    for (int i = 0; i < 2 && ai->kcf_running.load() != 0; ++i) {
        step();
        r = reports();
        ASSERT_EQ(r.size(), 1U);
    }
    EXPECT_EQ(r[0].state, AI_DETECT_LOST);
    EXPECT_EQ(r[0].x + r[0].y + r[0].width + r[0].height, 0);
    EXPECT_EQ(client(), (Answers{{0xAC, 1}}));
    EXPECT_EQ(ai->kcf_running.load(), 0);
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
    EXPECT_EQ(ai->select_info.track_flag.load(), 0);
    step();
    EXPECT_TRUE(reports().empty());
}

TEST_F(KcfFrameTest, PictureModePullsTheCentreTowardsTheMiddle) {
    ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
    get_ai_info()->vdisp_val = 2;
    paint(40, 20);
    select(40, 20, 160, 140);
    step();
    step();
    const auto r = reports();
    ASSERT_EQ(r.size(), 1U);
    // Centre (100, 80) of 640 x 360: (200, 160) in the reference frame,
    // pulled to ((200 - 640) x 0.385 + 640, (160 - 360) x 0.515 + 360).
    EXPECT_NEAR(r[0].x, 470, 4);
    EXPECT_NEAR(r[0].y, 257, 4);
}

TEST_F(KcfFrameTest, ARefusedBoxWhileTrackingReportsTheRunningTrackerOnceMore) {
    ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
    paint(200, 100);
    select(200, 100, 320, 220);
    step();
    step();
    ASSERT_EQ(reports().size(), 1U);
    client();
    select(0, 0, 0, 0);  // a plain corner
    step();
    EXPECT_EQ(client(), (Answers{{0xAA, 4}}));
    const auto r = reports();
    ASSERT_EQ(r.size(), 1U);
    EXPECT_EQ(r[0].state, AI_DETECT_KCF);
    EXPECT_EQ(get_ai_info()->track_state.load(), AI_TRACK_IDLE);
}

// A new box while a target is followed replaces it: the one object of the
// list is given back, the new box trained and followed.
TEST_F(KcfFrameTest, ANewBoxWhileTrackingReplacesTheTarget) {
    ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
    ai_info_t* ai = get_ai_info();
    paint(60, 60);
    select(60, 60, 180, 180);
    step();
    step();
    ASSERT_EQ(reports().size(), 1U);
    ASSERT_EQ(client(), (Answers{{0xAA, 1}}));
    ASSERT_EQ(ctx.obj_list.free_obj_num, 0U);

    // The texture moves to the other side; the new box is selected there
    // while the old object is still in the list.
    paint(440, 200);
    select(440, 200, 560, 320);
    step();
    EXPECT_EQ(client(), (Answers{{0xAA, 1}}));
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_KCF);
    EXPECT_EQ(ai->kcf_running.load(), 1);
    EXPECT_EQ(ai->kcf_update_count.load(), 0);
    EXPECT_EQ(ai->kcf_box.x, 440);
    EXPECT_TRUE(reports().empty());  // the training frame
    step();
    const auto r = reports();
    ASSERT_EQ(r.size(), 1U);
    EXPECT_NEAR(r[0].x, (440 + kTex / 2) * 1280 / static_cast<int>(kW), 8);
    EXPECT_NEAR(r[0].y, (200 + kTex / 2) * 720 / static_cast<int>(kH), 8);
    EXPECT_EQ(r[0].state, AI_DETECT_KCF);

    // When the objects cannot be made again the box is refused and nothing
    // is followed any more.
    select(440, 200, 560, 320);
    fail("ss_mpi_ive_kcf_create_obj_list", OT_ERR_IVE_NO_MEM);
    step();
    EXPECT_EQ(client(), (Answers{{0xAA, 4}}));
    EXPECT_FALSE(ctx.ready);
    EXPECT_EQ(ai->kcf_running.load(), 0);
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
    step();
    EXPECT_TRUE(reports().empty());
}

TEST_F(KcfFrameTest, AStopRequestRecreatesTheEngineObjects) {
    ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
    paint(200, 100);
    select(200, 100, 320, 220);
    step();
    client();
    ai_info_t* ai = get_ai_info();
    ai->stop_track_request = 1;
    ai->select_pending = 1;
    ss_mpi_test::clear_call_log();
    step();
    EXPECT_EQ(ai->stop_track_request.load(), 0);
    // A selection pending at a stop came after the cancel that asked for it
    // (a cancel ends the selection it replaces): it is left for a later frame.
    EXPECT_EQ(ai->select_pending.load(), 1);
    EXPECT_EQ(ai->kcf_running.load(), 0);
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
    EXPECT_TRUE(ctx.ready);
    EXPECT_TRUE(called("ss_mpi_ive_kcf_destroy_obj_list"));
    EXPECT_TRUE(called("ss_mpi_ive_kcf_create_obj_list"));
    EXPECT_FALSE(called("ss_mpi_ive_kcf_proc"));
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(client().empty());
    EXPECT_EQ(ctx.obj_list.free_obj_num, 1U);

    // A failed re-creation leaves the context not ready: the next box is
    // refused without an engine call.
    ai->stop_track_request = 1;
    fail("ss_mpi_ive_kcf_create_obj_list", OT_ERR_IVE_NO_MEM);
    {
        StdoutCapture out;
        step();
        EXPECT_NE(out.text().find("kp_kcf_init is error:0xA01D8010"), std::string::npos) << out.text();
    }
    EXPECT_FALSE(ctx.ready);
    select(200, 100, 320, 220);
    ss_mpi_test::clear_call_log();
    step();
    EXPECT_EQ(client(), (Answers{{0xAA, 4}}));
    EXPECT_TRUE(log("ss_mpi_ive").empty());
}

// A cancel whose wait ran out leaves KCF running with the stop request set;
// a box selected right after it waits behind the stop and is then trained
// and answered once, not dropped by the stop.
TEST_F(KcfFrameTest, ABoxSelectedAfterATimedOutCancelIsTrainedAfterTheStop) {
    ASSERT_NO_FATAL_FAILURE(track_box_at_200_100());
    ai_info_t* ai = get_ai_info();

    // What the cancel leaves, then the new box.
    ai->stop_track_request = 1;
    ai->select_info.track_flag = 0;
    paint(400, 180);
    select(400, 180, 520, 300);
    step();
    EXPECT_TRUE(client().empty());
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
    // The next frame (taken idle, its selection still pending) trains it.
    step();
    EXPECT_EQ(client(), (Answers{{0xAA, 1}}));
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_KCF);
    EXPECT_EQ(ai->kcf_box.x, 400);
    step();
    const auto r = reports();
    ASSERT_EQ(r.size(), 1U);
    EXPECT_EQ(r[0].state, AI_DETECT_KCF);
    EXPECT_NEAR(r[0].x, (400 + kTex / 2) * 1280 / static_cast<int>(kW), 8);
    EXPECT_TRUE(client().empty());
}

// The same for a point: selected right after a cancel whose wait ran out,
// it has set the detection lock, and the stop taken up by a frame taken
// while KCF ran leaves that lock for the frames taken from then on.
TEST_F(KcfFrameTest, APointSelectedAfterATimedOutCancelKeepsItsDetectionLock) {
    ASSERT_NO_FATAL_FAILURE(track_box_at_200_100());
    ai_info_t* ai = get_ai_info();

    // What the cancel leaves, then the point's selection.
    ai->stop_track_request = 1;
    ai->select_info.track_flag = 1;
    ai->track_state = AI_TRACK_DETECT_LOCK;
    ss_mpi_test::clear_call_log();
    step();
    EXPECT_EQ(ai->stop_track_request.load(), 0);
    EXPECT_EQ(ai->kcf_running.load(), 0);
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_DETECT_LOCK);
    EXPECT_EQ(ai->select_info.track_flag.load(), 1);
    EXPECT_TRUE(called("ss_mpi_ive_kcf_create_obj_list"));
    EXPECT_FALSE(called("ss_mpi_ive_kcf_proc"));
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(client().empty());

    // Without a later selection the stop ends KCF as before.
    select(200, 100, 320, 220);
    step();
    ASSERT_EQ(client(), (Answers{{0xAA, 1}}));
    ai->stop_track_request = 1;
    step();
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
    EXPECT_EQ(ai->kcf_running.load(), 0);
}

}  // namespace
