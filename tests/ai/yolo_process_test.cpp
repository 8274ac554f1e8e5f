// Detection output decoding: hand-built output tensors through the model
// drivers, the output checks, the sort against the exchange procedure and
// the suppression against OpenCV's.
#include "ai/yolo_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <opencv2/dnn.hpp>
#include <random>
#include <string>
#include <vector>

#include "ai/plate_processes.h"
#include "log/log_started.h"
#include "tests/ai/yolo_reference.h"

namespace {

constexpr int kAnchors = YP_ANCHORS;
constexpr uint32_t kInput = 640;

struct mask_t {
    // One flag per label, handed to the decoders as mask.v; every label starts enabled at 1, and a
    // case clears a label to 0 to keep that class out of the candidates.
    std::atomic<uint8_t> v[AI_MAX_LABELS];
    mask_t() {
        for (auto& m : v) m = 1;
    }
};

// Where a global anchor lies: stride, grid width, first anchor of its level.
struct level_t {
    int stride, grid, first;
};
// Split points of the anchor numbering for a 640 input: 6400 stride-8 cells (80 x 80), then 1600
// stride-16 cells (40 x 40) from 6400, then 400 stride-32 cells (20 x 20) from 8000. For example,
// anchor 6400 + 20 * 40 + 3 = 7203 gives stride 16, grid 40 and first 6400.
level_t level_of(int anchor) {
    if (anchor >= 8000) return {32, 20, 8000};
    if (anchor >= 6400) return {16, 40, 6400};
    return {8, 80, 0};
}

// A box wanted in model-input pixels around an anchor: the distances that
// give it, in cells.
struct dist_t {
    float l, t, r, b;
};
dist_t distances_for(int anchor, float x1, float y1, float x2, float y2) {
    const level_t lv = level_of(anchor);
    const int k = anchor - lv.first;
    const float cx = static_cast<float>(k % lv.grid) + 0.5f;
    const float cy = static_cast<float>(k / lv.grid) + 0.5f;
    const auto s = static_cast<float>(lv.stride);
    return {cx - x1 / s, cy - y1 / s, x2 / s - cx, y2 / s - cy};
}

// The outputs of one model run, owned here.
struct model_t {
    // One float buffer per model output, in the order the driver expects them.
    std::vector<std::vector<float>> f;
    // Left empty, every output is reported as YP_DATA_F32; otherwise it must hold one entry per
    // buffer in f.
    std::vector<yp_data_type_e> types;

    // The views point into f's storage and give sizes in bytes, so the model must outlive them and
    // f must not be resized while they are in use.
    std::vector<yp_output_t> outputs() const {
        std::vector<yp_output_t> out;
        for (size_t i = 0; i < f.size(); ++i) {
            out.push_back({f[i].data(), f[i].size() * sizeof(float), types.empty() ? YP_DATA_F32 : types[i]});
        }
        return out;
    }
};

// YOLOv8 outputs: 0 box distribution, 1 class scores, 2 best class.
struct v8_t : model_t {
    // Layouts that add writes into: output 0 is indexed (side * 16 + bin) * kAnchors + anchor, for
    // four sides of 16 bins. Output 1 is class-major, class * kAnchors + anchor. Output 2 holds
    // one best-class value per anchor.
    explicit v8_t(int classes = 4) {
        f = {std::vector<float>(64 * kAnchors, 0.0f), std::vector<float>(classes * kAnchors, 0.0f),
             std::vector<float>(kAnchors, 0.0f)};
    }
    // A distance d is written as the value d in bin 1 (1 x d).
    v8_t& add(int anchor, float best, float score, dist_t d) {
        // The best class is written as a raw float, so the out-of-range and NaN values of the
        // class index case can be planted.
        f[2][anchor] = best;
        const auto classes = static_cast<float>(f[1].size() / kAnchors);
        // A score is written only under an in-range best class. A NaN best fails both comparisons,
        // so it writes nothing.
        if (best >= 0 && best < classes) f[1][static_cast<size_t>(best) * kAnchors + anchor] = score;
        const float ds[4] = {d.l, d.t, d.r, d.b};
        // Every other bin of the side stays 0, so bin 1 alone carries the distance.
        for (int side = 0; side < 4; ++side) f[0][(side * 16 + 1) * kAnchors + anchor] = ds[side];
        return *this;
    }
    v8_t& box(int anchor, int cls, float score, float x1, float y1, float x2, float y2) {
        return add(anchor, static_cast<float>(cls), score, distances_for(anchor, x1, y1, x2, y2));
    }
};

// YOLOv6 outputs: 0 stride-32 box, 1 stride-16 box, 2 scores, 3 best class,
// 4 stride-8 box.
struct v6_t : model_t {
    explicit v6_t(int classes = 4) {
        // Per side there are 17 bins, and 4 x 17 = 68 values per cell. The box outputs hold 400,
        // 1600 and 6400 cells for strides 32, 16 and 8, and the scores and best class span all
        // anchors.
        f = {std::vector<float>(68 * 400, 0.0f), std::vector<float>(68 * 1600, 0.0f),
             std::vector<float>(classes * kAnchors, 0.0f), std::vector<float>(kAnchors, 0.0f),
             std::vector<float>(68 * 6400, 0.0f)};
    }
    // Distances spread over bins 16 and 1 (16 x 0.25 + 1 x (d - 4)) so that
    // the 17th bin is used.
    v6_t& box(int anchor, int cls, float score, float x1, float y1, float x2, float y2) {
        f[3][anchor] = static_cast<float>(cls);
        f[2][cls * kAnchors + anchor] = score;
        const level_t lv = level_of(anchor);
        // Picks the box output of the anchor's level: index 4 for stride 8, 1 for stride 16 and 0
        // for stride 32.
        std::vector<float>& out = lv.stride == 8 ? f[4] : lv.stride == 16 ? f[1] : f[0];
        const int n = lv.grid * lv.grid;
        // Box outputs are per level, so they are indexed by the cell within the level, not by the
        // global anchor number.
        const int k = anchor - lv.first;
        const dist_t d = distances_for(anchor, x1, y1, x2, y2);
        const float ds[4] = {d.l, d.t, d.r, d.b};
        for (int side = 0; side < 4; ++side) {
            out[(side * 17 + 16) * n + k] = 0.25f;
            // For example, d = 2.5 puts -1.5 in bin 1, and 16 x 0.25 + 1 x -1.5 gives back 2.5.
            out[(side * 17 + 1) * n + k] = ds[side] - 4.0f;
        }
        return *this;
    }
};

// One decoded box in the form the checks compare: corners normalised to the input size, with the
// class kept as a float like ai_detect_box_t's.
struct rec_t {
    float x1, y1, x2, y2, score, cls;
};

struct run_t {
    int status;
    std::vector<rec_t> recs;
};

// The box buffer has at least one element, so its data pointer is real even when max_count is 0.
run_t run_detect(const model_t& m, float threshold, uint32_t max_count, const mask_t& mask) {
    std::vector<ai_detect_box_t> boxes(std::max<uint32_t>(max_count, 1));
    // A sentinel, so that a call which never sets the count cannot pass as a correct count.
    uint32_t count = 12345;
    const auto outs = m.outputs();
    run_t r;
    r.status = yp_onnx_result(outs.data(), outs.size(), kInput, kInput, mask.v, threshold, boxes.data(),
                              max_count, &count);
    EXPECT_LE(count, max_count);
    // Also bounded by max_count, so that a count above it, already flagged by the check before,
    // never reads past the buffer.
    for (uint32_t i = 0; i < count && i < max_count; ++i) {
        const auto& b = boxes[i];
        r.recs.push_back({b.x1, b.y1, b.x2, b.y2, b.score, b.cls});
    }
    return r;
}

// Pixels to the normalised record of a 640 x 640 input.
rec_t rec(float x1, float y1, float x2, float y2, float score, int cls) {
    return {x1 / 640, y1 / 640, x2 / 640, y2 / 640, score, static_cast<float>(cls)};
}

// Two 32 x 32 boxes side by side whose IoU is iou: the second is shifted by
// 32 (1 - iou) / (1 + iou).
float shift_for(float iou) { return 32.0f * (1 - iou) / (1 + iou); }

// status is the expected return value, want the records in their expected output order, and masked
// the label indices cleared in the mask.
struct detect_case {
    std::string name;
    std::function<model_t()> build;
    float threshold;
    uint32_t max_count;
    int status;
    std::vector<rec_t> want;
    std::vector<int> masked = {};
};

// Each case builds its tensors lazily through build, so every run gets fresh buffers.
std::vector<detect_case> detect_cases() {
    std::vector<detect_case> cases;
    // Far-apart anchors of the stride-8 level for boxes that never overlap.
    auto far = [](int i) { return (i / 8) * 80 * 4 + (i % 8) * 8 + 2; };
    // far(i) sits at row 4 * (i / 8) and column 8 * (i % 8) + 2 of the stride-8 grid, so
    // neighbours are at least 32 pixels apart and these boxes never touch. Indices up to 159 stay
    // inside the 80 x 80 grid; the cases use at most 150.
    auto far_box = [&](int i) {  // 16 x 16 box around its anchor's centre
        const int k = far(i);
        const float cx = (static_cast<float>(k % 80) + 0.5f) * 8, cy = (static_cast<float>(k / 80) + 0.5f) * 8;
        return std::vector<float>{cx - 8, cy - 8, cx + 8, cy + 8};
    };

    // With a fourth output added, the count matches neither the three-output YOLOv8 layout nor the
    // five-output YOLOv6 one, so the call returns -1 and writes nothing.
    cases.push_back({"four outputs give nothing",
                     [] {
                         v8_t m;
                         m.box(100, 0, 0.9f, 10, 10, 50, 50);
                         m.f.push_back(std::vector<float>(kAnchors, 0.0f));
                         // The cast copies out only the model_t part, which is all that run_detect
                         // reads.
                         return static_cast<model_t>(m);
                     },
                     0.6f, 100, -1, {}});
    // The threshold is strict: 0.6 against 0.6 is dropped, while 0.61 passes.
    cases.push_back({"score equal to the threshold is dropped",
                     [=] {
                         v8_t m;
                         auto a = far_box(0), b = far_box(1);
                         m.box(far(0), 1, 0.6f, a[0], a[1], a[2], a[3]);
                         m.box(far(1), 1, 0.61f, b[0], b[1], b[2], b[3]);
                         return static_cast<model_t>(m);
                     },
                     0.6f, 100, 0,
                     {rec(far_box(1)[0], far_box(1)[1], far_box(1)[2], far_box(1)[3], 0.61f, 1)}});
    // The suppression bound is 0.45. At 0.44 both boxes of class 0 stay; at 0.46 the weaker one is
    // suppressed; at 0.9 the second box is class 1, and suppression only acts within a class, so
    // both stay.
    for (float iou : {0.44f, 0.46f, 0.9f}) {
        const bool other_class = iou > 0.8f;
        // Two 32-pixel boxes offset by dx overlap by (32 - dx) / (32 + dx); solving for dx gives
        // about 12.44 for 0.44, 11.84 for 0.46 and 1.68 for 0.9.
        const float dx = shift_for(iou);
        // The 0.9 box always comes first, since output is ordered by score.
        std::vector<rec_t> want = {rec(68, 68, 100, 100, 0.9f, 0)};
        if (iou < 0.45f || other_class) want.push_back(rec(68 + dx, 68, 100 + dx, 100, 0.8f, other_class ? 1 : 0));
        cases.push_back({"IoU " + std::to_string(iou) + (other_class ? " across classes" : ""),
                         [=] {
                             v8_t m;
                             // Neighbouring stride-8 anchors in row 10, with centres at x = 84 and
                             // x = 92.
                             m.box(10 * 80 + 10, 0, 0.9f, 68, 68, 100, 100);
                             m.box(10 * 80 + 11, other_class ? 1 : 0, 0.8f, 68 + dx, 68, 100 + dx, 100);
                             return static_cast<model_t>(m);
                         },
                         0.6f, 100, 0, want});
    }
    // result lists the expected output order of box indices. The orders follow the exchange
    // procedure that the sort is held to in YoloSort: in the second case the two 0.5 boxes come
    // out as 1 then 0, so ties do not simply keep input order.
    auto tie_case = [&](const std::string& name, std::vector<float> scores, std::vector<int> result) {
        std::vector<rec_t> want;
        for (int i : result) {
            auto b = far_box(i);
            want.push_back(rec(b[0], b[1], b[2], b[3], scores[i], 2));
        }
        cases.push_back({name,
                         [=] {
                             v8_t m;
                             for (size_t i = 0; i < scores.size(); ++i) {
                                 auto b = far_box(static_cast<int>(i));
                                 m.box(far(static_cast<int>(i)), 2, scores[i], b[0], b[1], b[2], b[3]);
                             }
                             return static_cast<model_t>(m);
                         },
                         0.4f, 100, 0, want});
    };
    tie_case("ties 0.5 0.7 0.7", {0.5f, 0.7f, 0.7f}, {1, 2, 0});
    tie_case("ties 0.5 0.5 0.9", {0.5f, 0.5f, 0.9f}, {2, 1, 0});
    // Class 3 carries the highest score but is masked, so only the class-1 box is written.
    cases.push_back({"masked class never becomes a candidate",
                     [=] {
                         v8_t m;
                         auto a = far_box(0), b = far_box(1);
                         m.box(far(0), 3, 0.99f, a[0], a[1], a[2], a[3]);
                         m.box(far(1), 1, 0.7f, b[0], b[1], b[2], b[3]);
                         return static_cast<model_t>(m);
                     },
                     0.6f, 100, 0,
                     {rec(far_box(1)[0], far_box(1)[1], far_box(1)[2], far_box(1)[3], 0.7f, 1)},
                     {3}});
    {
        // 150 separate boxes with scores 0.61 + i / 1000: the 100 best.
        std::vector<rec_t> want;
        // The 100 best of 150 scores are i = 149 down to 50, in descending order. The score
        // expression matches the builder's exactly, so the exact score comparison holds.
        for (int i = 149; i >= 50; --i) {
            auto b = far_box(i);
            want.push_back(rec(b[0], b[1], b[2], b[3], 0.61f + static_cast<float>(i) / 1000, 0));
        }
        cases.push_back({"150 candidates give 100",
                         [=] {
                             v8_t m;
                             for (int i = 0; i < 150; ++i) {
                                 auto b = far_box(i);
                                 m.box(far(i), 0, 0.61f + static_cast<float>(i) / 1000, b[0], b[1], b[2], b[3]);
                             }
                             return static_cast<model_t>(m);
                         },
                         0.6f, 100, 0, want});
    }
    // Anchor 0 of the stride-8 level is centred at (4, 4) pixels. With all distances 0 every
    // corner is 4 / 640 = 0.00625.
    cases.push_back({"zero-size box at (4, 4)",
                     [] {
                         v8_t m;
                         m.f[2][0] = 0;
                         m.f[1][0] = 0.8f;  // all bins 0: every distance 0
                         return static_cast<model_t>(m);
                     },
                     0.6f, 100, 0, {{0.00625f, 0.00625f, 0.00625f, 0.00625f, 0.8f, 0}}});
    // A maximum of 0 still returns status 0; it just writes no records.
    cases.push_back({"maximum 0 writes nothing",
                     [=] {
                         v8_t m;
                         auto a = far_box(0);
                         m.box(far(0), 0, 0.9f, a[0], a[1], a[2], a[3]);
                         return static_cast<model_t>(m);
                     },
                     0.6f, 0, 0, {}});
    // The best-class values -1, NaN, 4 (equal to the class count), 100, 1e9 and infinity must all
    // be skipped, even though those anchors score 0.95 in every class channel. Only anchor
    // far(10), with best 3.7, gives a record.
    cases.push_back({"class index out of range is skipped",
                     [=] {
                         v8_t m(4);
                         const float bad[] = {-1.0f, std::nanf(""), 4.0f, 100.0f, 1e9f,
                                              std::numeric_limits<float>::infinity()};
                         for (size_t i = 0; i < std::size(bad); ++i) {
                             auto b = far_box(static_cast<int>(i));
                             m.add(far(static_cast<int>(i)), bad[i], 0.0f, distances_for(far(static_cast<int>(i)), b[0], b[1], b[2], b[3]));
                         }
                         // Scores high in every class channel of those anchors.
                         for (int c = 0; c < 4; ++c)
                             for (size_t i = 0; i < std::size(bad); ++i) m.f[1][c * kAnchors + far(static_cast<int>(i))] = 0.95f;
                         auto b = far_box(10);
                         m.add(far(10), 3.7f, 0.9f, distances_for(far(10), b[0], b[1], b[2], b[3]));  // truncates to 3
                         return static_cast<model_t>(m);
                     },
                     0.6f, 100, 0, {rec(far_box(10)[0], far_box(10)[1], far_box(10)[2], far_box(10)[3], 0.9f, 3)}});
    // One box per YOLOv6 level, each decoded from its own per-level output. The expected records
    // are in descending score order.
    cases.push_back({"YOLOv6 levels and 17 bins",
                     [] {
                         v6_t m;
                         m.box(5 * 80 + 7, 0, 0.9f, 40, 30, 80, 70);          // stride 8
                         m.box(6400 + 20 * 40 + 3, 1, 0.8f, 40, 300, 90, 350);  // stride 16
                         m.box(8000 + 15 * 20 + 18, 2, 0.7f, 500, 400, 620, 600);  // stride 32
                         return static_cast<model_t>(m);
                     },
                     0.6f, 100, 0,
                     {rec(40, 30, 80, 70, 0.9f, 0), rec(40, 300, 90, 350, 0.8f, 1), rec(500, 400, 620, 600, 0.7f, 2)}});
    // The last cell of each upper level, with boxes reaching the input's far edge at 640. The 0.9
    // box is listed first despite being built second.
    cases.push_back({"YOLOv8 levels",
                     [] {
                         v8_t m;
                         m.box(6400 + 39 * 40 + 39, 1, 0.8f, 600, 610, 640, 640);  // stride 16, last cell
                         m.box(8000 + 19 * 20 + 19, 0, 0.9f, 300, 200, 640, 640);  // stride 32, last cell
                         return static_cast<model_t>(m);
                     },
                     0.6f, 100, 0, {rec(300, 200, 640, 640, 0.9f, 0), rec(600, 610, 640, 640, 0.8f, 1)}});
    return cases;
}

// Corners are compared to 1e-5; score and class must match exactly, since the cases expect them
// passed through unchanged.
TEST(YoloDecode, HandBuiltTensors) {
    for (const detect_case& c : detect_cases()) {
        SCOPED_TRACE(c.name);
        mask_t mask;
        for (int m : c.masked) mask.v[m] = 0;
        const run_t r = run_detect(c.build(), c.threshold, c.max_count, mask);
        EXPECT_EQ(r.status, c.status);
        // A count mismatch stops the case here, so the record loop never indexes past the shorter
        // list.
        ASSERT_EQ(r.recs.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(r.recs[i].x1, c.want[i].x1, 1e-5);
            EXPECT_NEAR(r.recs[i].y1, c.want[i].y1, 1e-5);
            EXPECT_NEAR(r.recs[i].x2, c.want[i].x2, 1e-5);
            EXPECT_NEAR(r.recs[i].y2, c.want[i].y2, 1e-5);
            EXPECT_EQ(r.recs[i].score, c.want[i].score);
            EXPECT_EQ(r.recs[i].cls, c.want[i].cls);
        }
    }
}

// The same four-output model as the first decode case; beyond refusing, the call prints this
// message to standard output.
TEST(YoloDecode, UnsupportedOutputCountIsLogged) {
    v8_t m;
    m.f.push_back(std::vector<float>(kAnchors, 0.0f));
    testing::internal::CaptureStdout();
    run_detect(m, 0.6f, 100, mask_t{});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("model output nums is not support, please check model!"),
              std::string::npos);
}

// --- Output checks ------------------------------------------------------------

struct size_case {
    std::string name;
    std::function<model_t()> build;
    bool accepted;
};

// Every model carries an explicit type per output, so type checks are exercised too. A YOLOv8 box
// output may be longer than 64 x kAnchors but not shorter. Scores must be whole channels of 1 to
// 100 classes over exactly kAnchors anchors. Each YOLOv6 box output must match its level's size
// exactly.
TEST(YoloDecode, OutputSizeChecks) {
    auto v8 = [](std::function<void(v8_t&)> change) {
        return [=] {
            v8_t m;
            m.types = {YP_DATA_F32, YP_DATA_F32, YP_DATA_F32};
            change(m);
            return static_cast<model_t>(m);
        };
    };
    auto v6 = [](std::function<void(v6_t&)> change) {
        return [=] {
            v6_t m;
            m.types.assign(5, YP_DATA_F32);
            change(m);
            return static_cast<model_t>(m);
        };
    };
    const std::vector<size_case> cases = {
        {"v8 as built", v8([](v8_t&) {}), true},
        {"v8 one class", v8([](v8_t& m) { m.f[1].resize(kAnchors); }), true},
        {"v8 100 classes", v8([](v8_t& m) { m.f[1].resize(100 * kAnchors); }), true},
        {"v8 larger box output", v8([](v8_t& m) { m.f[0].resize(65 * kAnchors); }), true},
        {"v8 box output short", v8([](v8_t& m) { m.f[0].resize(64 * kAnchors - 1); }), false},
        {"v8 best class short", v8([](v8_t& m) { m.f[2].resize(kAnchors - 1); }), false},
        {"v8 no classes", v8([](v8_t& m) { m.f[1].clear(); }), false},
        {"v8 101 classes", v8([](v8_t& m) { m.f[1].resize(101 * kAnchors); }), false},
        {"v8 scores not whole channels", v8([](v8_t& m) { m.f[1].resize(4 * kAnchors + 1); }), false},
        {"v8 other anchor count (320 input)", v8([](v8_t& m) {
             // 2100 anchors is 1600 + 400 + 100, the three levels of a 320 input.
             m.f[0].resize(64 * 2100);
             m.f[1].resize(4 * 2100);
             m.f[2].resize(2100);
         }),
         false},
        {"v8 integer scores", v8([](v8_t& m) { m.types[1] = YP_DATA_I32; }), false},
        {"v8 half-float boxes", v8([](v8_t& m) { m.types[0] = YP_DATA_OTHER; }), false},
        {"v6 as built", v6([](v6_t&) {}), true},
        {"v6 100 classes", v6([](v6_t& m) { m.f[2].resize(100 * kAnchors); }), true},
        {"v6 101 classes", v6([](v6_t& m) { m.f[2].resize(101 * kAnchors); }), false},
        {"v6 out0 short", v6([](v6_t& m) { m.f[0].resize(68 * 400 - 1); }), false},
        {"v6 out0 long", v6([](v6_t& m) { m.f[0].resize(68 * 400 + 1); }), false},
        {"v6 out1 other size", v6([](v6_t& m) { m.f[1].resize(64 * 1600); }), false},
        {"v6 out3 short", v6([](v6_t& m) { m.f[3].resize(kAnchors - 1); }), false},
        {"v6 out4 other size", v6([](v6_t& m) { m.f[4].resize(68 * 1600); }), false},
        {"v6 integer best class", v6([](v6_t& m) { m.types[3] = YP_DATA_I32; }), false},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        model_t m = c.build();
        // One strong candidate so that an accepted model gives a record.
        const bool v6 = m.f.size() == 5;
        std::vector<float>& best = m.f[v6 ? 3 : 2];
        std::vector<float>& scores = m.f[v6 ? 2 : 1];
        // Skipped when a case cleared one of the two outputs, so nothing is written to an empty
        // vector.
        if (!best.empty() && !scores.empty()) {
            best[0] = 0;
            scores[0] = 0.9f;
        }
        const run_t r = run_detect(m, 0.6f, 100, mask_t{});
        // A refused model returns -1 and must also write no record.
        EXPECT_EQ(r.status, c.accepted ? 0 : -1);
        EXPECT_EQ(r.recs.size(), c.accepted ? 1u : 0u);
    }
}

TEST(YoloDecode, NullBufferAndZeroInputSizeAreRefused) {
    v8_t m;
    m.f[1][0] = 0.9f;
    auto outs = m.outputs();
    ai_detect_box_t boxes[4];
    uint32_t count = 7;
    mask_t mask;
    // An input width of 0 is refused, and the count is reset to 0 rather than left at the 7 preset
    // above.
    EXPECT_EQ(yp_onnx_result(outs.data(), outs.size(), 0, 640, mask.v, 0.6f, boxes, 4, &count), -1);
    EXPECT_EQ(count, 0u);
    outs[0].data = nullptr;
    count = 7;
    EXPECT_EQ(yp_onnx_result(outs.data(), outs.size(), 640, 640, mask.v, 0.6f, boxes, 4, &count), -1);
    EXPECT_EQ(count, 0u);
}

// --- Plate detection and recognition ----------------------------------------

struct plate_model_t {
    // Each record is cx, cy, w, h and objectness, then eight landmark values at 5 to 12, then two
    // class probabilities at 13 and 14. add fills the landmarks with q + i so a written box can be
    // traced to its record.
    std::vector<float> out = std::vector<float>(YP_PLATE_RECORDS * YP_PLATE_RECORD_LEN, 0.0f);
    void add(int q, float cx, float cy, float w, float h, float obj, float p0, float p1) {
        float* r = &out[static_cast<size_t>(q) * YP_PLATE_RECORD_LEN];
        r[0] = cx, r[1] = cy, r[2] = w, r[3] = h, r[4] = obj;
        for (int i = 0; i < 8; ++i) r[5 + i] = static_cast<float>(q + i);
        r[13] = p0, r[14] = p1;
    }
};

// Each class's score is objectness times that class's probability, and both classes of one record
// can pass. Record 9's objectness equals the 0.2 threshold, and that record yields no box. Record
// 25199 keeps only 0.5 x 0.45 = 0.225.
TEST(PlateDecode, BothClassesOfOneRecordStayAndTheLastRecordSetsTheLayer) {
    plate_model_t m;
    m.add(5, 320, 300, 100, 30, 0.9f, 0.5f, 0.4f);     // 0.45 and 0.36: two candidates
    m.add(9, 100, 100, 50, 20, 0.2f, 1.0f, 1.0f);       // objectness equal to the threshold
    m.add(25199, 600, 600, 20, 10, 0.5f, 0.1f, 0.45f);  // 0.05 dropped, 0.225 kept
    // Output sizes are in bytes: four per float.
    yp_output_t out{m.out.data(), m.out.size() * 4, YP_DATA_F32};
    ai_detect_box_t boxes[4]{};
    uint32_t count = 0;
    char text[PP_TEXT_LEN]{};
    int32_t info[PP_INFO_LEN]{};
    ASSERT_EQ(yp_onnx_plate_detect_result(&out, 1, boxes, 4, &count, text, info, 0.2f), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_FLOAT_EQ(boxes[0].score, 0.9f * 0.5f);
    EXPECT_EQ(boxes[0].cls, 0.0f);
    EXPECT_FLOAT_EQ(boxes[1].score, 0.9f * 0.4f);
    EXPECT_EQ(boxes[1].cls, 1.0f);
    EXPECT_FLOAT_EQ(boxes[2].score, 0.5f * 0.45f);
    // Pixels of the model input, not normalised, with the corners.
    EXPECT_EQ(boxes[0].x1, 270.0f);
    EXPECT_EQ(boxes[0].y1, 285.0f);
    EXPECT_EQ(boxes[0].x2, 370.0f);
    EXPECT_EQ(boxes[0].y2, 315.0f);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(boxes[2].landmarks[i], static_cast<float>(25199 + i));
    // The last record written (class-1 probability larger) decides: double.
    EXPECT_STREQ(text + PP_LAYER_OFFSET, "双");
    EXPECT_EQ(info[PP_INFO_LAYER], 1);

    // With maximum 1 only the best plate is written, and its layer stands.
    count = 0;
    ASSERT_EQ(yp_onnx_plate_detect_result(&out, 1, boxes, 1, &count, text, info, 0.2f), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_FLOAT_EQ(boxes[0].score, 0.45f);
    EXPECT_STREQ(text + PP_LAYER_OFFSET, "单");
    EXPECT_EQ(info[PP_INFO_LAYER], 0);

    // A short output is refused.
    out.size -= 4;
    count = 9;
    EXPECT_EQ(yp_onnx_plate_detect_result(&out, 1, boxes, 1, &count, text, info, 0.2f), -1);
    EXPECT_EQ(count, 0u);
}

TEST(PlateDecode, RecognitionOutputs) {
    // Character indices as int32s, padded with zeros to YP_PLATE_CHARS.
    std::vector<int32_t> chars(YP_PLATE_CHARS, 0);
    const int32_t read[] = {3, 3, 0, 3, 55, 55};
    std::copy(std::begin(read), std::end(read), chars.begin());
    int32_t colour = 2;
    char text[PP_TEXT_LEN]{};
    int32_t info[PP_INFO_LEN]{};

    // Two outputs are colour then characters, both int32. The expected text shows adjacent repeats
    // collapsing to one character (3, 3 and 55, 55), while 0 adds nothing yet keeps the two runs
    // of 3 apart.
    yp_output_t two[2] = {{&colour, 4, YP_DATA_I32}, {chars.data(), chars.size() * 4, YP_DATA_I32}};
    ASSERT_EQ(yp_onnx_plate_recognize_result(two, 2, text, info), 0);
    EXPECT_STREQ(text, "津津D");
    EXPECT_STREQ(text + PP_COLOR_OFFSET, "绿");
    EXPECT_EQ(info[PP_INFO_COLOR], 2);

    // One output: colour blue, characters through the loaded key list,
    // which holds nothing until a package is read.
    ASSERT_EQ(yp_onnx_plate_recognize_result(&two[1], 1, text, info), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(info[0], 0);
    EXPECT_STREQ(text + PP_COLOR_OFFSET, "蓝");

    // Short or mistyped outputs are refused.
    yp_output_t short_chars[2] = {two[0], {chars.data(), 21 * 4, YP_DATA_I32}};
    EXPECT_EQ(yp_onnx_plate_recognize_result(short_chars, 2, text, info), -1);
    // A colour output of zero bytes.
    yp_output_t no_colour[2] = {{&colour, 0, YP_DATA_I32}, two[1]};
    EXPECT_EQ(yp_onnx_plate_recognize_result(no_colour, 2, text, info), -1);
    yp_output_t floats[1] = {{chars.data(), chars.size() * 4, YP_DATA_F32}};
    EXPECT_EQ(yp_onnx_plate_recognize_result(floats, 1, text, info), -1);
    // Three outputs is not an accepted count.
    EXPECT_EQ(yp_onnx_plate_recognize_result(two, 3, text, info), -1);
}

// --- Sort against the exchange procedure ------------------------------------

struct item_t {
    float score;
    int id;
};

// Appends each node through a pointer to the previous link, so the list keeps input order. The
// item's id goes into cls, so every node can be traced through the sort. The nodes are allocated
// with new, and yp_release_result frees them.
yolo_result_t* make_list(const std::vector<item_t>& items) {
    yolo_result_t* head = nullptr;
    yolo_result_t** link = &head;
    for (const item_t& it : items) {
        auto* node = new yolo_result_t{};
        node->score = it.score;
        node->cls = it.id;
        *link = node;
        link = &node->next;
    }
    return head;
}

std::vector<item_t> list_items(const yolo_result_t* head) {
    std::vector<item_t> out;
    for (auto* n = head; n != nullptr; n = n->next) out.push_back({n->score, n->cls});
    return out;
}

// Ids are compared position by position, so the sort must reproduce the exchange procedure's whole
// order, ties included, not merely a descending one. Release must also leave the head pointer
// null.
void expect_same_as_exchange(const std::vector<item_t>& input) {
    std::vector<item_t> want = input;
    yolo_reference::exchange_sort(want, [](const item_t& i) { return i.score; });
    yolo_result_t* head = make_list(input);
    yp_yolo_result_sort(&head);
    const std::vector<item_t> got = list_items(head);
    yp_release_result(&head);
    EXPECT_EQ(head, nullptr);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].id, want[i].id) << "at " << i << " of " << want.size();
    }
}

TEST(YoloSort, SameAsExchangeProcedure) {
    // A fixed seed keeps the random inputs the same on every run.
    std::mt19937 rng(19);
    // Fixed shapes: empty, one, all equal, ascending, descending, the two
    // tie examples, signed zeros, scores that do not compare.
    expect_same_as_exchange({});
    expect_same_as_exchange({{0.5f, 0}});
    std::vector<item_t> equal, up, down;
    for (int i = 0; i < 50; ++i) {
        equal.push_back({0.7f, i});
        up.push_back({static_cast<float>(i % 10), i});
        down.push_back({static_cast<float>(50 - i / 3), i});
    }
    expect_same_as_exchange(equal);
    expect_same_as_exchange(up);
    expect_same_as_exchange(down);
    expect_same_as_exchange({{0.5f, 0}, {0.7f, 1}, {0.7f, 2}});
    expect_same_as_exchange({{0.5f, 0}, {0.5f, 1}, {0.9f, 2}});
    // Signed zeros compare equal, so their order is purely a tie order. NaN compares false with
    // everything, so the sort must place it exactly where the exchange procedure does.
    expect_same_as_exchange({{0.0f, 0}, {-0.0f, 1}, {0.0f, 2}, {1.0f, 3}, {-0.0f, 4}});
    expect_same_as_exchange({{std::nanf(""), 0}, {0.5f, 1}, {0.7f, 2}, {std::nanf(""), 3}, {0.5f, 4}, {0.9f, 5}});
    // Random lengths with few distinct values (many ties), and with
    // distinct values.
    for (int round = 0; round < 3000; ++round) {
        // The first 2500 rounds use up to 40 items, the last 500 up to 400. Every third round
        // draws only 1 to 3 score levels, which gives long runs of ties.
        const int n = std::uniform_int_distribution<int>(0, round < 2500 ? 40 : 400)(rng);
        const int levels = std::uniform_int_distribution<int>(1, round % 3 == 0 ? 3 : 30)(rng);
        std::uniform_int_distribution<int> level(0, levels - 1);
        std::vector<item_t> items;
        // level / 64 is exact in float, so equal levels give bit-equal scores.
        for (int i = 0; i < n; ++i) items.push_back({0.5f + static_cast<float>(level(rng)) / 64, i});
        expect_same_as_exchange(items);
        // Stops at the first mismatch instead of repeating it over thousands of rounds.
        if (HasFatalFailure()) return;
    }
    std::uniform_real_distribution<float> any(0.0f, 1.0f);
    for (int round = 0; round < 50; ++round) {
        std::vector<item_t> items;
        for (int i = 0; i < 1000; ++i) items.push_back({any(rng), i});
        expect_same_as_exchange(items);
    }
}

// --- Suppression against OpenCV -------------------------------------------

float iou(const cv::Rect2d& a, const cv::Rect2d& b) {
    // cv::Rect2d's & gives the intersection, which has area 0 when the boxes are apart.
    const double inter = (a & b).area();
    return static_cast<float>(inter / (a.area() + b.area() - inter));
}

// The candidates are sorted and suppressed here, then compared with OpenCV's NMSBoxes run on one
// class at a time at the same 0.45 bound. Scores are all distinct, so the list of kept scores
// identifies the kept boxes.
TEST(YoloNms, SameAsOpenCvPerClass) {
    std::mt19937 rng(45);
    std::uniform_real_distribution<float> pos(0.0f, 200.0f), size(4.0f, 60.0f);
    for (int round = 0; round < 40; ++round) {
        const int classes = 1 + round % 4;
        std::vector<yolo_result_t> cands;
        std::vector<cv::Rect2d> rects;
        // Distinct scores; no zero-area boxes; no same-class pair with an
        // IoU within 1e-4 of 0.45 (float and double may round apart there).
        std::vector<float> scores(300);
        // 0.3 + i x 0.002 gives 300 distinct scores, and the shuffle separates score from
        // position.
        for (size_t i = 0; i < scores.size(); ++i) scores[i] = 0.3f + static_cast<float>(i) * 0.002f;
        std::shuffle(scores.begin(), scores.end(), rng);
        for (float s : scores) {
            yolo_result_t c{};
            c.x1 = pos(rng), c.y1 = pos(rng);
            c.x2 = c.x1 + size(rng), c.y2 = c.y1 + size(rng);
            c.cls = std::uniform_int_distribution<int>(0, classes - 1)(rng);
            c.score = s;
            const cv::Rect2d r(c.x1, c.y1, c.x2 - c.x1, c.y2 - c.y1);
            bool near = false;
            for (size_t j = 0; j < cands.size() && !near; ++j) {
                // Drops a candidate if its IoU with an earlier one of its class lies within 1e-4
                // of 0.45.
                near = cands[j].cls == c.cls && std::fabs(iou(rects[j], r) - 0.45f) < 1e-4f;
            }
            if (near) continue;
            cands.push_back(c);
            rects.push_back(r);
        }
        // OpenCV, one class at a time.
        std::vector<float> want;
        for (int cls = 0; cls < classes; ++cls) {
            std::vector<cv::Rect2d> r;
            std::vector<float> s;
            for (size_t i = 0; i < cands.size(); ++i) {
                if (cands[i].cls != cls) continue;
                r.push_back(rects[i]);
                s.push_back(cands[i].score);
            }
            std::vector<int> kept;
            // A score threshold of 0 lets every candidate in, since all scores are at least 0.3.
            cv::dnn::NMSBoxes(r, s, 0.0f, 0.45f, kept);
            for (int k : kept) want.push_back(s[static_cast<size_t>(k)]);
        }
        // Descending, to match the order of the sorted and suppressed list.
        std::sort(want.begin(), want.end(), std::greater<>());

        yolo_result_t* head = nullptr;
        yolo_result_t** link = &head;
        for (const auto& c : cands) {
            *link = new yolo_result_t(c);
            link = &(*link)->next;
        }
        yp_yolo_result_sort(&head);
        yp_yolo_nms(&head, YP_NMS_IOU);
        std::vector<float> got;
        for (auto* n = head; n != nullptr; n = n->next) got.push_back(n->score);
        yp_release_result(&head);
        // At least one box must have been suppressed, or the comparison would prove nothing.
        ASSERT_LT(want.size(), cands.size()) << "boxes too sparse to test anything";
        EXPECT_EQ(got, want) << "round " << round;
    }
}

TEST(YoloNms, SameAsListProcedureOnDegenerateBoxes) {
    // Zero-area, inverted, repeated and non-finite boxes, few classes, ties.
    std::mt19937 rng(7);
    // kind below 4, one draw in ten, picks a NaN, infinite or negative-zero coordinate. Other
    // coordinates are multiples of 2.5 up to 100. Scores are k / 16, exact and heavily tied.
    std::uniform_int_distribution<int> coord(0, 40), kind(0, 39), score(0, 15);
    const float odd[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), -0.0f};
    for (int round = 0; round < 300; ++round) {
        // Up to 300 boxes in up to 3 classes: small and large classes both.
        std::vector<yolo_result_t> cands(std::uniform_int_distribution<size_t>(0, 300)(rng));
        // Up to round % 3 + 1 classes.
        std::uniform_int_distribution<int> cls(0, round % 3);
        for (auto& c : cands) {
            float v[4];
            for (float& x : v) {
                const int k = kind(rng);
                x = k < 4 ? odd[k] : static_cast<float>(coord(rng)) * 2.5f;  // many equal edges
            }
            c = yolo_result_t{};
            c.x1 = v[0], c.y1 = v[1], c.x2 = v[2], c.y2 = v[3];
            c.cls = cls(rng);
            c.score = static_cast<float>(score(rng)) / 16;
        }
        auto build = [&] {
            yolo_result_t* head = nullptr;
            yolo_result_t** link = &head;
            for (const auto& c : cands) {
                *link = new yolo_result_t(c);
                link = &(*link)->next;
            }
            return head;
        };
        // Mostly the drivers' threshold; also 0 and one below 0, where
        // boxes that do not overlap suppress each other.
        const float threshold = round % 5 == 3 ? 0.0f : round % 5 == 4 ? -0.25f : YP_NMS_IOU;
        yolo_result_t* want = build();
        yolo_reference::exchange_sort_list(want);
        yolo_reference::nms_list(want, threshold);
        yolo_result_t* got = build();
        yp_yolo_result_sort(&got);
        yp_yolo_nms(&got, threshold);
        // Compares every byte before next, so NaN, infinity and negative zero must match bit for
        // bit, along with score and class.
        auto same = [](const yolo_result_t* a, const yolo_result_t* b) {
            return std::memcmp(a, b, offsetof(yolo_result_t, next)) == 0;
        };
        const yolo_result_t *w = want, *g = got;
        for (; w != nullptr && g != nullptr; w = w->next, g = g->next) {
            ASSERT_TRUE(same(w, g)) << "round " << round;
        }
        // Both lists must also end together: neither may keep an extra node.
        EXPECT_TRUE(w == nullptr && g == nullptr) << "round " << round;
        yp_release_result(&want);
        yp_release_result(&got);
    }
}

TEST(YoloNms, ZeroAreaBoxesStayAndNeverSuppress) {
    // OpenCV suppresses a repeated zero-area box; here 0 / 0 never passes.
    yolo_result_t* head = make_list({{0.9f, 0}, {0.8f, 0}});
    yp_yolo_nms(&head, YP_NMS_IOU);
    EXPECT_EQ(list_items(head).size(), 2u);
    yp_release_result(&head);
}

// --- YOLOv5 / v7 ---------------------------------------------------------------

TEST(YoloDecode, Yolov5SigmoidsAnchorsAndClamp) {
    constexpr int classes = 2;
    std::vector<std::vector<float>> f;
    // Three levels with grids 20, 40 and 80. Each holds 3 anchors x (5 + classes) channels x
    // cells, and is filled with logit -20 so no other cell gets near the 0.2 threshold.
    for (int grid : {20, 40, 80}) f.emplace_back(static_cast<size_t>(3 * (5 + classes) * grid * grid), -20.0f);
    // Level grid 40 (stride 16), anchor 1 (62 x 45), row 2, column 3; every
    // logit 0 so sigma = 0.5, class 1 slightly higher.
    const int cells = 40 * 40, cell = 2 * 40 + 3;
    // Within a level, the layout is anchor, then channel, then cell.
    float* base = f[1].data() + 1 * (5 + classes) * cells;
    for (int c = 0; c < 5 + classes; ++c) base[c * cells + cell] = 0.0f;
    // The objectness logit 0 gives 0.5, and the class-1 sigmoid is about 0.525, so the score is
    // about 0.2625 and clears 0.2.
    base[6 * cells + cell] = 0.1f;
    // Level grid 20, anchor 2 (373 x 326) at the last cell: clamped to 640.
    float* big = f[0].data() + 2 * (5 + classes) * 400;
    // Every logit 3 gives sigma about 0.9526 and a score of about 0.907.
    for (int c = 0; c < 5 + classes; ++c) big[c * 400 + 399] = 3.0f;
    std::vector<yp_output_t> outs;
    for (auto& v : f) outs.push_back({v.data(), v.size() * 4, YP_DATA_F32});
    mask_t mask;
    ai_detect_box_t boxes[8];
    uint32_t count = 0;
    ASSERT_EQ(yp_onnx_yolov5_v7_result(outs.data(), 3, 640, 640, mask.v, 0.2f, boxes, 8, &count), 0);
    ASSERT_EQ(count, 2u);
    auto sig = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
    // Highest score first: the big box.
    EXPECT_FLOAT_EQ(boxes[0].score, sig(3.0f) * sig(3.0f));
    // The box runs past the input edge, so its far corners are clamped to exactly 1 in normalised
    // units.
    EXPECT_EQ(boxes[0].x2, 1.0f);
    EXPECT_EQ(boxes[0].y2, 1.0f);
    // The centre is (2 sigma - 0.5 + column or row) x stride, which gives (56, 40). The half sizes
    // are ((2 sigma) squared x anchor - 1) / 2, which gives 30.5 and 22. So the box is 25.5, 18,
    // 86.5, 62 before dividing by 640.
    const float cx = (2 * 0.5f - 0.5f + 3) * 16, cy = (2 * 0.5f - 0.5f + 2) * 16;
    const float hw = (1.0f * 62 - 1) / 2, hh = (1.0f * 45 - 1) / 2;
    EXPECT_FLOAT_EQ(boxes[1].score, sig(0.1f) * 0.5f);
    EXPECT_EQ(boxes[1].cls, 1.0f);
    EXPECT_NEAR(boxes[1].x1, std::max(cx - hw, 0.0f) / 640, 1e-6);
    EXPECT_NEAR(boxes[1].y1, std::max(cy - hh, 0.0f) / 640, 1e-6);
    EXPECT_NEAR(boxes[1].x2, (cx + hw) / 640, 1e-6);
    EXPECT_NEAR(boxes[1].y2, (cy + hh) / 640, 1e-6);
    // Equal class logits: the first class wins.
    EXPECT_EQ(boxes[0].cls, 0.0f);
    // Class 1 masked: the small box goes.
    mask.v[1] = 0;
    ASSERT_EQ(yp_onnx_yolov5_v7_result(outs.data(), 3, 640, 640, mask.v, 0.2f, boxes, 8, &count), 0);
    EXPECT_EQ(count, 1u);
    // A level whose size does not match the class count is refused.
    outs[2].size -= 4;
    EXPECT_EQ(yp_onnx_yolov5_v7_result(outs.data(), 3, 640, 640, mask.v, 0.2f, boxes, 8, &count), -1);
    EXPECT_EQ(count, 0u);
}

TEST(YoloDecode, ListingHasNoLineHeaders) {
    yolo_result_t* head = make_list({{0.5f, 3}});
    head->x1 = 1.5f;
    testing::internal::CaptureStdout();
    // Prints to standard output, which the capture above collects.
    yp_printf_result(head);
    const std::string out = testing::internal::GetCapturedStdout();
    yp_release_result(&head);
    EXPECT_EQ(out.find("[AI"), std::string::npos);
    EXPECT_NE(out.find("---------- result ----------\n"), std::string::npos);
    // A row shows the class, the score with two decimals, then x1 with two decimals.
    EXPECT_NE(out.find(" 3 0.50   1.50"), std::string::npos);
    EXPECT_NE(out.find("--------- end -----------\n"), std::string::npos);
}

}  // namespace
