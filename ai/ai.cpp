#include "ai/ai.h"

namespace {

struct model_default {
    td_bool is_use;
    npu_type_t npu_type;
    uint32_t pixel_format;
};

// Per model_enum value. The paths come from the configuration file.
constexpr model_default kModelDefaults[AI_MODEL_NUM] = {
    {TD_TRUE, SVP_NPU, 28},   // YOLO_NORMAL
    {TD_FALSE, SVP_NPU, 28},  // YOLO_INSULATOR
    {TD_TRUE, SVP_NPU, 28},   // YOLO_IR
    {TD_FALSE, SVP_NPU, 28},  // YOLO_USER
    {TD_TRUE, NPU, 44},       // PLATE_DETECT
    {TD_TRUE, NPU, 44},       // PLATE_REC
};
constexpr uint32_t kDefaultInputSize = 640;

}  // namespace

ai_info_t::ai_info_t() {
    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        ai_model_info_t& m = model_info[i];
        m.model_id = static_cast<model_enum>(i);
        m.is_use = kModelDefaults[i].is_use;
        m.npu_type = kModelDefaults[i].npu_type;
        m.input_width = kDefaultInputSize;
        m.input_height = kDefaultInputSize;
        m.pixel_format = kModelDefaults[i].pixel_format;
    }
}

ai_info_t* get_ai_info(void) {
    // Built on first use, so a static initialiser elsewhere never sees it
    // unconstructed.
    static ai_info_t s_ai_info;
    return &s_ai_info;
}
