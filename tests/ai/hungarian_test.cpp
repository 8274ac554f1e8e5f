// The assignment solver against its reference (tests/ai/hungarian_reference.h,
// the solver as it stood before it was made faster): the same assignment and
// the same cost, bit for bit, on thousands of generated matrices (random,
// tied, rectangular, degenerate, tiny, huge, with NaN and infinity), with the
// vector kernels the processor has and with the 2-lane ones.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ai/ai_track.h"
#include "tests/ai/hungarian_reference.h"

namespace {

using Matrix = std::vector<std::vector<double>>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string describe(const Matrix& m) {
    std::string s = std::to_string(m.size()) + "x" + std::to_string(m.empty() ? 0 : m[0].size()) + ":";
    if (m.size() * (m.empty() ? 0 : m[0].size()) > 64) return s + " (large)";
    char buf[32];
    for (const auto& row : m) {
        s += "\n ";
        for (double v : row) {
            std::snprintf(buf, sizeof buf, " %.17g", v);
            s += buf;
        }
    }
    return s;
}

// Solve and assignmentoptimal of both solvers on one matrix: the same
// assignment and cost.
void expect_same(const Matrix& m, const std::string& what) {
    reference::ReferenceHungarian ref;
    HungarianAlgorithm solver;
    std::vector<int> want{7, 7}, got{9};
    const double want_cost = ref.Solve(m, want);
    const double got_cost = solver.Solve(m, got);
    ASSERT_EQ(got, want) << what << " " << describe(m);
    ASSERT_TRUE(same_bits(got_cost, want_cost)) << what << " cost " << got_cost << " != " << want_cost << " "
                                                << describe(m);

    const int rows = static_cast<int>(m.size());
    const int cols = rows == 0 ? 0 : static_cast<int>(m[0].size());
    std::vector<double> column_major(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) column_major[static_cast<size_t>(i + rows * j)] = m[i][j];
    }
    std::vector<int> a1(static_cast<size_t>(rows), 5), a2(static_cast<size_t>(rows), 6);
    double c1 = 1, c2 = 2;
    ref.assignmentoptimal(a1.data(), &c1, column_major.data(), rows, cols);
    solver.assignmentoptimal(a2.data(), &c2, column_major.data(), rows, cols);
    ASSERT_EQ(a2, a1) << what << " (column-major) " << describe(m);
    ASSERT_TRUE(same_bits(c2, c1)) << what << " (column-major) " << describe(m);
}

double uniform(std::mt19937& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
int below(std::mt19937& rng, int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

// A kind of matrix: each entry from its generator.
struct Kind {
    const char* name;
    std::function<double(std::mt19937&, size_t, size_t)> value;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> k = {
        {"uniform", [](std::mt19937& r, size_t, size_t) { return uniform(r); }},
        {"quarters (ties)", [](std::mt19937& r, size_t, size_t) { return below(r, 5) * 0.25; }},
        {"two values (ties)", [](std::mt19937& r, size_t, size_t) { return below(r, 2) == 0 ? 0.5 : 1.0; }},
        // Tenths and thirds are not exact in binary: sums of them round, and
        // ties come out a few units apart, some of them below the zero test
        // and some not.
        {"tenths (rounded ties)", [](std::mt19937& r, size_t, size_t) { return below(r, 10) * 0.1; }},
        {"thirds (rounded ties)", [](std::mt19937& r, size_t, size_t) { return below(r, 10) / 3.0; }},
        {"all equal", [](std::mt19937&, size_t, size_t) { return 0.7; }},
        {"all zero", [](std::mt19937&, size_t, size_t) { return 0.0; }},
        {"equal rows", [](std::mt19937&, size_t, size_t j) { return 0.1 * static_cast<double>(j % 7); }},
        {"equal columns", [](std::mt19937&, size_t i, size_t) { return 0.3 * static_cast<double>(i % 5); }},
        // What the tracker gives: 1 - IOU, mostly exactly 1.
        {"tracker-like",
         [](std::mt19937& r, size_t, size_t) { return below(r, 4) == 0 ? 1.0 - 0.9 * uniform(r) : 1.0; }},
        {"large", [](std::mt19937& r, size_t, size_t) { return 1e6 + uniform(r) * 1e9; }},
        {"large integers", [](std::mt19937& r, size_t, size_t) { return static_cast<double>(below(r, 1000000)); }},
        {"huge", [](std::mt19937& r, size_t, size_t) { return uniform(r) * 1e300; }},
        {"near the zero test", [](std::mt19937& r, size_t, size_t) { return uniform(r) * 4e-16; }},
        {"steps of 1e-16", [](std::mt19937& r, size_t, size_t) { return below(r, 6) * 1e-16; }},
        {"mixed scales",
         [](std::mt19937& r, size_t, size_t) { return std::ldexp(uniform(r), below(r, 80) - 40); }},
    };
    return k;
}

Matrix make(std::mt19937& rng, const Kind& kind, size_t rows, size_t cols) {
    Matrix m(rows, std::vector<double>(cols));
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < cols; ++j) m[i][j] = kind.value(rng, i, j);
    }
    return m;
}

// A row part plus a column part (tenths and three-tenths), and a third more
// here and there: every assignment ties in exact arithmetic but for the
// thirds, and the rounding of each step decides which ties the zero test
// sees. This is where the order of a step's additions shows.
Matrix row_plus_column(std::mt19937& rng, size_t rows, size_t cols) {
    std::vector<double> a(rows), b(cols);
    for (double& v : a) v = below(rng, 10) * 0.1;
    for (double& v : b) v = below(rng, 10) * 0.3;
    Matrix m(rows, std::vector<double>(cols));
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < cols; ++j) m[i][j] = a[i] + b[j] + (below(rng, 4) == 0 ? below(rng, 3) / 3.0 : 0.0);
    }
    return m;
}

class HungarianVersusReference : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { hungarian_use_two_lanes(GetParam()); }
    void TearDown() override { hungarian_use_two_lanes(false); }
};

// Thousands of small and middle-sized matrices of every kind, square and
// rectangular both ways.
TEST_P(HungarianVersusReference, GeneratedMatrices) {
    std::mt19937 rng(20260401);
    int solved = 0;
    for (int round = 0; round < 240; ++round) {
        for (const Kind& kind : kinds()) {
            const size_t big = round % 40 == 0 ? 70 : 24;
            const size_t rows = 1 + static_cast<size_t>(below(rng, static_cast<int>(big)));
            const size_t cols = round % 3 == 0 ? rows : 1 + static_cast<size_t>(below(rng, static_cast<int>(big)));
            ASSERT_NO_FATAL_FAILURE(expect_same(make(rng, kind, rows, cols), kind.name));
            ++solved;
        }
    }
    EXPECT_EQ(solved, 240 * static_cast<int>(kinds().size()));
}

// Sums of a row part and a column part, where rounding decides the ties.
TEST_P(HungarianVersusReference, RoundedTies) {
    std::mt19937 rng(10);
    for (int round = 0; round < 2000; ++round) {
        const size_t rows = 2 + static_cast<size_t>(below(rng, 20));
        const size_t cols = 2 + static_cast<size_t>(below(rng, 20));
        ASSERT_NO_FATAL_FAILURE(expect_same(row_plus_column(rng, rows, cols), "row plus column"));
    }
}

// Sizes the benchmark and a busy scene reach.
TEST_P(HungarianVersusReference, LargeMatrices) {
    std::mt19937 rng(77);
    const size_t sizes[][2] = {{100, 100}, {200, 200}, {100, 160}, {160, 100}};
    for (const auto& s : sizes) {
        for (const char* name : {"uniform", "tracker-like", "quarters (ties)"}) {
            for (const Kind& kind : kinds()) {
                if (std::string(kind.name) != name) continue;
                ASSERT_NO_FATAL_FAILURE(expect_same(make(rng, kind, s[0], s[1]), kind.name));
            }
        }
    }
}

// Not-a-number and infinite costs where the method still ends (it never
// takes such an entry; a row or column with nothing else to take would keep
// it looking forever, in both solvers): never in the column (rows <=
// columns) or row (rows > columns) each least value starts from, at most
// one per row and column, off the diagonal.
TEST_P(HungarianVersusReference, NotANumberAndInfinity) {
    std::mt19937 rng(5150);
    for (int round = 0; round < 400; ++round) {
        const size_t rows = 2 + static_cast<size_t>(below(rng, 14));
        const size_t cols = 2 + static_cast<size_t>(below(rng, 14));
        Matrix m = make(rng, kinds()[round % 3 == 0 ? 1 : 0], rows, cols);
        std::vector<bool> row_used(rows), col_used(cols);
        for (int k = 0; k < 4; ++k) {
            const size_t i = 1 + static_cast<size_t>(below(rng, static_cast<int>(rows - 1)));
            const size_t j = 1 + static_cast<size_t>(below(rng, static_cast<int>(cols - 1)));
            if (i == j || row_used[i] || col_used[j]) continue;
            row_used[i] = col_used[j] = true;
            m[i][j] = k % 2 == 0 ? kNaN : kInfinity;
        }
        ASSERT_NO_FATAL_FAILURE(expect_same(m, "NaN and infinity"));
    }
}

// Entries at the top of the range: a step 5 may take h = DBL_MAX, and a
// covered row may overflow to infinity.
TEST_P(HungarianVersusReference, TopOfTheRange) {
    std::mt19937 rng(31337);
    for (int round = 0; round < 300; ++round) {
        const size_t rows = 1 + static_cast<size_t>(below(rng, 9));
        const size_t cols = 1 + static_cast<size_t>(below(rng, 9));
        Matrix m(rows, std::vector<double>(cols));
        for (auto& row : m) {
            for (double& v : row) {
                const int pick = below(rng, 4);
                v = pick == 0 ? DBL_MAX : pick == 1 ? 0.0 : pick == 2 ? DBL_MAX / 2 : uniform(rng) * DBL_MAX;
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_same(m, "top of the range"));
    }
}

// Negative entries are reported once each, by both, and solved alike.
TEST_P(HungarianVersusReference, NegativeEntries) {
    std::mt19937 rng(99);
    for (int round = 0; round < 30; ++round) {
        const size_t rows = 1 + static_cast<size_t>(below(rng, 6));
        const size_t cols = 1 + static_cast<size_t>(below(rng, 6));
        Matrix m = make(rng, kinds()[0], rows, cols);
        int negatives = 0;
        for (auto& row : m) {
            for (double& v : row) {
                if (below(rng, 3) == 0) {
                    v -= 1.5;
                    ++negatives;
                }
            }
        }
        ::testing::internal::CaptureStderr();
        ASSERT_NO_FATAL_FAILURE(expect_same(m, "negative entries"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        size_t lines = 0;
        for (size_t at = err.find("All matrix elements have to be non-negative.\n"); at != std::string::npos;
             at = err.find("All matrix elements have to be non-negative.\n", at + 1)) {
            ++lines;
        }
        // Solve and assignmentoptimal of both solvers: four reports each.
        EXPECT_EQ(lines, static_cast<size_t>(4 * negatives)) << err;
    }
}

// No rows, no columns, one of each.
TEST_P(HungarianVersusReference, EmptyAndSingle) {
    for (const Matrix& m : {Matrix{}, Matrix{{}}, Matrix{{}, {}, {}}, Matrix{{3.5}}, Matrix{{2, 1, 3}},
                            Matrix{{2}, {1}, {3}}}) {
        ASSERT_NO_FATAL_FAILURE(expect_same(m, "empty or single"));
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, HungarianVersusReference, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("TwoLanes") : std::string("Widest");
                         });

}  // namespace
