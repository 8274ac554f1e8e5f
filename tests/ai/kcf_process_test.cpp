// KCF context set-up and tear-down, and the checks of the selected box.
#include "ai/kcf_process.h"

#include <gtest/gtest.h>

#include <string>

#include "ai_log_capture.h"
#include "platform/mpi/mpi_fixture.h"

class KcfProcessTest : public MpiTest {
protected:
    void SetUp() override {
        MpiTest::SetUp();
        start_media();
    }
    kcf_context_t ctx{};
};

TEST_F(KcfProcessTest, InitLaysOutOneBlockAndDeinitFreesIt) {
    ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
    EXPECT_TRUE(ctx.ready);
    td_u32 list_size = 0;
    ASSERT_EQ(ss_mpi_ive_kcf_get_mem_size(1, &list_size), TD_SUCCESS);
    EXPECT_EQ(ctx.mmz_size, list_size + 504960);
    EXPECT_TRUE(logged("ss_mpi_sys_mmz_alloc(" + std::to_string(list_size + 504960) + ")=0"));
    // The parts follow each other in the block.
    EXPECT_EQ(ctx.list_mem.phys_addr, ctx.mmz_phys);
    EXPECT_EQ(ctx.list_mem.size, list_size);
    EXPECT_EQ(ctx.gauss_peak.phys_addr, ctx.mmz_phys + list_size);
    EXPECT_EQ(ctx.gauss_peak.size, 455680U);
    EXPECT_EQ(ctx.cos_win_x.phys_addr, ctx.gauss_peak.phys_addr + 455680);
    EXPECT_EQ(ctx.cos_win_y.phys_addr, ctx.cos_win_x.phys_addr + 832);
    EXPECT_EQ(ctx.proc_ctrl.tmp_buf.phys_addr, ctx.cos_win_y.phys_addr + 832);
    EXPECT_EQ(ctx.proc_ctrl.tmp_buf.size, 47616U);
    EXPECT_EQ(ctx.proc_ctrl.tmp_buf.virt_addr - reinterpret_cast<td_u64>(ctx.mmz_virt),
              ctx.proc_ctrl.tmp_buf.phys_addr - ctx.mmz_phys);
    EXPECT_EQ(ctx.proc_ctrl.csc_mode, 0);
    EXPECT_EQ(ctx.proc_ctrl.interp_factor, 393);
    EXPECT_EQ(ctx.proc_ctrl.lambda, 6);
    EXPECT_EQ(ctx.proc_ctrl.sigma, 819);
    EXPECT_EQ(ctx.proc_ctrl.norm_trunc_alfa, 102);
    EXPECT_EQ(ctx.proc_ctrl.resp_threshold, 32);
    EXPECT_EQ(ctx.padding, 48U);
    EXPECT_EQ(ctx.bbox_ctrl.max_bbox_num, 1U);
    EXPECT_EQ(ctx.bbox_ctrl.resp_threshold, 0);
    EXPECT_EQ(ctx.obj_list.max_obj_num, 1U);
    EXPECT_EQ(ctx.obj_list.free_obj_num, 1U);
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 1U);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 1U);

    // A stop request re-creates the objects.
    ASSERT_EQ(kp_kcf_deinit(&ctx), TD_SUCCESS);
    EXPECT_FALSE(ctx.ready);
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0U);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
    ASSERT_EQ(kp_kcf_init(&ctx), TD_SUCCESS);
    EXPECT_TRUE(ctx.ready);
    ASSERT_EQ(kp_kcf_deinit(&ctx), TD_SUCCESS);
    // Deinit of a context that holds nothing does nothing.
    EXPECT_EQ(kp_kcf_deinit(&ctx), TD_SUCCESS);
    EXPECT_FALSE(ctx.ready);
}

TEST_F(KcfProcessTest, AFailedInitLeavesNothingAndTheContextNotReady) {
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
        EXPECT_EQ(ctx.mmz_phys, 0U);
        EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, 0U);
        EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
        EXPECT_EQ(kp_kcf_deinit(&ctx), TD_SUCCESS);
        ss_mpi_test::clear_faults();
    }
}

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
    kp_bbox_to_kcf_input(3, 5, 101, 99, &ctx);
    EXPECT_EQ(ctx.roi_info.roi.x, 768);
    EXPECT_EQ(ctx.roi_info.roi.y, 1280);
    EXPECT_EQ(ctx.roi_info.roi.width, 100U);
    EXPECT_EQ(ctx.roi_info.roi.height, 98U);
    EXPECT_EQ(ctx.roi_num, 1U);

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
