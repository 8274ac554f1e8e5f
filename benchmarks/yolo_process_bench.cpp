// Detection decoding end to end (decode, sort, suppression, records) at
// 1,000 and 8,400 candidates of a detection head at the lowest threshold
// and the 50,400-candidate plate worst case, against the same boxes through
// the plain exchange sort and list suppression, and through OpenCV's
// per-class NMSBoxes. The three take turns (the order turning each round),
// warm (a run of each before timing), each until it has 3 runs and 0.3 s of
// them (one run when a run takes over a second); OpenCV's boxes, scores and
// kept lists are kept from run to run (cleared, not freed). Counters: the median times (ours_ms,
// exchange_ms, opencv_ms) and the ratios reference / ours (x_exchange,
// x_opencv).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// OpenCV's inputs and output, kept from run to run.
struct opencv_buffers {
    std::vector<std::vector<cv::Rect2d>> rects;
    std::vector<std::vector<float>> scores;
    std::vector<int> kept;
};

// Decode, then OpenCV's NMSBoxes per class on the same boxes.
template <typename Decode>
double time_opencv(Decode decode, int classes, opencv_buffers& b) {
    const auto start = clock_type::now();
    yolo_result_t* head = decode();
    b.rects.resize(static_cast<size_t>(classes));
    b.scores.resize(static_cast<size_t>(classes));
    for (auto& r : b.rects) r.clear();
    for (auto& v : b.scores) v.clear();
    for (auto* n = head; n != nullptr; n = n->next) {
        b.rects[static_cast<size_t>(n->cls)].emplace_back(n->x1, n->y1, n->x2 - n->x1, n->y2 - n->y1);
        b.scores[static_cast<size_t>(n->cls)].push_back(n->score);
    }
    size_t total = 0;
    for (int c = 0; c < classes; ++c) {
        cv::dnn::NMSBoxes(b.rects[static_cast<size_t>(c)], b.scores[static_cast<size_t>(c)], 0.0f, YP_NMS_IOU, b.kept);
        total += b.kept.size();
    }
    benchmark::DoNotOptimize(total);
    yp_release_result(&head);
    return seconds_since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Ours and the two references in turns, each run returning its time in
// seconds: each is timed until it has 3 runs and 0.3 s of them, or a single
// run after the warm one when that took over a second.
template <typename Ours, typename Exchange, typename OpenCv>
void compare(benchmark::State& state, Ours ours_run, Exchange exchange_run, OpenCv opencv_run) {
    auto run = [&](int which) { return which == 0 ? ours_run() : which == 1 ? exchange_run() : opencv_run(); };
    std::vector<double> times[3];
    double spent[3] = {0, 0, 0};
    size_t wanted[3];
    for (int which = 0; which < 3; ++which) wanted[which] = run(which) > 1.0 ? 1 : 3;
    auto needs = [&](int which) { return times[which].size() < wanted[which] || (wanted[which] > 1 && spent[which] < 0.3); };
    for (int round = 0; needs(0) || needs(1) || needs(2); ++round) {
        for (int k = 0; k < 3; ++k) {
            const int which = (round + k) % 3;
            if (!needs(which)) continue;
            const double t = run(which);
            times[which].push_back(t);
            spent[which] += t;
        }
    }
    const double ours = median(times[0]), exchange = median(times[1]), opencv = median(times[2]);
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["exchange_ms"] = exchange * 1e3;
    state.counters["opencv_ms"] = opencv * 1e3;
    state.counters["x_exchange"] = exchange / ours;
    state.counters["x_opencv"] = opencv / ours;
}

void BM_DetectDecode(benchmark::State& state) {
    const v8_outputs m(static_cast<int>(state.range(0)));
    const auto outs = m.outputs();
    const mask_t mask;
    std::vector<ai_detect_box_t> boxes(100);
    uint32_t count = 0;
    opencv_buffers buffers;
    for (auto _ : state) {
        compare(
            state,
            [&] {
                const auto start = clock_type::now();
                yp_onnx_result(outs.data(), outs.size(), 640, 640, mask.v, 0.0f, boxes.data(), 100, &count);
                benchmark::DoNotOptimize(count);
                return seconds_since(start);
            },
            [&] { return time_exchange([&] { return decode_v8(m, mask); }); },
            [&] { return time_opencv([&] { return decode_v8(m, mask); }, kClasses, buffers); });
    }
    state.counters["records"] = count;
}
BENCHMARK(BM_DetectDecode)->Arg(1000)->Arg(8400)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlateDecodeWorstCase(benchmark::State& state) {
    const plate_outputs m;
    const yp_output_t out{m.out.data(), m.out.size() * 4, YP_DATA_F32};
    ai_detect_box_t box{};
    uint32_t count = 0;
    char text[120]{};
    int32_t info[25]{};
    opencv_buffers buffers;
    for (auto _ : state) {
        compare(
            state,
            [&] {
                const auto start = clock_type::now();
                yp_onnx_plate_detect_result(&out, 1, &box, 1, &count, text, info, 0.0f);
                benchmark::DoNotOptimize(count);
                return seconds_since(start);
            },
            [&] { return time_exchange([&] { return decode_plate(m); }); },
            [&] { return time_opencv([&] { return decode_plate(m); }, 2, buffers); });
    }
}
BENCHMARK(BM_PlateDecodeWorstCase)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
