// From a generated model through the NPU stand-in to the decoders: the
// colour-key detectors find the coloured rectangles of the scene, the plate
// detector the blue plate, and the wrapper's drivers turn the outputs of the
// last run into boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_process.h"
#include "ai/plate_processes.h"
#include "log/log_started.h"
#include "platform/npu/npu_fixture.h"

namespace {

using namespace npu_fixture;

constexpr td_u64 kFrame640 = 640 * 640 * 3 / 2;

// The rectangles scene_detect() draws, by class (red, green, blue).
struct rect {
    float x1, y1, x2, y2;
};
constexpr rect kDrawn[3] = {{64, 96, 192, 224}, {320, 320, 448, 416}, {480, 64, 608, 160}};

class DecodeChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ss_mpi_test::reset();
        npu_test::reset();
        ASSERT_NO_FATAL_FAILURE(start_media({kFrame640, 640 * 640 * 3}));
        ASSERT_EQ(ap_npu_init(SVP_NPU, nullptr), 0);
        ASSERT_EQ(ap_npu_init(NPU, nullptr), 0);
        for (auto& m : mask_) m = 1;
    }
    void TearDown() override {
        ap_npu_deinit(SVP_NPU, nullptr, 0);
        ap_npu_deinit(NPU, nullptr, 0);
        npu_test::reset();
        ss_mpi_test::reset();
    }

    // Loads `file` into a fresh record of the given back-end.
    std::unique_ptr<ai_model_info_t> load(npu_type_t type, const std::string& file) {
        auto m = std::make_unique<ai_model_info_t>();
        m->model_id = YOLO_NORMAL;
        m->is_use = TD_TRUE;
        m->npu_type = type;
        std::snprintf(m->model_path, sizeof m->model_path, "%s", (model_dir() + file).c_str());
        if (ap_init_models(m.get(), 1) != 0) return nullptr;
        return m;
    }

    // Runs a detector on scene_detect() in a VB-block frame and decodes it.
    std::vector<ai_detect_box_t> detect(ai_model_info_t* m, float threshold) {
        std::vector<ai_detect_box_t> boxes(100);
        uint32_t count = 12345;
        const auto nv21 = to_nv21(scene_detect());
        vb_block frame(kFrame640);
        EXPECT_TRUE(frame.ok());
        if (!frame.ok()) return {};
        std::memcpy(frame.data(), nv21.data(), nv21.size());
        EXPECT_EQ(ap_updata_input_data(m, nullptr, 0, frame.data()), 0);
        EXPECT_EQ(ap_ai_npu_model_execute(m), 0);
        EXPECT_EQ(ap_npu_output_onnx_result(m, boxes.data(), 100, &count, mask_, threshold), 0);
        EXPECT_LE(count, 100u);
        boxes.resize(count);
        return boxes;
    }

    std::atomic<uint8_t> mask_[AI_MAX_LABELS]{};
};

// How far (model input pixels) a box's side may lie from its rectangle's:
// the detector's box is the rectangle's own, after the NV21 round trip.
constexpr float kFit = 2.0f;

// Every box is normalised to the model input and fits the rectangle of its
// own colour; every colour is found once (suppression leaves one box each).
void expect_boxes_on_the_scene(const std::vector<ai_detect_box_t>& boxes, const std::vector<int>& classes) {
    std::vector<int> seen(3, 0);
    for (const auto& b : boxes) {
        ASSERT_GE(b.cls, 0.0f);
        ASSERT_LT(b.cls, 3.0f);
        const int c = static_cast<int>(b.cls);
        ++seen[c];
        const float cx = (b.x1 + b.x2) / 2 * 640, cy = (b.y1 + b.y2) / 2 * 640;
        EXPECT_GE(cx, kDrawn[c].x1) << c;
        EXPECT_LE(cx, kDrawn[c].x2) << c;
        EXPECT_GE(cy, kDrawn[c].y1) << c;
        EXPECT_LE(cy, kDrawn[c].y2) << c;
        EXPECT_NEAR(b.x1 * 640, kDrawn[c].x1, kFit) << c;
        EXPECT_NEAR(b.y1 * 640, kDrawn[c].y1, kFit) << c;
        EXPECT_NEAR(b.x2 * 640, kDrawn[c].x2, kFit) << c;
        EXPECT_NEAR(b.y2 * 640, kDrawn[c].y2, kFit) << c;
        EXPECT_LT(b.x1, b.x2);
        EXPECT_LT(b.y1, b.y2);
        EXPECT_GT(b.score, 0.5f);
    }
    for (int c = 0; c < 3; ++c) {
        const bool wanted = std::find(classes.begin(), classes.end(), c) != classes.end();
        EXPECT_EQ(seen[c], wanted ? 1 : 0) << "class " << c;
    }
}

TEST_F(DecodeChainTest, DetectorsFindTheColouredRectangles) {
    struct row {
        npu_type_t type;
        const char* file;
    };
    const row rows[] = {
        {SVP_NPU, "colour_key_yolov8_svp.om"},
        {SVP_NPU, "colour_key_yolov6_svp.om"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        auto m = load(r.type, r.file);
        ASSERT_NE(m, nullptr);
        std::thread worker([&] {
            ASSERT_EQ(ap_npu_set_device(m.get(), 0), 0);
            expect_boxes_on_the_scene(detect(m.get(), 0.5f), {0, 1, 2});
            // A masked class never comes out.
            mask_[1] = 0;
            expect_boxes_on_the_scene(detect(m.get(), 0.5f), {0, 2});
            mask_[1] = 1;
            EXPECT_EQ(ap_npu_reset_device(m.get(), 0), 0);
        });
        worker.join();
        EXPECT_EQ(ap_deinit_models(m.get(), 1), 0);
    }
}

TEST_F(DecodeChainTest, ARecordNotLoadedDecodesNothing) {
    ai_model_info_t m;
    m.npu_type = SVP_NPU;
    ai_detect_box_t boxes[4];
    uint32_t count = 7;
    EXPECT_EQ(ap_npu_output_onnx_result(&m, boxes, 4, &count, mask_, 0.5f), -1);
    EXPECT_EQ(count, 0u);
    char text[PP_TEXT_LEN] = {};
    int32_t info[PP_INFO_LEN] = {};
    EXPECT_EQ(ap_npu_output_onnx_plate_detect_result(&m, boxes, 1, &count, text, info, 0.2f), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ap_npu_output_onnx_plate_recognize_result(&m, text, info), -1);
}

TEST_F(DecodeChainTest, PlateDetectorFindsTheBluePlate) {
    auto m = load(NPU, "plate_detect_acl.om");
    ASSERT_NE(m, nullptr);
    const bgr_image img = scene_plate();
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    ASSERT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, static_cast<td_u32>(img.px.size())), TD_SUCCESS);
    std::memcpy(virt, img.px.data(), img.px.size());
    ASSERT_EQ(ap_updata_input_data(m.get(), nullptr, 0, virt), 0);
    ASSERT_EQ(ap_ai_npu_model_execute(m.get()), 0);

    ai_detect_box_t box{};
    uint32_t count = 0;
    char text[PP_TEXT_LEN] = {};
    int32_t info[PP_INFO_LEN] = {};
    ASSERT_EQ(ap_npu_output_onnx_plate_detect_result(m.get(), &box, 1, &count, text, info, 0.2f), 0);
    ASSERT_EQ(count, 1u);
    // Model-input pixels, not normalised: centred on the drawn plate
    // (224, 288)-(416, 352).
    const float cx = (box.x1 + box.x2) / 2, cy = (box.y1 + box.y2) / 2;
    EXPECT_GE(cx, 224.0f);
    EXPECT_LE(cx, 416.0f);
    EXPECT_GE(cy, 288.0f);
    EXPECT_LE(cy, 352.0f);
    EXPECT_GT(box.x2 - box.x1, 1.0f);
    EXPECT_GT(box.score, 0.2f);

    EXPECT_EQ(ap_deinit_models(m.get(), 1), 0);
    EXPECT_EQ(ss_mpi_sys_mmz_free(phys, virt), TD_SUCCESS);
}

TEST_F(DecodeChainTest, PlateDriversReadTheNpuBackEndOnly) {
    auto m = load(SVP_NPU, "colour_key_yolov8_svp.om");
    ASSERT_NE(m, nullptr);
    ai_detect_box_t box{};
    uint32_t count = 3;
    char text[PP_TEXT_LEN] = {};
    int32_t info[PP_INFO_LEN] = {};
    EXPECT_EQ(ap_npu_output_onnx_plate_detect_result(m.get(), &box, 1, &count, text, info, 0.2f), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ap_npu_output_onnx_plate_recognize_result(m.get(), text, info), -1);
    EXPECT_EQ(ap_deinit_models(m.get(), 1), 0);
}

// A three-level YOLOv5/v7 head with canned outputs (3 classes): one anchor
// cell holds a confident box of class 1, every other cell an objectness far
// below any threshold. The driver hands the SVP model's outputs, in order,
// to the decoder as levels 20, 40 and 80.
class YoloV5Head {
public:
    static constexpr int kClasses = 3;
    static constexpr int kChannels = 5 + kClasses;
    static constexpr int kGrids[3] = {20, 40, 80};

    YoloV5Head() {
        for (int l = 0; l < 3; ++l) levels_[l].assign(static_cast<size_t>(3 * kChannels * kGrids[l] * kGrids[l]), -20.0f);
    }
    float& at(int level, int anchor, int channel, int row, int col) {
        const int g = kGrids[level];
        return levels_[level][static_cast<size_t>(((anchor * kChannels + channel) * g + row) * g + col)];
    }
    // The model file: an NV21 640 x 640 picture input (with the SVP
    // runtime's batch, task and work inputs) and the three level outputs.
    bool write(const std::string& path) const {
        using npu_fixture::tensor;
        std::ostringstream j;
        j << R"({"backend":"svp","payload":"canned","input_format":262,"inputs":[)"
          << tensor("images", "1,3,640,640", "u8", 640 * 640 * 3 / 2, 640, "nv21") << ','
          << tensor("svp_acl_mbatch_shape_data", "1,1", "i32", 4, 4) << ',' << tensor("task_buf", "1,64", "u8", 64, 64)
          << ',' << tensor("work_buf", "1,32", "u8", 32, 32) << R"(],"outputs":[)";
        std::vector<std::uint8_t> payload;
        for (int l = 0; l < 3; ++l) {
            const int g = kGrids[l];
            const size_t bytes = levels_[l].size() * sizeof(float);
            j << (l == 0 ? "" : ",")
              << tensor("level" + std::to_string(g), "1," + std::to_string(3 * kChannels) + "," + std::to_string(g) +
                                                           "," + std::to_string(g),
                        "f32", bytes, bytes);
            const auto* b = reinterpret_cast<const std::uint8_t*>(levels_[l].data());
            payload.insert(payload.end(), b, b + bytes);
        }
        j << "]}";
        return npu_test::write_container(path, j.str(), payload);
    }

private:
    std::vector<float> levels_[3];
};

TEST_F(DecodeChainTest, YoloV5V7DriverDecodesTheThreeLevels) {
    YoloV5Head head;
    // Level 0 (grid 20, stride 32), anchor 0 (116 x 90), row 5, column 7:
    // box channels 0 give a centre (7.5, 5.5) x 32 = (240, 176) and the
    // anchor's size less one pixel; objectness and class 1 at 5.
    for (int c = 0; c < 4; ++c) head.at(0, 0, c, 5, 7) = 0.0f;
    head.at(0, 0, 4, 5, 7) = 5.0f;
    head.at(0, 0, 5 + 1, 5, 7) = 5.0f;
    const std::string path = "/tmp/decode_chain_yolov5.om";
    ASSERT_TRUE(head.write(path));
    auto m = std::make_unique<ai_model_info_t>();
    m->model_id = YOLO_USER;
    m->is_use = TD_TRUE;
    m->npu_type = SVP_NPU;
    std::snprintf(m->model_path, sizeof m->model_path, "%s", path.c_str());
    ASSERT_EQ(ap_init_models(m.get(), 1), 0);
    ASSERT_EQ(ap_ai_npu_model_execute(m.get()), 0);

    const float sigmoid5 = 1.0f / (1.0f + std::exp(-5.0f));
    std::vector<ai_detect_box_t> boxes(8);
    uint32_t count = 12345;
    ASSERT_EQ(ap_npu_output_onnx_yolov5_v7_result(m.get(), boxes.data(), 8, &count, mask_, 0.5f), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_NEAR(boxes[0].x1 * 640, 240 - 57.5, 1e-3);
    EXPECT_NEAR(boxes[0].y1 * 640, 176 - 44.5, 1e-3);
    EXPECT_NEAR(boxes[0].x2 * 640, 240 + 57.5, 1e-3);
    EXPECT_NEAR(boxes[0].y2 * 640, 176 + 44.5, 1e-3);
    EXPECT_NEAR(boxes[0].score, sigmoid5 * sigmoid5, 1e-5);
    EXPECT_EQ(boxes[0].cls, 1.0f);

    // A masked class never comes out; a threshold above the score leaves none.
    mask_[1] = 0;
    EXPECT_EQ(ap_npu_output_onnx_yolov5_v7_result(m.get(), boxes.data(), 8, &count, mask_, 0.5f), 0);
    EXPECT_EQ(count, 0u);
    mask_[1] = 1;
    EXPECT_EQ(ap_npu_output_onnx_yolov5_v7_result(m.get(), boxes.data(), 8, &count, mask_, 0.99f), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ap_deinit_models(m.get(), 1), 0);

    // A record not loaded has no outputs to decode.
    EXPECT_EQ(ap_npu_output_onnx_yolov5_v7_result(m.get(), boxes.data(), 8, &count, mask_, 0.5f), -1);
    EXPECT_EQ(count, 0u);
    std::remove(path.c_str());
}

}  // namespace
