// KCF context set-up and tear-down, and the checks of the selected box.
#include "ai/kcf_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/img_process.h"
#include "ai_log_capture.h"
#include "platform/mpi/mpi_fixture.h"

class KcfProcessTest : public MpiTest {
protected:
    void SetUp() override {
        MpiTest::SetUp();
        start_media();
    }
    // Value-initialised, so every field starts at zero; the tests read ready, mmz_phys and the
    // part addresses straight from it after init or deinit.
    kcf_context_t ctx{};
};

TEST_F(KcfProcessTest, InitLaysOutOneBlockAndDeinitFreesIt) {
    ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
    EXPECT_TRUE(ctx.ready);
    td_u32 list_size = 0;
    ASSERT_EQ(ss_mpi_ive_kcf_get_mem_size(1, &list_size), TD_SUCCESS);
    // The block holds the object list plus 504960 fixed bytes, which is 455680 (gauss peak) + 832
    // + 832 (two cosine windows) + 47616 (temporary buffer).
    EXPECT_EQ(ctx.mmz_size, list_size + 504960);
    EXPECT_TRUE(logged("ss_mpi_sys_mmz_alloc(" + std::to_string(list_size + 504960) + ")=0"));
    // The parts follow each other in the block.
    EXPECT_EQ(ctx.list_mem.phys_addr, ctx.mmz_phys);
    EXPECT_EQ(ctx.list_mem.size, list_size);
    // The gauss peak starts where the list's list_size bytes end.
    EXPECT_EQ(ctx.gauss_peak.phys_addr, ctx.mmz_phys + list_size);
    EXPECT_EQ(ctx.gauss_peak.size, 455680U);
    EXPECT_EQ(ctx.cos_win_x.phys_addr, ctx.gauss_peak.phys_addr + 455680);
    // Each cosine window takes 832 bytes, so cos_win_y sits 832 after cos_win_x.
    EXPECT_EQ(ctx.cos_win_y.phys_addr, ctx.cos_win_x.phys_addr + 832);
    EXPECT_EQ(ctx.proc_ctrl.tmp_buf.phys_addr, ctx.cos_win_y.phys_addr + 832);
    EXPECT_EQ(ctx.proc_ctrl.tmp_buf.size, 47616U);
    // The virtual offset of the temporary buffer equals its physical offset, so both addresses
    // describe the same layout of the one block.
    EXPECT_EQ(ctx.proc_ctrl.tmp_buf.virt_addr - reinterpret_cast<td_u64>(ctx.mmz_virt),
              ctx.proc_ctrl.tmp_buf.phys_addr - ctx.mmz_phys);
    // These control values are the ones init must store; the resize tests below check that
    // interp_factor is back at 393 after every pass.
    EXPECT_EQ(ctx.proc_ctrl.csc_mode, 0);
    EXPECT_EQ(ctx.proc_ctrl.interp_factor, 393);
    EXPECT_EQ(ctx.proc_ctrl.lambda, 6);
    EXPECT_EQ(ctx.proc_ctrl.sigma, 819);
    EXPECT_EQ(ctx.proc_ctrl.norm_trunc_alfa, 102);
    EXPECT_EQ(ctx.proc_ctrl.resp_threshold, 32);
    // The box checks further down set padding to 48 by hand to match this value.
    EXPECT_EQ(ctx.padding, 48U);
    EXPECT_EQ(ctx.bbox_ctrl.max_bbox_num, 1U);
    EXPECT_EQ(ctx.bbox_ctrl.resp_threshold, 0);
    EXPECT_EQ(ctx.obj_list.max_obj_num, 1U);
    EXPECT_EQ(ctx.obj_list.free_obj_num, 1U);
    // Exactly one MMZ block and one module object are held while the context is ready.
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 1U);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 1U);

    // A stop request re-creates the objects.
    ASSERT_EQ(kp_kcf_deinit(&ctx), TD_SUCCESS);
    EXPECT_FALSE(ctx.ready);
    // Deinit gives back both the block and the object, leaving both counters at zero.
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0U);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
    // A context can go through init again after deinit.
    ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
    EXPECT_TRUE(ctx.ready);
    ASSERT_EQ(kp_kcf_deinit(&ctx), TD_SUCCESS);
    // Deinit of a context that holds nothing does nothing.
    EXPECT_EQ(kp_kcf_deinit(&ctx), TD_SUCCESS);
    // A second deinit also leaves ready false and returns success.
    EXPECT_FALSE(ctx.ready);
}

TEST_F(KcfProcessTest, AFailedInitLeavesNothingAndTheContextNotReady) {
    // The expected messages print this code in hexadecimal as 0xa01d8010.
    const td_s32 kFail = OT_ERR_IVE_NO_MEM;
    struct {
        const char* call;
        const char* message;
    } cases[] = {
        {"ss_mpi_ive_kcf_get_mem_size", "Error(0xa01d8010),ss_mpi_ive_kcf_get_mem_size failed!"},
        {"ss_mpi_sys_mmz_alloc", "Mmz Alloc fail,Error(0xa01d8010)"},
        {"ss_mpi_ive_kcf_create_obj_list", "Error(0xa01d8010),ss_mpi_ive_kcf_create_obj_list failed!"},
        {"ss_mpi_ive_kcf_create_gauss_peak", "Error(0xa01d8010),ss_mpi_ive_kcf_create_gauss_peak failed!"},
        {"ss_mpi_ive_kcf_create_cos_win", "Error(0xa01d8010),ss_mpi_ive_kcf_create_cos_win failed!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // A context that was ready before (the re-init after a stop request).
        ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
        ASSERT_EQ(kp_kcf_deinit(&ctx), TD_SUCCESS);
        fail(c.call, kFail);
        ai_test::LogCapture log;
        log.start();
        EXPECT_EQ(kp_kcf_init(&ctx), kFail);
        const std::string out = log.stop();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_FALSE(ctx.ready);
        // The block address is cleared as well as ready, so the context records no block.
        EXPECT_EQ(ctx.mmz_phys, 0U);
        EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0U);
        EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
        // Deinit after a failed init still succeeds.
        EXPECT_EQ(kp_kcf_deinit(&ctx), TD_SUCCESS);
        // Faults are cleared so the next case's preparatory init succeeds.
        ss_mpi_test::clear_faults();
    }
}

// Cases on a 1280 x 720 frame. Case 2: a 50 x 50 box at x 1250 is widened to 100 around its centre
// 1275 (1225..1325), then moved left to end at 1280 (1180..1280); y centred on 325 gives 275..375.
// A box already 100 wide at x 1250 is only cut to 30, not moved. Cut to 20, a box is raised to 28.
TEST(KcfCheckBboxTest, BoxesAreFittedToTheFrame) {
    struct {
        const char* what;
        td_u16 x1, y1, x2, y2;
        int result;
        td_u16 want_x1, want_y1, want_x2, want_y2;
    } cases[] = {
        {"20x20 at (5,5): widened, edges at 1", 5, 5, 25, 25, 0, 1, 1, 101, 101},
        {"50x50 at 1250: widened, moved inside", 1250, 300, 1300, 350, 0, 1180, 275, 1280, 375},
        {"100x100 at 1250: width cut to 30", 1250, 300, 1350, 400, 0, 1250, 300, 1280, 400},
        {"800x200: padded width above 1024", 100, 100, 900, 300, 0, 100, 100, 782, 300},
        {"odd sizes become even", 10, 10, 111, 121, 0, 10, 10, 110, 120},
        {"60 high at the bottom edge", 10, 700, 110, 760, 0, 10, 620, 110, 720},
        {"narrow box past the edge: widened inside", 1300, 300, 1350, 350, 0, 1180, 275, 1280, 375},
        {"cut to 20, raised to 28, moved inside", 1260, 300, 1360, 400, 0, 1252, 300, 1280, 400},
        {"x1 at the edge", 1280, 300, 1380, 400, -1, 1280, 300, 1380, 400},
        {"x1 beyond the edge", 1300, 300, 1400, 400, -1, 1300, 300, 1400, 400},
        {"y1 beyond the edge", 300, 800, 400, 900, -1, 300, 800, 400, 900},
    };
    // check_bbox needs no MMZ or init here: a zeroed context with only padding set is enough,
    // hence a plain TEST.
    kcf_context_t ctx{};
    ctx.padding = 48;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        td_u16 x1 = c.x1, y1 = c.y1, x2 = c.x2, y2 = c.y2;
        EXPECT_EQ(kp_check_bbox(&x1, &y1, &x2, &y2, 1280, 720, KP_MIN_BBOX_SIZE, &ctx), c.result);
        EXPECT_EQ(x1, c.want_x1);
        EXPECT_EQ(y1, c.want_y1);
        EXPECT_EQ(x2, c.want_x2);
        EXPECT_EQ(y2, c.want_y2);
    }
}

TEST(KcfCheckBboxTest, RegionsForTheEngine) {
    kcf_context_t ctx{};
    ctx.padding = 48;
    // Coordinates go in as Q8 fixed point: x 3 becomes 3 * 256 = 768 and y 5 becomes 1280. Odd
    // sizes drop to even: 101 to 100 and 99 to 98.
    kp_bbox_to_kcf_input(3, 5, 101, 99, &ctx);
    EXPECT_EQ(ctx.roi_info.roi.x, 768);
    EXPECT_EQ(ctx.roi_info.roi.y, 1280);
    EXPECT_EQ(ctx.roi_info.roi.width, 100U);
    EXPECT_EQ(ctx.roi_info.roi.height, 98U);
    EXPECT_EQ(ctx.roi_num, 1U);

    // When either coordinate is below one pixel (under 256 in Q8), both are set to 512. Width 800
    // is cut to 682, and height 20 is raised to 28.
    struct {
        ot_ive_rect_s24q8 in, want;
    } cases[] = {
        {{100, 3000, 50, 60}, {512, 512, 50, 60}},           // x below one pixel
        {{3000, 255, 50, 60}, {512, 512, 50, 60}},           // y below one pixel
        {{3000, 4000, 800, 20}, {3000, 4000, 682, 28}},      // padded sizes held
        {{256, 256, 682, 27}, {256, 256, 682, 27}},          // 1023 and 40: kept
    };
    for (const auto& c : cases) {
        ot_ive_rect_s24q8 r = c.in;
        kp_bbox_limit(&ctx, &r);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.width, c.want.width);
        EXPECT_EQ(r.height, c.want.height);
    }
}

namespace {

// A 320 x 240 semi-planar frame in MMZ with a random 64 x 64 texture at
// (100, 100) on a grey background.
struct textured_frame {
    static constexpr td_u32 kW = 320, kH = 240;
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    ot_svp_img img{};
    textured_frame() {
        // A YUV 4:2:0 semi-planar frame needs 1.5 bytes per pixel: 320 * 240 * 3 / 2 = 115200
        // bytes.
        EXPECT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, kW * kH * 3 / 2), TD_SUCCESS);
        auto* p = static_cast<td_u8*>(virt);
        // Luma and chroma both start at 128, so the background is a flat grey.
        std::memset(p, 128, kW * kH * 3 / 2);
        // The fixed seed gives the same texture on every run.
        std::mt19937 gen(5);
        // Sixteen by sixteen cells of 4 x 4 luma pixels each, filling (100,100)..(163,163). The
        // chroma plane stays grey.
        for (td_u32 y = 100; y < 164; y += 4) {
            for (td_u32 x = 100; x < 164; x += 4) {
                auto v = static_cast<td_u8>(gen());
                for (td_u32 r = 0; r < 4; ++r) std::memset(p + (y + r) * kW + x, v, 4);
            }
        }
        img.type = OT_SVP_IMG_TYPE_YUV420SP;
        img.width = kW;
        img.height = kH;
        img.stride[0] = img.stride[1] = kW;
        img.phys_addr[0] = phys;
        // The chroma plane begins right after kW * kH luma bytes.
        img.phys_addr[1] = phys + kW * kH;
    }
    ~textured_frame() { ss_mpi_sys_mmz_free(phys, virt); }
};

}  // namespace

// Sets up a context already trained on the textured square and run once on the frame, with its box
// in `bbox`. This is the state kp_try_set_bbox_size expects.
class KcfResizeTest : public KcfProcessTest {
protected:
    void SetUp() override {
        KcfProcessTest::SetUp();
        frame = std::make_unique<textured_frame>();  // after the stand-in's reset
        ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
        // The 64 x 64 box at (100,100) covers exactly the textured square.
        kp_bbox_to_kcf_input(100, 100, 64, 64, &ctx);
        ASSERT_EQ(ss_mpi_ive_kcf_get_train_obj(ctx.padding, &ctx.roi_info, ctx.roi_num, &ctx.cos_win_x,
                                               &ctx.cos_win_y, &ctx.gauss_peak, &ctx.obj_list),
                  TD_SUCCESS);
        ot_ive_handle h = 0;
        ASSERT_EQ(ss_mpi_ive_kcf_proc(&h, &frame->img, &ctx.obj_list, &ctx.proc_ctrl, TD_TRUE), TD_SUCCESS);
        td_u32 n = 0;
        ASSERT_EQ(ss_mpi_ive_kcf_get_obj_bbox(&ctx.obj_list, &bbox, &n, &ctx.bbox_ctrl), TD_SUCCESS);
        ASSERT_EQ(n, 1U);
        // Clears the call log so the tests see only the calls made by run.
        ss_mpi_test::clear_call_log();
    }
    void TearDown() override {
        // The context is released first, then the frame's MMZ block, both before the base
        // tear-down runs.
        kp_kcf_deinit(&ctx);
        frame.reset();
        KcfProcessTest::TearDown();
    }
    // Calls kp_try_set_bbox_size with the given margin and keeps what it logged in log_out.
    int run(td_u32 margin) {
        ai_test::LogCapture log;
        log.start();
        int r = kp_try_set_bbox_size(&frame->img, &ctx, &bbox, margin);
        log_out = log.stop();
        return r;
    }
    std::unique_ptr<textured_frame> frame;
    ot_ive_kcf_bbox bbox{};
    std::string log_out;
};

TEST_F(KcfResizeTest, TheWaitGoesOnWhileTheEngineIsBusy) {
    // The first three queries report busy; after that every query succeeds (a count of -1 means no
    // limit).
    fail("ss_mpi_ive_query", OT_ERR_IVE_BUSY, {}, 3);
    fail("ss_mpi_ive_query", TD_SUCCESS, {}, -1);
    ASSERT_EQ(run(20), TD_SUCCESS) << log_out;
    std::vector<std::string> queries = log("ss_mpi_ive_query");
    // Four queries prove the function keeps polling through busy answers instead of giving up.
    ASSERT_EQ(queries.size(), 4U);
    for (int i = 0; i < 3; ++i) EXPECT_NE(queries[i].find("=0xa01d8041"), std::string::npos) << queries[i];
    EXPECT_NE(queries[3].find("=0"), std::string::npos);
    // Grown by 10 on each side, then followed on the same frame.
    EXPECT_EQ(bbox.roi_info.roi.width, 84U);
    EXPECT_EQ(bbox.roi_info.roi.height, 84U);
    EXPECT_EQ(bbox.roi_info.roi.x, 90 * 256);
    EXPECT_EQ(bbox.roi_info.roi.y, 90 * 256);
    EXPECT_EQ(ctx.proc_ctrl.interp_factor, 393);
}

// Each case makes one call fail with OT_ERR_IVE_NOT_PERM. A failed query or proc gives -1, a
// failed get_obj_bbox gives that error code itself, and a failed obj_update is logged but still
// returns success.
TEST_F(KcfResizeTest, FailuresEndThePassAndRestoreTheControl) {
    struct {
        const char* call;
        int result;
        const char* message;
    } cases[] = {
        {"ss_mpi_ive_query", -1, "ive query task failed"},
        {"ss_mpi_ive_kcf_proc", -1, "Err(0xa01d800d),ss_mpi_ive_kcf_proc failed!"},
        {"ss_mpi_ive_kcf_get_obj_bbox", OT_ERR_IVE_NOT_PERM, "ss_mpi_ive_kcf_get_obj_bbox is error:0xA01D800D"},
        {"ss_mpi_ive_kcf_obj_update", TD_SUCCESS, "ss_mpi_ive_kcf_obj_update is error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        ss_mpi_test::clear_faults();
        // Outside the query case, queries are made to succeed without limit so the run reaches the
        // call under test.
        if (std::string(c.call) != "ss_mpi_ive_query") fail("ss_mpi_ive_query", TD_SUCCESS, {}, -1);
        fail(c.call, OT_ERR_IVE_NOT_PERM);
        EXPECT_EQ(run(0), c.result);
        EXPECT_NE(log_out.find(c.message), std::string::npos) << log_out;
        // interp_factor is back at 393 whichever step failed.
        EXPECT_EQ(ctx.proc_ctrl.interp_factor, 393);
    }
}

// Corner 0 is top-left, 1 top-right, 2 bottom-right and 3 bottom-left. In case 2, x 101 * 256 +
// 200 truncates to 101 and drops to 100, width 65 to 64, y 51 to 50 and height 41 to 40, giving
// 100..164 by 50..90.
TEST(KcfCoverTest, ResultBoxToCornerPoints) {
    struct {
        const char* what;
        ot_ive_rect_s24q8 roi;
        ot_point want0, want2;
    } cases[] = {
        {"whole pixels", {100 * 256, 50 * 256, 64, 40}, {100, 50}, {164, 90}},
        {"odd position and size made even", {101 * 256 + 200, 51 * 256, 65, 41}, {100, 50}, {164, 90}},
        {"x negative: both at 0", {-3 * 256, 40 * 256, 20, 30}, {0, 0}, {20, 30}},
        {"y negative: both at 0", {40 * 256, -1 * 256, 20, 30}, {0, 0}, {20, 30}},
        {"above -1 truncates to 0", {-255, 7 * 256, 10, 10}, {0, 6}, {10, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ot_ive_kcf_bbox bbox{};
        bbox.roi_info.roi = c.roi;
        ot_quad_cover cover{};
        kp_bbox_to_vgs_cover(&bbox, &cover);
        EXPECT_EQ(cover.point[0].x, c.want0.x);
        EXPECT_EQ(cover.point[0].y, c.want0.y);
        EXPECT_EQ(cover.point[1].x, c.want2.x);
        EXPECT_EQ(cover.point[1].y, c.want0.y);
        EXPECT_EQ(cover.point[2].x, c.want2.x);
        EXPECT_EQ(cover.point[2].y, c.want2.y);
        EXPECT_EQ(cover.point[3].x, c.want0.x);
        EXPECT_EQ(cover.point[3].y, c.want2.y);
    }
}

namespace {

// A 320 x 240 BGR image (type 10): grey, with a random 4 x 4-cell texture
// in the square of `side` at (100, 60).
struct bgr_image {
    ot_svp_img img{};
    explicit bgr_image(int side) {
        // Packed three-channel pixels, so each row is stride * 3 bytes.
        EXPECT_EQ(ip_create_image(&img, OT_SVP_IMG_TYPE_U8C3_PACKAGE, 320, 240), 0);
        auto* p = reinterpret_cast<td_u8*>(static_cast<uintptr_t>(img.virt_addr[0]));
        std::memset(p, 128, static_cast<size_t>(img.stride[0]) * 3 * img.height);
        std::mt19937 gen(3);
        // With side 0 no cells are drawn, which gives the plain wall. Each memset covers 12 bytes,
        // that is 4 pixels of 3 channels.
        for (int y = 0; y < side; y += 4) {
            for (int x = 0; x < side; x += 4) {
                auto v = static_cast<td_u8>(gen());
                for (int r = 0; r < 4; ++r) {
                    std::memset(p + (60 + y + r) * img.stride[0] * 3 + (100 + x) * 3, v, 12);
                }
            }
        }
    }
    ~bgr_image() { ip_release_image(&img); }
};

}  // namespace

TEST_F(KcfProcessTest, RegionComplexityTellsTextureFromAPlainWall) {
    struct {
        const char* what;
        int texture;
        float low, high;
    } cases[] = {
        {"plain wall", 0, 0.0f, 0.0f},
        {"texture", 100, 0.2f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bgr_image image(c.texture);
        float complexity = -1.0f;
        ai_test::LogCapture log;
        log.start();
        // The 100 x 100 region at (100,60) is exactly the textured square when side is 100.
        ASSERT_EQ(kp_get_roi_complexity(&image.img, ot_point{100, 60}, ot_size{100, 100}, &complexity), TD_SUCCESS);
        const std::string out = log.stop();
        // The plain grey region must measure exactly 0.
        EXPECT_GE(complexity, c.low);
        EXPECT_LE(complexity, c.high);
        EXPECT_NE(out.find("get img roi: X[100]Y[60]W[100]H[100], complexity: "), std::string::npos) << out;
    }
    // Each bgr_image has been destroyed by the end of its loop pass, so no MMZ block may remain.
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0U);
}

TEST_F(KcfProcessTest, RegionComplexityFailuresFreeTheCopy) {
    struct {
        const char* what;
        const char* call;
        ot_point pos;
        const char* message;
    } cases[] = {
        {"no memory for the copy", "ss_mpi_sys_mmz_alloc", {100, 60}, "ip_create_image error(0xFFFFFFFF)"},
        {"copy fails", "ss_mpi_ive_dma", {100, 60}, "ip_bgr_package_get_roi error(0xFFFFFFFF)"},
        {"region past the image", nullptr, {250, 60}, "ip_bgr_package_get_roi error(0xFFFFFFFF)"},
        {"measure fails", "ss_mpi_ive_threshold", {100, 60}, "ip_calculate_image_complexity error("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bgr_image image(100);
        if (c.call != nullptr) fail(c.call, OT_ERR_IVE_NOT_PERM);
        float complexity = 0.5f;
        ai_test::LogCapture log;
        log.start();
        EXPECT_NE(kp_get_roi_complexity(&image.img, c.pos, ot_size{100, 100}, &complexity), TD_SUCCESS);
        const std::string out = log.stop();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The complexity line is logged only on success.
        EXPECT_EQ(out.find("complexity: "), std::string::npos) << out;
        ss_mpi_test::clear_faults();
        // The image is released and zeroed inside the loop, so the leak check sees only blocks
        // that the failing call left behind.
        ip_release_image(&image.img);
        image.img = {};
        EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0U);
    }
}
