// The assignment solver against SciPy's linear_sum_assignment on the same
// matrices, and one tracking step of 100 detections against 100 and 1,000
// tracks.
//
//   build/default/benchmarks/ai_track_bench
//   build/default/benchmarks/ai_track_bench --benchmark_filter=VsScipy
//
// BM_MunkresVsScipy/n is the comparison: SciPy runs in one /usr/bin/python3
// process started once, and the two take turns on the same matrix, warm
// (a first round of each is thrown away), 15 rounds of about 20 ms each,
// each round's time per solve taken. Counters: ours_us and scipy_us (median
// round), ratio (ours / SciPy, medians), min_ratio (best rounds), and
// before_us, the solver this one replaced (tests/ai/hungarian_reference.h),
// for the speed-up. Ours is a HungarianAlgorithm made and Solve called on
// the rows as the tracker does; SciPy's is linear_sum_assignment on the
// numpy array.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_track.h"
#include "tests/ai/hungarian_reference.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

// Uniform costs in [0, 1).
Matrix cost_matrix(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Matrix m(n, std::vector<double>(n));
    for (auto& row : m) {
        for (double& v : row) v = u(rng);
    }
    return m;
}

// What the tracker's solver sees: one near-zero cost per row (the track's
// own detection), a neighbour overlapping a little, and 1 elsewhere.
Matrix tracker_matrix(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<size_t> own(n);
    for (size_t i = 0; i < n; ++i) own[i] = i;
    std::shuffle(own.begin(), own.end(), rng);
    Matrix m(n, std::vector<double>(n, 1.0));
    for (size_t i = 0; i < n; ++i) {
        m[i][own[i]] = 0.2 * u(rng);
        m[i][(own[i] + 1) % n] = 0.8 + 0.2 * u(rng);
    }
    return m;
}

// SciPy in a python3 process of its own: it loads a matrix once, then
// answers each "k" with the mean time of k solves in nanoseconds.
class Scipy {
public:
    explicit Scipy(const Matrix& m) {
        char dir[] = "/tmp/ai_track_bench_XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        {
            std::ofstream out(dir_ + "/m.txt");
            out.precision(17);
            for (const auto& row : m) {
                for (double v : row) out << v << ' ';
                out << '\n';
            }
        }
        std::ofstream(dir_ + "/run.py") << "import sys, time, numpy as np\n"
                                           "from scipy.optimize import linear_sum_assignment as lsa\n"
                                           "m = np.ascontiguousarray(np.loadtxt(sys.argv[1], ndmin=2))\n"
                                           "for line in sys.stdin:\n"
                                           "    k = int(line)\n"
                                           "    t = time.perf_counter_ns()\n"
                                           "    for _ in range(k): lsa(m)\n"
                                           "    print((time.perf_counter_ns() - t) / k, flush=True)\n";
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            close(to[1]);
            close(from[0]);
            const std::string script = dir_ + "/run.py", matrix = dir_ + "/m.txt";
            execl("/usr/bin/python3", "python3", script.c_str(), matrix.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in_ = fdopen(to[1], "w");
        out_ = fdopen(from[0], "r");
    }
    ~Scipy() {
        if (in_ != nullptr) fclose(in_);
        if (out_ != nullptr) fclose(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (!dir_.empty()) {
            std::remove((dir_ + "/m.txt").c_str());
            std::remove((dir_ + "/run.py").c_str());
            rmdir(dir_.c_str());
        }
    }
    // Mean time of k solves in microseconds; 0 when SciPy could not run.
    double solve_us(int k) {
        if (in_ == nullptr || out_ == nullptr) return 0;
        std::fprintf(in_, "%d\n", k);
        std::fflush(in_);
        double ns = 0;
        if (std::fscanf(out_, "%lf", &ns) != 1) return 0;
        return ns / 1000.0;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

template <class Solver>
double solve_us(const Matrix& m, int k) {
    std::vector<int> a;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < k; ++i) {
        Solver solver;
        benchmark::DoNotOptimize(solver.Solve(m, a));
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / k;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void compare(benchmark::State& state, const Matrix& m) {
    Scipy scipy(m);
    constexpr int kRounds = 15;
    // Solves per round: about 20 ms of ours.
    const double once = solve_us<HungarianAlgorithm>(m, 3);
    const int k = std::max(1, static_cast<int>(20000.0 / std::max(once, 1.0)));
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        solve_us<HungarianAlgorithm>(m, k);
        scipy.solve_us(k);
        for (int r = 0; r < kRounds; ++r) {
            ours.push_back(solve_us<HungarianAlgorithm>(m, k));
            theirs.push_back(scipy.solve_us(k));
        }
    }
    const double before = solve_us<reference::ReferenceHungarian>(m, std::max(1, k / 10));
    const double o = median(ours), t = median(theirs);
    const double omin = *std::min_element(ours.begin(), ours.end());
    const double tmin = *std::min_element(theirs.begin(), theirs.end());
    state.counters["ours_us"] = o;
    state.counters["scipy_us"] = t;
    state.counters["ratio"] = t > 0 ? o / t : 0;
    state.counters["min_ratio"] = tmin > 0 ? omin / tmin : 0;
    state.counters["before_us"] = before;
}

void BM_MunkresVsScipy(benchmark::State& state) {
    compare(state, cost_matrix(static_cast<size_t>(state.range(0)), 42));
}
BENCHMARK(BM_MunkresVsScipy)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MunkresVsScipyTrackerCosts(benchmark::State& state) {
    compare(state, tracker_matrix(static_cast<size_t>(state.range(0)), 5));
}
BENCHMARK(BM_MunkresVsScipyTrackerCosts)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Our solver alone, in Google Benchmark's own loop.
void BM_Munkres(benchmark::State& state) {
    const Matrix m = cost_matrix(static_cast<size_t>(state.range(0)), 42);
    std::vector<int> a;
    for (auto _ : state) {
        HungarianAlgorithm solver;
        benchmark::DoNotOptimize(solver.Solve(m, a));
    }
}
BENCHMARK(BM_Munkres)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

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
