// The detection lock: the assignment solver, the Kalman track, the tracking
// step with its lock, re-finding and release rules, and the reports it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_track.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "ai/img_process.h"
#include "ai/img_queue.h"
#include "ss_mpi_test.h"

using namespace link_sdk_test;
using link_test::count_lines;
using link_test::line_with;
using link_test::StdoutCapture;

namespace {

using Matrix = std::vector<std::vector<double>>;

// ---------------------------------------------------------------------------
// Assignment solver
// ---------------------------------------------------------------------------

double assigned_cost(const Matrix& m, const std::vector<int>& a) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] >= 0) sum += m[i][static_cast<size_t>(a[i])];
    }
    return sum;
}

// A valid assignment: one entry per row, columns distinct, as many pairs as
// the smaller dimension.
void expect_valid(const Matrix& m, const std::vector<int>& a) {
    ASSERT_EQ(a.size(), m.size());
    const size_t cols = m.empty() ? 0 : m[0].size();
    std::vector<bool> used(cols, false);
    size_t pairs = 0;
    for (int c : a) {
        if (c < 0) continue;
        ASSERT_LT(static_cast<size_t>(c), cols);
        EXPECT_FALSE(used[static_cast<size_t>(c)]) << "column " << c << " twice";
        used[static_cast<size_t>(c)] = true;
        ++pairs;
    }
    EXPECT_EQ(pairs, std::min(m.size(), cols));
}

// Least total cost by trying every way to pair the smaller side.
double brute_force(const Matrix& m) {
    const size_t rows = m.size();
    const size_t cols = m[0].size();
    const size_t big = std::max(rows, cols);
    const size_t small = std::min(rows, cols);
    std::vector<size_t> perm(big);
    std::iota(perm.begin(), perm.end(), 0);
    double best = INFINITY;
    do {
        double sum = 0;
        for (size_t k = 0; k < small; ++k) sum += rows <= cols ? m[k][perm[k]] : m[perm[k]][k];
        best = std::min(best, sum);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

Matrix random_matrix(std::mt19937& rng, size_t rows, size_t cols, bool coarse) {
    // Coarse values make ties and many zeros after the reductions.
    std::uniform_real_distribution<double> fine(0.0, 1.0);
    std::uniform_int_distribution<int> step(0, 4);
    Matrix m(rows, std::vector<double>(cols));
    for (auto& row : m) {
        for (double& v : row) v = coarse ? step(rng) * 0.25 : fine(rng);
    }
    return m;
}

TEST(Hungarian, SmallCases) {
    struct Case {
        const char* name;
        Matrix m;
        std::vector<int> assignment;
        double cost;
    };
    const Case cases[] = {
        {"1x1", {{7.5}}, {0}, 7.5},
        {"2x3", {{4, 1, 3}, {2, 0, 5}}, {1, 0}, 3},
        {"3x2, one row left out", {{4, 1}, {2, 0}, {3, 2}}, {-1, 1, 0}, 3},
        {"3x3 classic", {{1, 2, 3}, {2, 4, 6}, {3, 6, 9}}, {2, 1, 0}, 10},
        {"ties go to the first zero", {{1, 1}, {1, 1}}, {0, 1}, 2},
        {"rows without columns", {{}, {}}, {-1, -1}, 0},
        {"no rows", {}, {}, 0},
    };
    for (const Case& c : cases) {
        HungarianAlgorithm solver;
        std::vector<int> a{99, 99, 99, 99};  // emptied first
        const double cost = solver.Solve(c.m, a);
        EXPECT_EQ(a, c.assignment) << c.name;
        EXPECT_DOUBLE_EQ(cost, c.cost) << c.name;
    }
}

TEST(Hungarian, NegativeEntryIsReportedAndStillSolved) {
    const Matrix m = {{-1, 2}, {3, -4}};
    HungarianAlgorithm solver;
    std::vector<int> a;
    ::testing::internal::CaptureStderr();
    const double cost = solver.Solve(m, a);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines(err, "All matrix elements have to be non-negative."), 2) << err;
    EXPECT_EQ(a, (std::vector<int>{0, 1}));
    EXPECT_DOUBLE_EQ(cost, -5);
}

TEST(Hungarian, RandomAgainstBruteForce) {
    std::mt19937 rng(20261213);
    for (int round = 0; round < 300; ++round) {
        const size_t rows = 1 + rng() % 7;
        const size_t cols = 1 + rng() % 7;
        const Matrix m = random_matrix(rng, rows, cols, round % 2 == 0);
        HungarianAlgorithm solver;
        std::vector<int> a;
        const double cost = solver.Solve(m, a);
        expect_valid(m, a);
        EXPECT_NEAR(cost, assigned_cost(m, a), 1e-12);
        EXPECT_NEAR(cost, brute_force(m), 1e-9) << rows << "x" << cols << " round " << round;
        // The same matrix gives the same answer.
        std::vector<int> again;
        solver.Solve(m, again);
        EXPECT_EQ(a, again);
    }
}

// Random matrices up to 100 x 100 against SciPy's linear_sum_assignment,
// compared by total cost (ties allow several optimal assignments).
TEST(Hungarian, RandomAgainstScipy) {
    std::mt19937 rng(7);
    std::vector<Matrix> ms;
    for (size_t rows : {1u, 5u, 20u, 63u, 100u}) {
        for (size_t cols : {1u, 8u, 50u, 100u}) ms.push_back(random_matrix(rng, rows, cols, (rows + cols) % 3 == 0));
    }
    const std::string dir = ::testing::TempDir();
    const std::string in_path = dir + "/hungarian_in.txt";
    {
        std::ofstream in(in_path);
        in.precision(17);
        for (const Matrix& m : ms) {
            in << m.size() << ' ' << m[0].size() << '\n';
            for (const auto& row : m) {
                for (double v : row) in << v << ' ';
                in << '\n';
            }
        }
    }
    const std::string script =
        "import sys, numpy as np\n"
        "from scipy.optimize import linear_sum_assignment\n"
        "t = open(sys.argv[1]).read().split(); i = 0\n"
        "while i < len(t):\n"
        "    r, c = int(t[i]), int(t[i + 1]); i += 2\n"
        "    m = np.array([float(v) for v in t[i:i + r * c]]).reshape(r, c); i += r * c\n"
        "    a, b = linear_sum_assignment(m)\n"
        "    print(repr(float(m[a, b].sum())))\n";
    const std::string script_path = dir + "/hungarian_ref.py";
    std::ofstream(script_path) << script;
    const std::string cmd = "/usr/bin/python3 " + script_path + " " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<double> ref;
    double v;
    while (std::fscanf(p, "%lf", &v) == 1) ref.push_back(v);
    ASSERT_EQ(pclose(p), 0);
    ASSERT_EQ(ref.size(), ms.size());
    for (size_t k = 0; k < ms.size(); ++k) {
        HungarianAlgorithm solver;
        std::vector<int> a;
        const double cost = solver.Solve(ms[k], a);
        expect_valid(ms[k], a);
        EXPECT_NEAR(cost, ref[k], 1e-9) << ms[k].size() << "x" << ms[k][0].size();
    }
}

// ---------------------------------------------------------------------------
// Kalman track and geometry
// ---------------------------------------------------------------------------

// A box at (10, 20) of 40 x 20: state (30, 30, 800, 2). With P = I, Q = 0.01 I
// and R = 0.1 I, the predicted covariance of a position with a velocity is
// 1 + 1 + 0.01 = 2.01 (its velocity 1.01, the two together 1), so a
// measurement 4 pixels to the right moves the centre by 4 x 2.01 / 2.11 and
// gives it a velocity of 4 / 2.11; the next prediction adds that velocity.
TEST(KalmanTrack, OnePredictAndUpdateByHand) {
    KalmanTracker t(cv::Rect_<float>(10, 20, 40, 20));
    const cv::Rect_<float> p = t.predict();
    EXPECT_FLOAT_EQ(p.x, 10);
    EXPECT_FLOAT_EQ(p.y, 20);
    EXPECT_FLOAT_EQ(p.width, 40);
    EXPECT_FLOAT_EQ(p.height, 20);
    EXPECT_EQ(t.age, 1);
    EXPECT_EQ(t.time_since_update, 1);
    EXPECT_EQ(t.history.size(), 1u);

    t.update(cv::Rect_<float>(14, 20, 40, 20));
    EXPECT_EQ(t.time_since_update, 0);
    EXPECT_EQ(t.hits, 1);
    EXPECT_EQ(t.hit_streak, 1);
    EXPECT_TRUE(t.history.empty());
    const cv::Mat& s = t.kf.statePost;
    EXPECT_NEAR(s.at<float>(0), 30 + 4 * 2.01 / 2.11, 1e-4);
    EXPECT_NEAR(s.at<float>(4), 4 / 2.11, 1e-5);
    EXPECT_NEAR(s.at<float>(1), 30, 1e-5);
    EXPECT_NEAR(s.at<float>(2), 800, 1e-3);
    EXPECT_NEAR(s.at<float>(3), 2, 1e-6);
    // Posterior variances: P - K P = 2.01 x 0.1 / 2.11 for the centre.
    EXPECT_NEAR(t.kf.errorCovPost.at<float>(0, 0), 2.01 * 0.1 / 2.11, 1e-6);
    EXPECT_NEAR(t.kf.errorCovPost.at<float>(3, 3), 1.01 * 0.1 / 1.11, 1e-6);

    const cv::Rect_<float> q = t.predict();
    const double cx = 30 + 4 * 2.01 / 2.11 + 4 / 2.11;
    EXPECT_NEAR(q.x + q.width / 2, cx, 1e-4);
    EXPECT_NEAR(q.width, 40, 1e-3);
    // Missing an update breaks the hit streak at the next prediction.
    t.predict();
    EXPECT_EQ(t.hit_streak, 0);
    EXPECT_EQ(t.time_since_update, 2);
}

TEST(KalmanTrack, BoxFromStateClampsOnlyAnOverhang) {
    struct Case {
        float cx, cy, s, r;
        cv::Rect_<float> box;
    };
    const Case cases[] = {
        {50, 40, 400, 1, {40, 30, 20, 20}},
        {5, 40, 400, 1, {0, 30, 20, 20}},    // overhangs the left edge: x 0
        {40, 3, 800, 2, {20, 0, 40, 20}},    // overhangs the top edge: y 0
        {0, 40, 400, 1, {-10, 30, 20, 20}},  // centre on the edge: stays negative
        {-4, -4, 400, 1, {-14, -14, 20, 20}},
    };
    for (const Case& c : cases) {
        const cv::Rect_<float> b = KalmanTracker::get_rect_xysr(c.cx, c.cy, c.s, c.r);
        EXPECT_EQ(b, c.box) << c.cx << "," << c.cy;
    }
}

TEST(TrackGeometry, CentreRoundsHalfToEven) {
    struct Case {
        cv::Rect_<int> r;
        int x, y;
    };
    const Case cases[] = {
        {{10, 20, 5, 7}, 12, 24},   // 2.5 -> 2, 3.5 -> 4
        {{0, 0, 1, 3}, 0, 2},       // 0.5 -> 0, 1.5 -> 2
        {{100, 50, 10, 11}, 105, 56},
    };
    for (const Case& c : cases) {
        setCenterPoint(c.r);
        EXPECT_EQ(getCenterPoint(), cv::Point(c.x, c.y));
        uint16_t x = 1;
        uint16_t y = 1;
        get_CenterPoint(&x, &y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
    setCenterPoint0();
    EXPECT_EQ(getCenterPoint(), cv::Point(0, 0));
}

TEST(TrackGeometry, OverlapMeasures) {
    using R = cv::Rect_<int>;
    using F = cv::Rect_<float>;
    EXPECT_DOUBLE_EQ(overlapRatio(R(0, 0, 10, 10), R(5, 0, 10, 10)), 50.0 / 150.0);
    EXPECT_DOUBLE_EQ(overlapRatio(R(0, 0, 10, 10), R(20, 20, 5, 5)), 0);
    // Two boxes of no area: no union, no overlap.
    EXPECT_DOUBLE_EQ(overlapRatio(R(3, 3, 0, 0), R(3, 3, 0, 0)), 0);
    EXPECT_DOUBLE_EQ(overlapRatio(R(3, 3, 0, 5), R(3, 3, 0, 5)), 0);

    EXPECT_DOUBLE_EQ(GetIOU(F(0, 0, 10, 10), F(0, 0, 10, 10)), 1);
    EXPECT_NEAR(GetIOU(F(0, 0, 10, 10), F(5, 5, 10, 10)), 25.0 / 175.0, 1e-7);
    EXPECT_DOUBLE_EQ(GetIOU(F(1, 1, 0, 0), F(1, 1, 0, 0)), 0);
    EXPECT_DOUBLE_EQ(GetIOU(F(0, 0, 10, 0), F(0, 0, 10, 10)), 0);

    EXPECT_EQ(isRectOverlap(R(0, 0, 10, 10), R(9, 9, 5, 5)), 1);
    EXPECT_EQ(isRectOverlap(R(0, 0, 10, 10), R(10, 0, 5, 5)), 0);
    EXPECT_EQ(isRectOverlap(R(0, 0, 10, 10), R(2, 2, 0, 5)), 0);

    EXPECT_DOUBLE_EQ(pointBoxDistance(cv::Point2f(0, 0), R(2, 2, 2, 4)), 5);
    EXPECT_DOUBLE_EQ(pointBoxDistance(cv::Point2f(3.5f, 6), R(2, 4, 3, 4)), 0);
}

// ---------------------------------------------------------------------------
// Tracking step
// ---------------------------------------------------------------------------

constexpr int kW = 1280;
constexpr uint32_t kLostPauseForTest = 150;
constexpr int kH = 720;

tracking_box_t det(float x, float y, float w, float h) {
    tracking_box_t b{};
    b.frame = -1;
    b.id = -1;
    b.box = cv::Rect_<float>(x, y, w, h);
    b.class_id = 0;
    b.score = 0.9f;
    return b;
}

// The AI state of a detection lock, a fresh tracker, a BGR frame and the
// link rings the reports go to.
class TrackStep : public LinkSdkTest {
protected:
    void SetUp() override {
        LinkSdkTest::SetUp();
        ai_info_t* ai = get_ai_info();
        ai->track_state = AI_TRACK_DETECT_LOCK;
        ai->target_x = 0;
        ai->target_y = 0;
        ai->target_id = -1;
        ai->target_width = 100;
        ai->target_height = 100;
        ai->select_info.track_flag = 1;
        ai->select_info.p0_x = 500;
        ai->select_info.p0_y = 300;
        ai->ai_threshold = 0.6f;
        ai->plate_rec = 0;
        ai->FUN_PLATE = TD_FALSE;
        {
            std::lock_guard<std::mutex> lock(ai->report_lock);
            ai->detect_info = ai_detect_info_t{};
        }
        if (image_.virt_addr[0] != 0) ip_release_image(&image_);
        image_ = ot_svp_img{};
        ASSERT_EQ(ip_create_image(&image_, OT_SVP_IMG_TYPE_U8C3_PACKAGE, kW, kH), 0);
        trk_ = std::make_unique<Detect_track>();
        drop_output();
    }
    void TearDown() override {
        get_ai_info()->track_state = AI_TRACK_IDLE;
        drop_output();
        if (image_.virt_addr[0] != 0) ip_release_image(&image_);
        image_ = ot_svp_img{};
    }
    cv::Mat view() {
        return cv::Mat(kH, kW, CV_8UC3, reinterpret_cast<void*>(static_cast<uintptr_t>(image_.virt_addr[0])),
                       static_cast<size_t>(image_.stride[0]) * 3);
    }

    void step(std::vector<tracking_box_t> boxes, int x, int y) {
        trk_->Run_Detect_track2(boxes.data(), static_cast<uint32_t>(boxes.size()), &image_, x, y);
    }
    void miss(int n, int x, int y) {
        for (int i = 0; i < n; ++i) step({}, x, y);
    }
    void drop_output() {
        take_frames(kClientRing);
        take_frames(kCameraRing);
    }
    // Locks by point on a 100 x 100 detection centred at (200, 200).
    void lock_at_200() {
        step({det(150, 150, 100, 100)}, 200, 200);
        ASSERT_EQ(get_ai_info()->target_x.load(), 200);
        ASSERT_EQ(ai_track_lost_count(), 0u);
        drop_output();
    }
    uint8_t report_state() {
        ai_info_t* ai = get_ai_info();
        std::lock_guard<std::mutex> lock(ai->report_lock);
        return ai->detect_info.state;
    }

    ot_svp_img image_{};
    std::unique_ptr<Detect_track> trk_;
};

// The first step makes a track of every detection and pairs each with
// itself, so every track is output at once: a target id of any of them is
// found and followed.
TEST_F(TrackStep, FirstStepOutputsEveryTrack) {
    const std::vector<tracking_box_t> boxes = {det(100, 100, 40, 40), det(400, 300, 60, 20), det(900, 500, 10, 30)};
    for (int id = 1; id <= 3; ++id) {
        trk_ = std::make_unique<Detect_track>();
        ai_info_t* ai = get_ai_info();
        ai->target_x = 1;  // a target is locked
        ai->target_id = id;
        step(boxes, 1, 1);
        ASSERT_EQ(trk_->trackers.size(), 3u);
        for (const KalmanTracker& t : trk_->trackers) {
            EXPECT_EQ(t.hit_streak, 1);
            EXPECT_EQ(t.time_since_update, 0);
        }
        const cv::Rect_<float>& b = boxes[static_cast<size_t>(id - 1)].box;
        EXPECT_EQ(ai->target_x.load(), static_cast<int>(lrint(b.width * 0.5) + b.x)) << id;
        EXPECT_EQ(ai->target_y.load(), static_cast<int>(lrint(b.height * 0.5) + b.y)) << id;
        EXPECT_EQ(ai->target_width.load(), static_cast<int>(b.width));
        EXPECT_EQ(getCenterPoint(), cv::Point(ai->target_x.load(), ai->target_y.load()));
        EXPECT_EQ(trk_->frame_count, 1);
    }
    // Ids count on across trackers only until a tracker is built.
    EXPECT_EQ(KalmanTracker::kf_count, 3);
}

// With tracking off nothing is output, so nothing is found.
TEST_F(TrackStep, NothingIsOutputWhileTrackingIsOff) {
    ai_info_t* ai = get_ai_info();
    ai->track_state = AI_TRACK_IDLE;
    ai->target_x = 1;
    ai->target_id = 1;
    step({det(100, 100, 40, 40)}, 1, 1);
    EXPECT_EQ(ai->target_x.load(), 1);
    EXPECT_EQ(getCenterPoint(), cv::Point(0, 0));
    EXPECT_EQ(ai_track_lost_count(), 0u);  // the counter runs only while tracking
}

TEST_F(TrackStep, StepWithoutDetectionsOnlyCountsTheMiss) {
    lock_at_200();
    step({det(150, 150, 100, 100), det(600, 400, 50, 50)}, 200, 200);
    ASSERT_EQ(trk_->trackers.size(), 2u);
    const KalmanTracker before = trk_->trackers[1];
    const int frames = trk_->frame_count;
    const uint32_t lost = ai_track_lost_count();

    step({}, 200, 200);
    EXPECT_EQ(trk_->frame_count, frames);
    ASSERT_EQ(trk_->trackers.size(), 2u);
    const KalmanTracker& after = trk_->trackers[1];
    EXPECT_EQ(after.age, before.age);
    EXPECT_EQ(after.time_since_update, before.time_since_update);
    EXPECT_EQ(after.hit_streak, before.hit_streak);
    EXPECT_EQ(after.history.size(), before.history.size());
    EXPECT_EQ(ai_track_lost_count(), lost + 1);
    EXPECT_EQ(report_state(), AI_DETECT_NOT_FOUND);
    EXPECT_EQ(getCenterPoint(), cv::Point(0, 0));
}

// A selection on empty space (or with no detection at all) fails: a
// warning, auto focus at the selection point, the answer 0.
TEST_F(TrackStep, FailedSelection) {
    for (bool with_detection : {true, false}) {
        SetUp();
        StdoutCapture out;
        if (with_detection) {
            step({det(100, 100, 40, 40)}, 500, 300);
        } else {
            step({}, 500, 300);
        }
        const std::string line = line_with(out.text(), "select fail!!");
        EXPECT_NE(line.find("[AI-WARNING]"), std::string::npos) << out.text();
        ai_info_t* ai = get_ai_info();
        EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
        EXPECT_EQ(ai->select_info.track_flag.load(), 0);
        auto cam = take_frames(kCameraRing);
        ASSERT_EQ(cam.size(), 1u);
        EXPECT_EQ(cam[0].cmd, 0x97);
        EXPECT_EQ(cam[0].data, (Bytes{1, 0xF4, 0x01, 0x2C, 0x01}));
        EXPECT_FALSE(cam[0].need_ack());
        auto cli = take_frames(kClientRing);
        ASSERT_EQ(cli.size(), 1u);
        EXPECT_EQ(cli[0].cmd, 0xAA);
        EXPECT_EQ(cli[0].data, Bytes{0});
        EXPECT_TRUE(cli[0].is_ack());
        EXPECT_EQ(getCenterPoint(), cv::Point(0, 0));
    }
}

// A selection point already tried comes as (-100, -100): nothing is tried.
TEST_F(TrackStep, RepeatedSelectionIsNotTried) {
    for (bool with_detection : {true, false}) {
        SetUp();
        StdoutCapture out;
        if (with_detection) {
            step({det(0, 0, 40, 40)}, -100, -100);
        } else {
            step({}, -100, -100);
        }
        EXPECT_EQ(out.text().find("select fail!!"), std::string::npos);
        EXPECT_EQ(get_ai_info()->track_state.load(), AI_TRACK_DETECT_LOCK);
        EXPECT_TRUE(take_frames(kCameraRing).empty());
        EXPECT_TRUE(take_frames(kClientRing).empty());
    }
}

// One pixel of overlap with the 100 x 100 selection locks; the next step
// moves the lock to the best-overlapping track.
TEST_F(TrackStep, OnePixelOverlapLocks) {
    ai_info_t* ai = get_ai_info();
    const tracking_box_t d = det(549, 349, 20, 20);  // selection [450, 550) x [250, 350)
    StdoutCapture out;
    step({d}, 500, 300);
    EXPECT_NE(out.text().find("-----------isLockTarget: -1-------------"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("x[549.00 - 500 - 569.00], y[349.00 - 300 - 369.00], iou[0.000096]"), std::string::npos)
        << out.text();
    EXPECT_NE(line_with(out.text(), "iou[0.000096").find("[AI-INFO]"), std::string::npos) << out.text();
    EXPECT_EQ(ai->target_id.load(), -1);
    EXPECT_EQ(ai->target_x.load(), 559);
    EXPECT_EQ(ai->target_y.load(), 359);
    EXPECT_EQ(ai->target_width.load(), 20);
    EXPECT_FLOAT_EQ(ai->ai_threshold.load(), 0.4f);
    EXPECT_EQ(getCenterPoint(), cv::Point(559, 359));
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xAA);
    EXPECT_EQ(cli[0].data, Bytes{1});

    step({d}, 559, 359);
    EXPECT_EQ(ai->target_id.load(), 1);
    EXPECT_EQ(ai_track_lost_count(), 0u);
}

// Re-finding a missing target by its lost count. The target (id -1 after a
// point lock) never comes back by id; a new track appears two steps before
// the one that looks, either inside the 100 x 100 target rectangle at a
// given overlap ratio or at a given distance from the reference point.
TEST_F(TrackStep, RefindingByLostCount) {
    struct Case {
        uint32_t lost;  // the lost count the looking step sees
        tracking_box_t box;
        bool found;
    };
    // Reference point (800, 400): target rectangle [750, 850) x [350, 450).
    const tracking_box_t ratio_03 = det(770, 375, 60, 50);   // 3000 / 10000
    const tracking_box_t ratio_05 = det(750, 375, 100, 50);  // 5000 / 10000
    const tracking_box_t ratio_045 = det(755, 375, 90, 50);  // 0.45 is above the single-precision 0.45
    const tracking_box_t ratio_01 = det(760, 350, 10, 100);  // 0.1 is below the single-precision 0.1
    const tracking_box_t ratio_1 = det(750, 350, 100, 100);
    const tracking_box_t dist_149 = det(924, 375, 50, 50);   // centre (949, 400)
    const tracking_box_t dist_150 = det(925, 375, 50, 50);   // centre (950, 400)
    const tracking_box_t dist_149_diag = det(880, 480, 50, 50);  // (105, 105): 148.49 -> 148
    const Case cases[] = {
        {29, ratio_03, false}, {29, ratio_05, true},  {29, ratio_045, true}, {30, ratio_03, true},
        {30, ratio_01, false}, {30, ratio_05, true},  {149, ratio_03, true}, {149, dist_149, false},
        {150, ratio_1, false}, {151, dist_149, true}, {151, dist_150, false}, {151, ratio_03, true},
        {180, dist_149, true}, {180, dist_150, false}, {175, dist_149_diag, true},
    };
    for (const Case& c : cases) {
        SetUp();
        lock_at_200();
        ai_info_t* ai = get_ai_info();
        miss(static_cast<int>(c.lost) - 1, 800, 400);
        step({c.box}, 800, 400);  // a new track: not output yet, one more miss
        ASSERT_EQ(ai_track_lost_count(), c.lost);
        StdoutCapture out;
        step({c.box}, 800, 400);
        const std::string& log = out.text();
        const std::string what = std::to_string(c.lost) + " " + std::to_string(c.box.box.x);
        if (c.found) {
            EXPECT_EQ(ai->target_id.load(), 2) << what;
            EXPECT_EQ(ai_track_lost_count(), 0u) << what;
            EXPECT_EQ(ai->target_x.load(), static_cast<int>(c.box.box.x + c.box.box.width / 2)) << what;
            EXPECT_EQ(count_lines(log, "-------------------end------------------"), 1) << what;
            EXPECT_EQ(count_lines(log, c.lost < kLostPauseForTest ? "isLockTarget[IOU]: 2" : "isLockTarget[DIR]: 2"),
                      1)
                << log;
        } else {
            // Not found at 180 is the 181st miss: the target is released.
            const bool released = c.lost + 1 > 180;
            EXPECT_EQ(ai->target_id.load(), -1) << what;
            EXPECT_EQ(ai_track_lost_count(), released ? 0u : c.lost + 1) << what;
            EXPECT_EQ(ai->target_x.load(), released ? 0 : 200) << what;
            EXPECT_EQ(ai->track_state.load(), released ? AI_TRACK_IDLE : AI_TRACK_DETECT_LOCK) << what;
            EXPECT_EQ(log.find("isLockTarget"), std::string::npos) << what;
        }
    }
}

// 181 missing steps release the target: tracking off, report state 2, the
// tracking-state report 1 and the threshold back at 0.6.
TEST_F(TrackStep, ReleaseAfter181MissingSteps) {
    lock_at_200();
    ai_info_t* ai = get_ai_info();
    miss(180, 200, 200);
    EXPECT_EQ(ai_track_lost_count(), 180u);
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_DETECT_LOCK);
    EXPECT_EQ(report_state(), AI_DETECT_NOT_FOUND);
    EXPECT_TRUE(take_frames(kClientRing).empty());

    step({det(1000, 600, 50, 50)}, 200, 200);  // far away: not the target
    EXPECT_EQ(ai->track_state.load(), AI_TRACK_IDLE);
    EXPECT_EQ(ai->target_x.load(), 0);
    EXPECT_EQ(ai->select_info.track_flag.load(), 0);
    EXPECT_EQ(report_state(), AI_DETECT_LOST);
    EXPECT_EQ(ai_track_lost_count(), 0u);
    EXPECT_FLOAT_EQ(ai->ai_threshold.load(), 0.6f);
    auto cli = take_frames(kClientRing);
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0].cmd, 0xAC);
    EXPECT_EQ(cli[0].data, Bytes{1});
    EXPECT_TRUE(cli[0].is_ack());

    // Released: further steps count nothing and send nothing.
    miss(3, -100, -100);
    EXPECT_EQ(ai_track_lost_count(), 0u);
    EXPECT_TRUE(take_frames(kClientRing).empty());
}

// A track whose predicted centre reaches the left or top edge is removed in
// the same step; one that only overhangs stays, clamped to the edge.
TEST_F(TrackStep, PredictionOffThePictureRemovesTheTrack) {
    ai_info_t* ai = get_ai_info();
    ai->target_x = 1;
    ai->target_id = 99;
    // Two steps give the tracks a velocity of about -20 pixels per step.
    step({det(10, 300, 40, 40), det(300, 10, 40, 40), det(600, 300, 40, 40)}, 1, 1);
    step({det(-10, 300, 40, 40), det(300, -10, 40, 40), det(600, 300, 40, 40)}, 1, 1);
    ASSERT_EQ(trk_->trackers.size(), 3u);
    for (int i = 0; i < 4 && trk_->trackers.size() == 3u; ++i) step({det(600, 300, 40, 40)}, 1, 1);
    ASSERT_EQ(trk_->trackers.size(), 1u);
    EXPECT_EQ(trk_->trackers[0].id, 2);

    // An overhang with the centre inside keeps the track at x 0.
    const cv::Rect_<float> b = KalmanTracker::get_rect_xysr(5, 300, 1600, 1);
    EXPECT_EQ(b.x, 0);
}

// Detections of zero width or height give tracks whose box is not a number:
// they never become output records, and the other detections track on.
TEST_F(TrackStep, ZeroSizedDetectionsAreHarmless) {
    ai_info_t* ai = get_ai_info();
    ai->target_x = 1;
    ai->target_id = 2;
    for (int i = 0; i < 4; ++i) {
        step({det(100, 100, 0, 30), det(400, 300, 60, 20), det(700, 200, 30, 0)}, 1, 1);
        for (const KalmanTracker& t : trk_->trackers) {
            if (t.time_since_update == 0 && t.hit_streak >= 1) {
                const cv::Rect_<float> box = const_cast<KalmanTracker&>(t).get_state();
                EXPECT_TRUE(std::isfinite(box.x) && std::isfinite(box.y));
            }
        }
        EXPECT_EQ(ai->target_x.load(), 430) << i;
        EXPECT_EQ(ai->target_y.load(), 310) << i;
        EXPECT_EQ(ai_track_lost_count(), 0u);
    }
}

// Detections to pixel boxes, truncated toward zero; at most 100 are used.
TEST_F(TrackStep, DetectionsToBoxes) {
    Detect_track* g = get_detect_track();
    g->trackers.clear();
    ai_info_t* ai = get_ai_info();
    ai->track_state = AI_TRACK_IDLE;
    std::vector<ai_detect_box_t> d(150);
    for (size_t i = 0; i < d.size(); ++i) {
        d[i] = ai_detect_box_t{};
        d[i].x1 = 0.1f + 0.001f * static_cast<float>(i);
        d[i].y1 = 0.2f;
        d[i].x2 = d[i].x1 + 0.0999f;
        d[i].y2 = 0.35f;
        d[i].score = 0.8f;
        d[i].cls = 2.7f;
    }
    uint32_t count = 150;
    EXPECT_EQ(ai_run_detect_track(&image_, d.data(), &count, -100, -100), 0);
    ASSERT_EQ(g->trackers.size(), 100u);
    const cv::Rect_<float> s = g->trackers[0].get_state();
    EXPECT_NEAR(s.x, static_cast<int>(0.1f * kW), 1e-3);
    EXPECT_NEAR(s.y, static_cast<int>(0.2f * kH), 1e-3);
    EXPECT_NEAR(s.width, static_cast<int>(0.0999f * kW), 1e-3);
    EXPECT_NEAR(s.height, static_cast<int>((0.35f - 0.2f) * kH), 1e-3);
    g->trackers.clear();
}

}  // namespace

namespace {

// The plate crop goes with every fifth update of a target (the count runs
// across targets), only with plate mode and FUN_PLATE on: a copy of the
// target's region into the plate image queue.
TEST_F(TrackStep, PlateCropEveryFifthUpdate) {
    struct Case {
        int32_t plate_rec;
        td_bool fun_plate;
    };
    for (Case c : {Case{0, TD_FALSE}, Case{1, TD_FALSE}, Case{0, TD_TRUE}, Case{1, TD_TRUE}}) {
        SetUp();
        cv::randu(view(), 0, 255);
        const cv::Mat original = view().clone();
        lock_at_200();
        ai_info_t* ai = get_ai_info();
        ai->plate_img_queue = iq_create_queue(10);
        ai->plate_rec = c.plate_rec;
        ai->FUN_PLATE = c.fun_plate;
        const bool plate = c.plate_rec != 0 && c.fun_plate;
        int expected = 0;
        for (int i = 0; i < 15; ++i) {
            step({det(150, 150, 100, 100)}, 200, 200);
            if (plate && ai_track_crop_count() % 5 == 0) ++expected;
            EXPECT_EQ(iq_queue_size(ai->plate_img_queue), expected) << ai_track_crop_count();
        }
        EXPECT_EQ(expected, plate ? 3 : 0);
        while (img_queue_node_t* node = iq_get_queue_node(ai->plate_img_queue)) {
            EXPECT_EQ(node->img.width, 100u);
            EXPECT_EQ(node->img.height, 100u);
            const cv::Mat crop(100, 100, CV_8UC3, reinterpret_cast<void*>(static_cast<uintptr_t>(node->img.virt_addr[0])),
                               static_cast<size_t>(node->img.stride[0]) * 3);
            // Inside the box lines drawn by earlier updates.
            EXPECT_EQ(cv::norm(crop(cv::Rect(10, 10, 80, 80)), original(cv::Rect(160, 160, 80, 80)), cv::NORM_INF), 0);
            ip_release_image(&node->img);
            iq_free_queue_node(&node);
        }
        iq_destory_queue(&ai->plate_img_queue);
        ai->plate_rec = 0;
        ai->FUN_PLATE = TD_FALSE;
    }
}

// A crop of a box that overhangs the left edge starts at 0 (its size kept);
// a full queue drops the crop and gives its memory back.
TEST_F(TrackStep, PlateCropAtTheEdgeAndIntoAFullQueue) {
    ai_info_t* ai = get_ai_info();
    ai->plate_img_queue = iq_create_queue(1);
    ai->plate_rec = 1;
    ai->FUN_PLATE = TD_TRUE;
    // Bring the update count to one before a multiple of 5: the lock is the
    // fifth update.
    ai->target_x = 1;
    ai->target_id = 1;
    while (ai_track_crop_count() % 5 != 4) step({det(600, 300, 40, 40)}, 1, 1);
    trk_ = std::make_unique<Detect_track>();
    ai->target_x = 0;
    ai->target_id = -1;
    step({det(-30, 100, 100, 100)}, 10, 150);  // selection [-40, 60) x [100, 200)
    ASSERT_EQ(ai->target_x.load(), 20);
    ASSERT_EQ(iq_queue_size(ai->plate_img_queue), 1);
    img_queue_node_t* head = iq_get_queue_head_node(ai->plate_img_queue);
    EXPECT_EQ(head->img.width, 100u);
    EXPECT_EQ(head->img.height, 100u);

    // Five more updates: the queue is full, the crop is dropped.
    const size_t mmz = ss_mpi_test::leaks().mmz_blocks;
    for (int i = 0; i < 5; ++i) step({det(-30, 100, 100, 100)}, 20, 150);
    EXPECT_EQ(ai_track_crop_count() % 5, 0u);
    EXPECT_EQ(iq_queue_size(ai->plate_img_queue), 1);
    EXPECT_EQ(ss_mpi_test::leaks().mmz_blocks, mmz);

    img_queue_node_t* node = iq_get_queue_node(ai->plate_img_queue);
    ip_release_image(&node->img);
    iq_free_queue_node(&node);
    iq_destory_queue(&ai->plate_img_queue);
    ai->plate_rec = 0;
    ai->FUN_PLATE = TD_FALSE;
}

// The locked target is drawn in the target colour; with plate mode on, an
// unknown plate colour is logged and the text is drawn through the font
// (none is loaded here, which the text drawing reports).
TEST_F(TrackStep, LockedTargetIsDrawn) {
    ai_info_t* ai = get_ai_info();
    lock_at_200();
    // 100 x 100 at (150, 150): corner radius 6, the top edge piece from x 156 to 162.
    const cv::Vec3b colour(196, 129, 35);
    EXPECT_EQ(view().at<cv::Vec3b>(150, 159), colour);
    EXPECT_EQ(view().at<cv::Vec3b>(250, 159), colour);
    EXPECT_NE(view().at<cv::Vec3b>(150, 200), colour);  // the middle of an edge stays empty

    ai->plate_rec = 1;
    ai->FUN_PLATE = TD_TRUE;
    {
        std::lock_guard<std::mutex> lock(ai->plate_text_lock);
        ai->plate_result.valid = 1;
        ai->plate_result.info[23] = 7;
        std::strcpy(ai->plate_result.text, "AB123");
    }
    StdoutCapture out;
    step({det(150, 150, 100, 100)}, 200, 200);
    EXPECT_NE(line_with(out.text(), "No such type: 7").find("[AI-WARNING]"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("freetype is not loaded!"), std::string::npos) << out.text();
    {
        std::lock_guard<std::mutex> lock(ai->plate_text_lock);
        ai->plate_result.valid = 0;
        ai->plate_result.info[23] = 0;
    }
    ai->plate_rec = 0;
    ai->FUN_PLATE = TD_FALSE;
}

}  // namespace
