// Detection decoding end to end (decode, sort, suppression, records) at
// 1,000 and 8,400 candidates of a detection head at the lowest threshold
// and the 50,400-candidate plate worst case. Each benchmark also times the
// same boxes once through the plain exchange sort and list suppression, and
// once through OpenCV's per-class NMSBoxes, and reports the ratios
// (reference time / our time) as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <opencv2/dnn.hpp>
#include <random>
#include <utility>
#include <vector>

#include "ai/yolo_process.h"
#include "tests/ai/yolo_reference.h"

namespace {

constexpr int kClasses = 80;

struct mask_t {
    std::atomic<uint8_t> v[AI_MAX_LABELS];
    mask_t() {
        for (auto& m : v) m = 1;
    }
};

// A YOLOv8 head whose first `candidates` anchors (spread over the three
// levels) carry a random score in (0, 1) for a random class, with boxes of
// 8 to 120 pixels around their cells; the rest score 0.
struct v8_outputs {
    std::vector<float> box = std::vector<float>(64 * YP_ANCHORS, 0.0f);
    std::vector<float> scores = std::vector<float>(kClasses * YP_ANCHORS, 0.0f);
    std::vector<float> best = std::vector<float>(YP_ANCHORS, 0.0f);

    explicit v8_outputs(int candidates) {
        std::mt19937 rng(8400);
        std::uniform_real_distribution<float> score(0.001f, 1.0f), dist(0.5f, 7.5f);
        std::uniform_int_distribution<int> cls(0, kClasses - 1);
        std::vector<int> anchors(YP_ANCHORS);
        for (int i = 0; i < YP_ANCHORS; ++i) anchors[i] = i;
        std::shuffle(anchors.begin(), anchors.end(), rng);
        anchors.resize(static_cast<size_t>(candidates));
        for (int a : anchors) {
            const int c = cls(rng);
            best[a] = static_cast<float>(c);
            scores[static_cast<size_t>(c) * YP_ANCHORS + a] = score(rng);
            for (int side = 0; side < 4; ++side) box[(side * 16 + 1) * YP_ANCHORS + a] = dist(rng);
        }
    }
    std::vector<yp_output_t> outputs() const {
        return {{box.data(), box.size() * 4, YP_DATA_F32},
                {scores.data(), scores.size() * 4, YP_DATA_F32},
                {best.data(), best.size() * 4, YP_DATA_F32}};
    }
};

// Every plate record passing with both classes: 50,400 candidates.
struct plate_outputs {
    std::vector<float> out = std::vector<float>(YP_PLATE_RECORDS * YP_PLATE_RECORD_LEN, 0.0f);
    plate_outputs() {
        std::mt19937 rng(50400);
        std::uniform_real_distribution<float> pos(0.0f, 640.0f), size(10.0f, 120.0f), prob(0.3f, 1.0f);
        for (int q = 0; q < YP_PLATE_RECORDS; ++q) {
            float* r = &out[static_cast<size_t>(q) * YP_PLATE_RECORD_LEN];
            r[0] = pos(rng), r[1] = pos(rng), r[2] = size(rng), r[3] = size(rng) / 3;
            r[4] = prob(rng);
            r[13] = prob(rng), r[14] = prob(rng);
        }
    }
};

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The decoded list of a run, for the references.
yolo_result_t* decode_v8(const v8_outputs& m, const mask_t& mask) {
    yolo_result_t* head = nullptr;
    yp_yolov8_result_process(m.scores.data(), m.best.data(), m.box.data(), &head, mask.v, 0.0f, kClasses);
    return head;
}

yolo_result_t* decode_plate(const plate_outputs& m) {
    yolo_result_t* head = nullptr;
    yp_plate_detect_result_process(m.out.data(), &head, 0.0f);
    return head;
}

// Decode, then the exchange sort and the plain list suppression.
template <typename Decode>
double time_exchange(Decode decode) {
    const auto start = clock_type::now();
    yolo_result_t* head = decode();
    yolo_reference::exchange_sort_list(head);
    yolo_reference::nms_list(head, YP_NMS_IOU);
    yp_release_result(&head);
    return seconds_since(start);
}

// Decode, then OpenCV's NMSBoxes per class on the same boxes.
template <typename Decode>
double time_opencv(Decode decode, int classes) {
    const auto start = clock_type::now();
    yolo_result_t* head = decode();
    std::vector<std::vector<cv::Rect2d>> rects(static_cast<size_t>(classes));
    std::vector<std::vector<float>> scores(static_cast<size_t>(classes));
    for (auto* n = head; n != nullptr; n = n->next) {
        rects[static_cast<size_t>(n->cls)].emplace_back(n->x1, n->y1, n->x2 - n->x1, n->y2 - n->y1);
        scores[static_cast<size_t>(n->cls)].push_back(n->score);
    }
    std::vector<int> kept;
    size_t total = 0;
    for (int c = 0; c < classes; ++c) {
        cv::dnn::NMSBoxes(rects[static_cast<size_t>(c)], scores[static_cast<size_t>(c)], 0.0f, YP_NMS_IOU, kept);
        total += kept.size();
    }
    benchmark::DoNotOptimize(total);
    yp_release_result(&head);
    return seconds_since(start);
}

// The references are slow (seconds at 50,400): timed once per case.
template <typename Exchange, typename OpenCv>
void report(benchmark::State& state, int64_t key, double ours, Exchange exchange_run, OpenCv opencv_run) {
    static std::map<int64_t, std::pair<double, double>> cache;
    if (cache.find(key) == cache.end()) cache[key] = {exchange_run(), opencv_run()};
    const auto [exchange, opencv] = cache[key];
    state.counters["x_exchange"] = exchange / ours;
    state.counters["x_opencv"] = opencv / ours;
    state.counters["exchange_ms"] = exchange * 1e3;
    state.counters["opencv_ms"] = opencv * 1e3;
}

void BM_DetectDecode(benchmark::State& state) {
    const v8_outputs m(static_cast<int>(state.range(0)));
    const auto outs = m.outputs();
    const mask_t mask;
    std::vector<ai_detect_box_t> boxes(100);
    uint32_t count = 0;
    double ours = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        yp_onnx_result(outs.data(), outs.size(), 640, 640, mask.v, 0.0f, boxes.data(), 100, &count);
        ours += seconds_since(start);
        ++runs;
        benchmark::DoNotOptimize(count);
    }
    state.counters["records"] = count;
    report(state, state.range(0), ours / static_cast<double>(runs), [&] { return time_exchange([&] { return decode_v8(m, mask); }); },
           [&] { return time_opencv([&] { return decode_v8(m, mask); }, kClasses); });
}
BENCHMARK(BM_DetectDecode)->Arg(1000)->Arg(8400)->Unit(benchmark::kMillisecond);

void BM_PlateDecodeWorstCase(benchmark::State& state) {
    const plate_outputs m;
    const yp_output_t out{m.out.data(), m.out.size() * 4, YP_DATA_F32};
    ai_detect_box_t box{};
    uint32_t count = 0;
    char text[120]{};
    int32_t info[25]{};
    double ours = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        yp_onnx_plate_detect_result(&out, 1, &box, 1, &count, text, info, 0.0f);
        ours += seconds_since(start);
        ++runs;
        benchmark::DoNotOptimize(count);
    }
    report(state, -1, ours / static_cast<double>(runs), [&] { return time_exchange([&] { return decode_plate(m); }); },
           [&] { return time_opencv([&] { return decode_plate(m); }, 2); });
}
BENCHMARK(BM_PlateDecodeWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace
