// The assignment solver against SciPy's linear_sum_assignment on the same
// matrices (counters: scipy_us, the reference's time per solve, and ratio,
// ours over SciPy's), and one tracking step of 100 detections against 100
// and 1,000 tracks.
//
//   build/default/benchmarks/ai_track_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_track.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

// Tracker-like costs: 1 - IOU of random boxes, mostly 1 with a few lower.
Matrix cost_matrix(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Matrix m(n, std::vector<double>(n));
    for (auto& row : m) {
        for (double& v : row) v = u(rng);
    }
    return m;
}

// SciPy's time per solve of the same matrix, in microseconds, measured once
// per size by /usr/bin/python3 (best of several runs).
double scipy_us(const Matrix& m, const std::string& key) {
    static std::map<std::string, double> cache;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    const std::string path = "/tmp/ai_track_bench_" + std::to_string(m.size()) + ".txt";
    {
        std::ofstream out(path);
        out.precision(17);
        for (const auto& row : m) {
            for (double v : row) out << v << ' ';
            out << '\n';
        }
    }
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys, time, numpy as np\n"
        "from scipy.optimize import linear_sum_assignment as lsa\n"
        "m = np.loadtxt(sys.argv[1], ndmin=2)\n"
        "best = 1e9\n"
        "for _ in range(7):\n"
        "    n = 200; t = time.perf_counter()\n"
        "    for _ in range(n): lsa(m)\n"
        "    best = min(best, (time.perf_counter() - t) / n)\n"
        "print(best * 1e6)\" " +
        path;
    double us = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &us) != 1) us = 0;
        pclose(p);
    }
    std::remove(path.c_str());
    cache[key] = us;
    return us;
}

void BM_Munkres(benchmark::State& state) {
    const Matrix m = cost_matrix(static_cast<size_t>(state.range(0)), 42);
    const double ref = scipy_us(m, "random" + std::to_string(m.size()));
    std::vector<int> a;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        HungarianAlgorithm solver;
        benchmark::DoNotOptimize(solver.Solve(m, a));
    }
    const double ours =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["scipy_us"] = ref;
    state.counters["ratio"] = ref > 0 ? ours / ref : 0;
}
BENCHMARK(BM_Munkres)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

// What the tracker's solver sees: one near-zero cost per row (the track's
// own detection) and 1 or nearly 1 elsewhere.
void BM_MunkresTrackerCosts(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<size_t> own(n);
    for (size_t i = 0; i < n; ++i) own[i] = i;
    std::shuffle(own.begin(), own.end(), rng);
    Matrix m(n, std::vector<double>(n, 1.0));
    for (size_t i = 0; i < n; ++i) {
        m[i][own[i]] = 0.2 * u(rng);
        m[i][(own[i] + 1) % n] = 0.8 + 0.2 * u(rng);  // a neighbour overlapping a little
    }
    const double ref = scipy_us(m, "tracker" + std::to_string(n));
    std::vector<int> a;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        HungarianAlgorithm solver;
        benchmark::DoNotOptimize(solver.Solve(m, a));
    }
    const double ours =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["scipy_us"] = ref;
    state.counters["ratio"] = ref > 0 ? ours / ref : 0;
}
BENCHMARK(BM_MunkresTrackerCosts)->Arg(100)->Unit(benchmark::kMicrosecond);

// One track's predict and update, the filter work of a tracking step.
void BM_KalmanPredictUpdate(benchmark::State& state) {
    KalmanTracker t(cv::Rect_<float>(100, 100, 40, 30));
    float x = 100;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.predict());
        x += 1;
        t.update(cv::Rect_<float>(x, 100, 40, 30));
    }
}
BENCHMARK(BM_KalmanPredictUpdate)->Unit(benchmark::kMicrosecond);

// Tracks spread over the picture; the detections sit on the first 100 of
// them, so each step pairs 100 tracks and leaves the others unmatched.
std::vector<tracking_box_t> grid_boxes(size_t n) {
    std::vector<tracking_box_t> boxes(n);
    for (size_t i = 0; i < n; ++i) {
        tracking_box_t& b = boxes[i];
        b = tracking_box_t{};
        b.frame = -1;
        b.id = -1;
        b.box = cv::Rect_<float>(static_cast<float>(10 + (i % 40) * 30), static_cast<float>(10 + (i / 40) * 25), 24,
                                 20);
    }
    return boxes;
}

void BM_TrackStep(benchmark::State& state) {
    const size_t tracks = static_cast<size_t>(state.range(0));
    const std::vector<tracking_box_t> all = grid_boxes(tracks);
    const std::vector<tracking_box_t> dets(all.begin(), all.begin() + 100);
    ai_info_t* ai = get_ai_info();
    ai->track_state = AI_TRACK_DETECT_LOCK;  // output records are built
    ai->target_x = 0;

    std::vector<uint8_t> pixels(1280 * 720 * 3);
    ot_svp_img image{};
    image.virt_addr[0] = reinterpret_cast<uintptr_t>(pixels.data());
    image.stride[0] = 1280;
    image.width = 1280;
    image.height = 720;
    image.type = OT_SVP_IMG_TYPE_U8C3_PACKAGE;

    auto fresh = [&] {
        auto t = std::make_unique<Detect_track>();
        for (const tracking_box_t& b : all) {
            KalmanTracker k(b.box);
            k.id = KalmanTracker::kf_count++;
            t->trackers.push_back(std::move(k));
        }
        return t;
    };
    std::unique_ptr<Detect_track> trk = fresh();
    int steps = 0;
    for (auto _ : state) {
        if (++steps == 150) {  // before unmatched tracks age out
            state.PauseTiming();
            trk = fresh();
            steps = 0;
            state.ResumeTiming();
        }
        trk->Run_Detect_track2(dets.data(), 100, &image, -100, -100);
    }
    ai->track_state = AI_TRACK_IDLE;
}
BENCHMARK(BM_TrackStep)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
