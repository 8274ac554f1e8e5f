// The AI state record before anything configures it, and the target
// report's wire layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ai/ai.h"

namespace {

// The record as the process starts, whatever ran before in this executable:
// checked in a fresh process of its own.
void check_defaults() {
    ai_info_t* ai = get_ai_info();
    EXPECT_EQ(ai, get_ai_info());
    EXPECT_EQ(ai->ai_run.load(), 0);
    EXPECT_EQ(ai->init_done.load(), 0);
    EXPECT_EQ(ai->ai_switch.load(), 0u);
    EXPECT_FLOAT_EQ(ai->ai_threshold.load(), 0.6f);
    EXPECT_FLOAT_EQ(ai->nms_threshold.load(), 0.3f);
    EXPECT_EQ(ai->ai_input_resize_type.load(), LETTERBOX);
    EXPECT_EQ(ai->load_type.load(), BUILT_IN);
    EXPECT_EQ(ai->target_width.load(), 100);
    EXPECT_EQ(ai->target_height.load(), 100);
    EXPECT_EQ(ai->target_id.load(), -1);
    EXPECT_EQ(ai->target_x.load(), 0);
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
    EXPECT_EQ(ai->tracker_type.load(), bytetrack);
    EXPECT_FLOAT_EQ(ai->track_high_thresh.load(), 0.25f);
    EXPECT_FLOAT_EQ(ai->track_low_thresh.load(), 0.1f);
    EXPECT_FLOAT_EQ(ai->new_track_thresh.load(), 0.25f);
    EXPECT_EQ(ai->track_buffer.load(), 30u);
    EXPECT_FLOAT_EQ(ai->match_thresh.load(), 0.8f);
    EXPECT_EQ(ai->fuse_score.load(), TD_TRUE);
    EXPECT_EQ(ai->debug_en.load(), TD_FALSE);
    EXPECT_EQ(ai->plate_rec.load(), 0);
    EXPECT_EQ(ai->vdisp_val.load(), 0);
    EXPECT_EQ(ai->pseudo_color.load(), 0);
    EXPECT_EQ(ai->stream_width.load(), 0u);
    EXPECT_EQ(ai->stream_height.load(), 0u);
    EXPECT_EQ(ai->ai_model_id.load(), 0);
    EXPECT_EQ(ai->select_info.track_flag.load(), 0);
    EXPECT_EQ(ai->plate_img_queue, nullptr);
    EXPECT_STREQ(ai->ttf_path, "");
    EXPECT_STREQ(ai->plate_model_geo_codes, "");
    const ai_detect_info_t zero{};
    EXPECT_EQ(std::memcmp(&ai->detect_info, &zero, sizeof zero), 0);

    // The model lock is free: one take passes, a second would wait.
    EXPECT_TRUE(ai->model_lock.try_wait());
    EXPECT_FALSE(ai->model_lock.try_wait());
    ai->model_lock.post();
    EXPECT_TRUE(ai->report_lock.try_lock());
    ai->report_lock.unlock();
}

TEST(AiState, DefaultsBeforeConfiguration) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, not a fork of this one
    EXPECT_EXIT(
        {
            check_defaults();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AiState, ModelTableDefaults) {
    struct Want {
        model_enum id;
        td_bool is_use;
        npu_type_t npu;
        uint32_t pixel_format;
    };
    const Want want[AI_MODEL_NUM] = {
        {YOLO_NORMAL, TD_TRUE, SVP_NPU, 28}, {YOLO_INSULATOR, TD_FALSE, SVP_NPU, 28},
        {YOLO_IR, TD_TRUE, SVP_NPU, 28},     {YOLO_USER, TD_FALSE, SVP_NPU, 28},
        {PLATE_DETECT, TD_TRUE, NPU, 44},    {PLATE_REC, TD_TRUE, NPU, 44},
    };
    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        const ai_model_info_t& m = get_ai_info()->model_info[i];
        EXPECT_EQ(m.model_id, want[i].id) << i;
        EXPECT_EQ(m.is_use.load(), want[i].is_use) << i;
        EXPECT_EQ(m.npu_type, want[i].npu) << i;
        EXPECT_EQ(m.input_width.load(), 640u) << i;
        EXPECT_EQ(m.input_height.load(), 640u) << i;
        EXPECT_EQ(m.pixel_format.load(), want[i].pixel_format) << i;
        EXPECT_STREQ(m.model_path, "") << i;
        EXPECT_STREQ(m.label_path, "") << i;
        EXPECT_EQ(m.label_count.load(), 0u) << i;
        EXPECT_EQ(m.npu.loaded.load(), 0) << i;
    }
}

// The enumeration values are fixed: checked when this file compiles.
static_assert(YOLO_NORMAL == 0 && YOLO_INSULATOR == 1 && YOLO_IR == 2 && YOLO_USER == 3);
static_assert(PLATE_DETECT == 4 && PLATE_REC == 5);
static_assert(RESIZE == 0 && LETTERBOX == 1);
static_assert(NPU == 0 && SVP_NPU == 1);
static_assert(ON_LINE == 0 && BUILT_IN == 1 && TF_CAED == 2 && TF_CAED_BI == 3);
static_assert(bytetrack == 0 && botsort == 1);
static_assert(AI_DETECT_LOCATED == 0 && AI_DETECT_IDLE == 3 && AI_DETECT_KCF == 4);

// The target report goes on the wire as it stands.
TEST(AiState, TargetReportIsTenPackedLittleEndianBytes) {
    static_assert(sizeof(ai_detect_info_t) == 10);
    static_assert(offsetof(ai_detect_info_t, x) == 0);
    static_assert(offsetof(ai_detect_info_t, y) == 2);
    static_assert(offsetof(ai_detect_info_t, width) == 4);
    static_assert(offsetof(ai_detect_info_t, height) == 6);
    static_assert(offsetof(ai_detect_info_t, cls) == 8);
    static_assert(offsetof(ai_detect_info_t, state) == 9);
    const ai_detect_info_t r{0x0102, 0x0304, 1280, 720, 255, AI_DETECT_KCF};
    unsigned char bytes[10];
    std::memcpy(bytes, &r, sizeof r);
    const unsigned char want[10] = {0x02, 0x01, 0x04, 0x03, 0x00, 0x05, 0xD0, 0x02, 0xFF, 0x04};
    EXPECT_EQ(std::memcmp(bytes, want, sizeof want), 0);
}

}  // namespace
