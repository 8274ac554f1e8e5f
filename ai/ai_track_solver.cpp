// The optimal assignment (see ai_track_solver.h).
#include "ai/ai_track_solver.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

// ---------------------------------------------------------------------------
// Optimal assignment (Munkres' method for rectangular matrices)
// ---------------------------------------------------------------------------
//
// The steps, their order and every value they compute are those of the plain
// method: the zeros found, the primes, stars and covers, and each entry's
// value, bit for bit (each step 5 does to an entry what the plain pass does,
// in the same order). What differs is only the work:
// - a covered row's values are taken out into a buffer of their own while it
//   is covered, so that a step 5 runs over whole columns (the uncovered ones,
//   in every row: the covered rows' places there are not used meanwhile) and
//   whole buffer rows, 2 or 4 doubles at a time;
// - an uncovered column keeps its least value in the uncovered rows: a step 5
//   takes h off it (rounding keeps the order of values that all lose the same
//   h), so only a column whose least value was in a row just covered looks
//   at its values again;
// - the zeros of a column are listed when its least value becomes a zero,
//   so the zero scans of step 3 read short lists, in the plain scan's order.

namespace {

// The step a solver pass goes to next.
enum : int { kStepDone = 0, kStep2a = 2, kStep2b = 20, kStep3 = 3, kStep4 = 4, kStep5 = 5 };

inline bool is_zero(double v) { return std::fabs(v) < DBL_EPSILON; }

constexpr double kInf = std::numeric_limits<double>::infinity();

// Vector kernels for a vector type V of 2 or 4 doubles. Each lane computes
// what the scalar statement computes, so both give the same bits.
using v2d = double __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));

#define SOLVER_KERNEL inline __attribute__((always_inline))

template <class V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

template <class V>
SOLVER_KERNEL void vload(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
SOLVER_KERNEL void vstore(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}
template <class V>
SOLVER_KERNEL void vsplat(V& v, double x) {
    for (int k = 0; k < kLanes<V>; ++k) v[k] = x;
}
// m = v < m ? v : m, lane by lane: a NaN never replaces m.
template <class V>
SOLVER_KERNEL void vmin(V& m, const V& v) {
    m = v < m ? v : m;
}
template <class V>
SOLVER_KERNEL double vlowest(const V& m) {
    double r = m[0];
    for (int k = 1; k < kLanes<V>; ++k) r = m[k] < r ? m[k] : r;
    return r;
}

// The least of x + mask over n entries; +inf when none is below it (NaN
// never counts). mask is 0 for an uncovered row, +inf for a covered one.
template <class V>
SOLVER_KERNEL double masked_min(const double* x, const double* mask, int n) {
    constexpr int L = kLanes<V>;
    V m0, m1, a, b, c, e;
    vsplat(m0, kInf);
    vsplat(m1, kInf);
    int i = 0;
    for (; i + 2 * L <= n; i += 2 * L) {
        vload(a, x + i);
        vload(b, mask + i);
        vload(c, x + i + L);
        vload(e, mask + i + L);
        vmin(m0, V(a + b));
        vmin(m1, V(c + e));
    }
    vmin(m0, m1);
    double m = vlowest(m0);
    for (; i < n; ++i) {
        const double v = x[i] + mask[i];
        m = v < m ? v : m;
    }
    return m;
}

// m = std::min(m, x), entry by entry.
template <class V>
SOLVER_KERNEL void fold_min(double* m, const double* x, int n) {
    constexpr int L = kLanes<V>;
    V a, v;
    int i = 0;
    for (; i + L <= n; i += L) {
        vload(a, m + i);
        vload(v, x + i);
        vmin(a, v);
        vstore(m + i, a);
    }
    for (; i < n; ++i) m[i] = std::min(m[i], x[i]);
}

// x -= m, entry by entry.
template <class V>
SOLVER_KERNEL void sub_each(double* x, const double* m, int n) {
    constexpr int L = kLanes<V>;
    V a, b;
    int i = 0;
    for (; i + L <= n; i += L) {
        vload(a, x + i);
        vload(b, m + i);
        vstore(x + i, V(a - b));
    }
    for (; i < n; ++i) x[i] -= m[i];
}

// The listed columns of d (rows values each) lose h in every row.
template <class V>
SOLVER_KERNEL void sub_columns(double* d, int rows, const int* cols, int count, double h) {
    constexpr int L = kLanes<V>;
    V hv, a, b;
    vsplat(hv, h);
    for (int k = 0; k < count; ++k) {
        double* x = d + static_cast<size_t>(rows) * static_cast<size_t>(cols[k]);
        int i = 0;
        for (; i + 2 * L <= rows; i += 2 * L) {
            vload(a, x + i);
            vload(b, x + i + L);
            vstore(x + i, V(a - hv));
            vstore(x + i + L, V(b - hv));
        }
        for (; i < rows; ++i) x[i] -= h;
    }
}

// count rows of n values: each value gains h and then loses sub (h in an
// uncovered column, 0 in a covered one; x - 0 is x).
template <class V>
SOLVER_KERNEL void add_sub_rows(double* x, int count, int n, const double* sub, double h) {
    constexpr int L = kLanes<V>;
    V hv, a, b, s, t;
    vsplat(hv, h);
    for (int r = 0; r < count; ++r, x += n) {
        int i = 0;
        for (; i + 2 * L <= n; i += 2 * L) {
            vload(a, x + i);
            vload(s, sub + i);
            vload(b, x + i + L);
            vload(t, sub + i + L);
            vstore(x + i, V((a + hv) - s));
            vstore(x + i + L, V((b + hv) - t));
        }
        for (; i < n; ++i) x[i] = (x[i] + h) - sub[i];
    }
}

// Appends to out each index i < n with skip[i] 0 where x[i] is a zero.
// The values are 0 or more (or NaN), so a block whose least value is not a
// zero holds none.
template <class V>
SOLVER_KERNEL void find_zeros(const double* x, const unsigned char* skip, int n, std::vector<int>& out) {
    constexpr int kBlock = 16;
    constexpr int L = kLanes<V>;
    V m, a;
    int i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        vload(m, x + i);
        for (int k = L; k < kBlock; k += L) {
            vload(a, x + i + k);
            vmin(m, a);
        }
        if (!(vlowest(m) < DBL_EPSILON)) continue;
        for (int k = i; k < i + kBlock; ++k) {
            if (is_zero(x[k]) && !skip[k]) out.push_back(k);
        }
    }
    for (; i < n; ++i) {
        if (is_zero(x[i]) && !skip[i]) out.push_back(i);
    }
}

// The kernels in use: 4 doubles at a time where the processor has AVX2,
// else 2 (SSE2 on x86-64, NEON on Arm).
struct solver_kernels {
    double (*masked_min)(const double*, const double*, int);
    void (*fold_min)(double*, const double*, int);
    void (*sub_each)(double*, const double*, int);
    void (*sub_columns)(double*, int, const int*, int, double);
    void (*add_sub_rows)(double*, int, int, const double*, double);
    void (*find_zeros)(const double*, const unsigned char*, int, std::vector<int>&);
};

#define SOLVER_KERNEL_SET(name, V, target)                                                                   \
    struct name {                                                                                            \
        target static double masked_min(const double* x, const double* m, int n) {                           \
            return ::masked_min<V>(x, m, n);                                                                 \
        }                                                                                                    \
        target static void fold_min(double* m, const double* x, int n) { ::fold_min<V>(m, x, n); }           \
        target static void sub_each(double* x, const double* m, int n) { ::sub_each<V>(x, m, n); }           \
        target static void sub_columns(double* d, int rows, const int* c, int k, double h) {                 \
            ::sub_columns<V>(d, rows, c, k, h);                                                              \
        }                                                                                                    \
        target static void add_sub_rows(double* x, int count, int n, const double* s, double h) {            \
            ::add_sub_rows<V>(x, count, n, s, h);                                                            \
        }                                                                                                    \
        target static void find_zeros(const double* x, const unsigned char* skip, int n, std::vector<int>& o) { \
            ::find_zeros<V>(x, skip, n, o);                                                                  \
        }                                                                                                    \
        static solver_kernels set() {                                                                        \
            return {&masked_min, &fold_min, &sub_each, &sub_columns, &add_sub_rows, &find_zeros};            \
        }                                                                                                    \
    };

SOLVER_KERNEL_SET(kernels_2, v2d, )
#if defined(__x86_64__)
SOLVER_KERNEL_SET(kernels_4, v4d, __attribute__((target("avx2"))))
#endif

std::atomic<bool> s_two_lanes{false};

const solver_kernels& kernels() {
    static const solver_kernels two = kernels_2::set();
#if defined(__x86_64__)
    static const solver_kernels best = __builtin_cpu_supports("avx2") ? kernels_4::set() : two;
#else
    static const solver_kernels& best = two;
#endif
    return s_two_lanes.load(std::memory_order_relaxed) ? two : best;
}

// A row of a column-major matrix (stride apart) to consecutive places, and
// back.
void gather_row(const double* src, size_t stride, double* dst, int n) {
    int c = 0;
    for (; c + 4 <= n; c += 4, src += 4 * stride) {
        const double a = src[0], b = src[stride], e = src[2 * stride], f = src[3 * stride];
        dst[c] = a;
        dst[c + 1] = b;
        dst[c + 2] = e;
        dst[c + 3] = f;
    }
    for (; c < n; ++c, src += stride) dst[c] = *src;
}
void scatter_row(const double* src, double* dst, size_t stride, int n) {
    int c = 0;
    for (; c + 4 <= n; c += 4, dst += 4 * stride) {
        dst[0] = src[c];
        dst[stride] = src[c + 1];
        dst[2 * stride] = src[c + 2];
        dst[3 * stride] = src[c + 3];
    }
    for (; c < n; ++c, dst += stride) *dst = src[c];
}

}  // namespace

void hungarian_use_two_lanes(bool on) { s_two_lanes.store(on, std::memory_order_relaxed); }

// The working state of one solve.
struct HungarianAlgorithm::Work {
    int rows = 0;
    int cols = 0;
    int minDim = 0;
    // The column-major working copy. A covered row's values live in rowBuf
    // (the rows one after another, in the order they were covered) until
    // the phase ends; its places in d are not used meanwhile.
    double* d = nullptr;
    std::vector<double> rowBuf;
    std::vector<int> coveredList;
    std::vector<unsigned char> coveredRows, coveredCols;
    int coveredColumnCount = 0;
    std::vector<double> rowMask;  // 0 for an uncovered row, +inf for a covered one
    std::vector<int> openCols;    // the uncovered columns
    std::vector<double> colSub;   // h in an uncovered column, 0 in a covered one
    // Stars and primes: at most one per row and per column.
    std::vector<int> starColOfRow, starRowOfCol, primeColOfRow;
    // An uncovered column's least value in the uncovered rows (stale: to be
    // looked for again).
    std::vector<double> colMin;
    std::vector<unsigned char> colStale;
    // Per column, the uncovered rows with a zero in ascending order, as
    // zeroPool[zeroHead, zeroEnd) (rows covered since are passed over), and
    // a bit per column that has any.
    std::vector<int> zeroPool;
    std::vector<int> zeroHead, zeroEnd;
    std::vector<std::uint64_t> zeroBits;

    double* column(int c) const { return d + static_cast<size_t>(rows) * static_cast<size_t>(c); }

    void clear_zeros() {
        zeroPool.clear();
        std::fill(zeroBits.begin(), zeroBits.end(), 0);
    }
    // Lists the zeros in the uncovered rows of column c.
    void note_zeros(int c) {
        const size_t begin = zeroPool.size();
        kernels().find_zeros(column(c), coveredRows.data(), rows, zeroPool);
        if (zeroPool.size() == begin) return;
        zeroHead[static_cast<size_t>(c)] = static_cast<int>(begin);
        zeroEnd[static_cast<size_t>(c)] = static_cast<int>(zeroPool.size());
        zeroBits[static_cast<size_t>(c) >> 6] |= std::uint64_t{1} << (c & 63);
    }
    void cover_row(int r) {
        coveredRows[static_cast<size_t>(r)] = 1;
        rowMask[static_cast<size_t>(r)] = kInf;
        double* buf = rowBuf.data() + coveredList.size() * static_cast<size_t>(cols);
        coveredList.push_back(r);
        gather_row(d + r, static_cast<size_t>(rows), buf, cols);
        // An uncovered column whose least value was in this row looks again.
        for (int col : openCols) {
            const size_t c = static_cast<size_t>(col);
            if (buf[c] == colMin[c]) colStale[c] = 1;
        }
    }
    void uncover_column(int c) {
        coveredCols[static_cast<size_t>(c)] = 0;
        --coveredColumnCount;
        openCols.push_back(c);
        const double m = kernels().masked_min(column(c), rowMask.data(), rows);
        colMin[static_cast<size_t>(c)] = m;
        colStale[static_cast<size_t>(c)] = 0;
        if (is_zero(m)) note_zeros(c);
    }
};

namespace {

// The working storage, kept from solve to solve on each thread: the
// allocator gives blocks of this size back to the kernel when they are
// freed, and faulting them in again on the next solve costs more than the
// solve itself (several times, on a loaded host).
struct solver_scratch {
    std::vector<double> copy;  // the column-major copy
    HungarianAlgorithm::Work work;
};

solver_scratch& scratch() {
    static thread_local solver_scratch s;
    return s;
}

// Makes v hold at least n values (kept ones are overwritten before use).
void grow(std::vector<double>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace

double HungarianAlgorithm::Solve(const std::vector<std::vector<double>>& DistMatrix, std::vector<int>& Assignment) {
    Assignment.clear();
    const size_t nRows = DistMatrix.size();
    if (nRows == 0) return 0.0;
    const size_t nCols = DistMatrix[0].size();

    // Column-major copy: entry (i, j) at i + nRows * j. It is also the
    // working copy; the cost is summed from the rows given.
    std::vector<double>& work = scratch().copy;
    grow(work, nRows * nCols);
    for (size_t i = 0; i < nRows; ++i) {
        const std::vector<double>& row = DistMatrix[i];
        for (size_t j = 0; j < nCols; ++j) work[i + nRows * j] = row[j];
    }

    std::vector<int> assignment(nRows, -1);
    solve(work.data(), static_cast<int>(nRows), static_cast<int>(nCols), assignment.data());
    double cost = 0.0;
    for (size_t i = 0; i < nRows; ++i) {
        if (assignment[i] >= 0) cost += DistMatrix[i][static_cast<size_t>(assignment[i])];
    }
    Assignment = std::move(assignment);
    return cost;
}

void HungarianAlgorithm::assignmentoptimal(int* assignment, double* cost, const double* distMatrixIn, int nOfRows,
                                           int nOfColumns) {
    *cost = 0;
    const size_t nOfElements = static_cast<size_t>(nOfRows) * static_cast<size_t>(nOfColumns);
    std::vector<double>& dist = scratch().copy;
    grow(dist, nOfElements);
    std::copy(distMatrixIn, distMatrixIn + nOfElements, dist.data());
    solve(dist.data(), nOfRows, nOfColumns, assignment);
    computeassignmentcost(assignment, cost, distMatrixIn, nOfRows);
}

void HungarianAlgorithm::solve(double* d, int nOfRows, int nOfColumns, int* assignment) {
    for (int row = 0; row < nOfRows; ++row) assignment[row] = -1;
    const size_t R = static_cast<size_t>(nOfRows), C = static_cast<size_t>(nOfColumns);
    for (size_t k = 0; k < R * C; ++k) {
        if (d[k] < 0) std::cerr << "All matrix elements have to be non-negative." << std::endl;
    }
    if (nOfRows == 0 || nOfColumns == 0) return;

    Work& w = scratch().work;
    w.rows = nOfRows;
    w.cols = nOfColumns;
    w.minDim = 0;
    w.d = d;
    w.coveredColumnCount = 0;
    w.coveredList.clear();
    w.openCols.clear();
    w.zeroPool.clear();
    w.coveredCols.assign(C, 0);
    w.starColOfRow.assign(R, -1);
    w.starRowOfCol.assign(C, -1);
    const solver_kernels& k = kernels();

    if (nOfRows <= nOfColumns) {
        w.minDim = nOfRows;
        // Each row's least value (std::min from the first column on, so a NaN
        // there stays), taken off the row.
        std::vector<double> rowMin(d, d + R);
        for (size_t col = 1; col < C; ++col) k.fold_min(rowMin.data(), d + R * col, nOfRows);
        for (size_t col = 0; col < C; ++col) k.sub_each(d + R * col, rowMin.data(), nOfRows);
        for (int row = 0; row < nOfRows; ++row) {
            for (int col = 0; col < nOfColumns; ++col) {
                if (is_zero(d[row + nOfRows * col]) && !w.coveredCols[static_cast<size_t>(col)]) {
                    w.starColOfRow[static_cast<size_t>(row)] = col;
                    w.starRowOfCol[static_cast<size_t>(col)] = row;
                    w.coveredCols[static_cast<size_t>(col)] = 1;
                    ++w.coveredColumnCount;
                    break;
                }
            }
        }
    } else {
        w.minDim = nOfColumns;
        for (int col = 0; col < nOfColumns; ++col) {
            double* column = w.column(col);
            const double minValue = *std::min_element(column, column + nOfRows);
            for (int row = 0; row < nOfRows; ++row) column[row] -= minValue;
        }
        for (int col = 0; col < nOfColumns; ++col) {
            const double* column = w.column(col);
            for (int row = 0; row < nOfRows; ++row) {
                if (is_zero(column[row]) && w.starColOfRow[static_cast<size_t>(row)] < 0) {
                    w.starColOfRow[static_cast<size_t>(row)] = col;
                    w.starRowOfCol[static_cast<size_t>(col)] = row;
                    w.coveredCols[static_cast<size_t>(col)] = 1;
                    ++w.coveredColumnCount;
                    break;
                }
            }
        }
    }

    if (w.coveredColumnCount != w.minDim) {
        grow(w.rowBuf, R * C);
        w.coveredList.reserve(R);
        w.coveredRows.assign(R, 0);
        w.rowMask.assign(R, 0.0);
        w.openCols.reserve(C);
        w.colSub.resize(C);
        w.primeColOfRow.assign(R, -1);
        w.colMin.assign(C, kInf);
        w.colStale.assign(C, 0);
        w.zeroPool.reserve(R);
        w.zeroHead.assign(C, 0);
        w.zeroEnd.assign(C, 0);
        w.zeroBits.assign((C + 63) / 64, 0);
        for (int col = 0; col < nOfColumns; ++col) {
            if (w.coveredCols[static_cast<size_t>(col)]) continue;
            w.openCols.push_back(col);
            const double m = k.masked_min(w.column(col), w.rowMask.data(), nOfRows);
            w.colMin[static_cast<size_t>(col)] = m;
            if (is_zero(m)) w.note_zeros(col);
        }
    }

    // The steps run in a loop, each naming the next one.
    int step = kStep2b;
    int primeRow = -1;
    int primeCol = -1;
    while (step != kStepDone) {
        switch (step) {
        case kStep2a:
            step = step2a(w);
            break;
        case kStep2b:
            step = step2b(w);
            break;
        case kStep3:
            step = step3(w, &primeRow, &primeCol);
            break;
        case kStep4:
            step = step4(w, primeRow, primeCol);
            break;
        case kStep5:
            step = step5(w);
            break;
        default:
            step = kStepDone;
            break;
        }
    }
    buildassignmentvector(assignment, w.starColOfRow.data(), nOfRows);
}

void HungarianAlgorithm::buildassignmentvector(int* assignment, const int* starColOfRow, int nOfRows) {
    for (int row = 0; row < nOfRows; ++row) assignment[row] = starColOfRow[row];
}

void HungarianAlgorithm::computeassignmentcost(const int* assignment, double* cost, const double* distMatrix,
                                               int nOfRows) {
    for (int row = 0; row < nOfRows; ++row) {
        const int col = assignment[row];
        if (col >= 0) *cost += distMatrix[row + nOfRows * col];
    }
}

// Covers every column with a star: after step 4 these are the columns
// uncovered in the phase and the one its path began in. The rows covered in
// the phase are uncovered: their values go back into the matrix, and the
// uncovered columns' least values take them in.
int HungarianAlgorithm::step2a(Work& w) {
    size_t keep = 0;
    for (size_t i = 0; i < w.openCols.size(); ++i) {
        const int col = w.openCols[i];
        if (w.starRowOfCol[static_cast<size_t>(col)] >= 0) {
            w.coveredCols[static_cast<size_t>(col)] = 1;
            ++w.coveredColumnCount;
        } else {
            w.openCols[keep++] = col;
        }
    }
    w.openCols.resize(keep);
    if (w.coveredColumnCount == w.minDim) return kStep2b;

    const int rows = w.rows, cols = w.cols;
    for (int col : w.openCols) {
        const size_t c = static_cast<size_t>(col);
        if (!w.colStale[c]) continue;
        w.colStale[c] = 0;
        w.colMin[c] = kernels().masked_min(w.column(col), w.rowMask.data(), rows);
    }
    for (size_t i = 0; i < w.coveredList.size(); ++i) {
        const int r = w.coveredList[i];
        const double* buf = w.rowBuf.data() + i * static_cast<size_t>(cols);
        for (int col : w.openCols) {
            const double v = buf[col];
            double& m = w.colMin[static_cast<size_t>(col)];
            m = v < m ? v : m;
        }
        scatter_row(buf, w.d + r, static_cast<size_t>(rows), cols);
        w.coveredRows[static_cast<size_t>(r)] = 0;
        w.rowMask[static_cast<size_t>(r)] = 0.0;
    }
    w.coveredList.clear();
    w.clear_zeros();
    for (int col : w.openCols) {
        if (is_zero(w.colMin[static_cast<size_t>(col)])) w.note_zeros(col);
    }
    return kStep2b;
}

int HungarianAlgorithm::step2b(const Work& w) { return w.coveredColumnCount == w.minDim ? kStepDone : kStep3; }

// Scans the uncovered columns in order and, in each, the uncovered rows in
// order for a zero, priming the first one found. A zero primed in a row with
// a star covers the row and uncovers the star's column, and the scan goes on
// with the next column; a pass that primed something is followed by
// another. The columns without a zero in an uncovered row are passed over
// (their bit is clear) and a column's zeros are read from its list.
int HungarianAlgorithm::step3(Work& w, int* primeRow, int* primeCol) {
    const int words = static_cast<int>(w.zeroBits.size());
    bool zerosFound = true;
    while (zerosFound) {
        zerosFound = false;
        int col = 0;
        for (;;) {
            // The next column from col on with a zero listed.
            int word = col >> 6;
            if (word >= words) break;
            std::uint64_t bits = w.zeroBits[static_cast<size_t>(word)] & (~std::uint64_t{0} << (col & 63));
            while (bits == 0 && ++word < words) bits = w.zeroBits[static_cast<size_t>(word)];
            if (bits == 0) break;
            col = word * 64 + __builtin_ctzll(bits);
            const size_t c = static_cast<size_t>(col);
            int& head = w.zeroHead[c];
            const int end = w.zeroEnd[c];
            while (head < end && w.coveredRows[static_cast<size_t>(w.zeroPool[static_cast<size_t>(head)])]) ++head;
            if (head == end) {
                w.zeroBits[c >> 6] &= ~(std::uint64_t{1} << (col & 63));
                ++col;
                continue;
            }
            const int row = w.zeroPool[static_cast<size_t>(head)];
            w.primeColOfRow[static_cast<size_t>(row)] = col;
            const int starCol = w.starColOfRow[static_cast<size_t>(row)];
            if (starCol < 0) {
                // No star in its row: the path of step 4 starts here.
                *primeRow = row;
                *primeCol = col;
                return kStep4;
            }
            w.cover_row(row);
            w.uncover_column(starCol);
            ++head;
            zerosFound = true;
            ++col;
        }
    }
    return kStep5;
}

// The path alternates star (in the column) and prime (in the row) from the
// primed zero; its stars are unstarred and its primes starred. The primes go
// and the rows are uncovered (by step 2a, which puts their values back).
int HungarianAlgorithm::step4(Work& w, int row, int col) {
    int r = row, c = col;
    for (;;) {
        const int starRow = w.starRowOfCol[static_cast<size_t>(c)];
        w.starColOfRow[static_cast<size_t>(r)] = c;
        w.starRowOfCol[static_cast<size_t>(c)] = r;
        if (starRow < 0) break;
        r = starRow;
        c = w.primeColOfRow[static_cast<size_t>(starRow)];
    }
    std::fill(w.primeColOfRow.begin(), w.primeColOfRow.end(), -1);
    return kStep2a;
}

// h is the least value in an uncovered row and column. Covered rows gain h
// and uncovered columns lose it: an uncovered column's values in the
// uncovered rows become x - h, a covered row's values (x + h) - h in an
// uncovered column and x + h in a covered one, as the two passes of the
// plain method make them.
int HungarianAlgorithm::step5(Work& w) {
    const solver_kernels& k = kernels();
    double h = DBL_MAX;
    for (int col : w.openCols) {
        const size_t c = static_cast<size_t>(col);
        if (w.colStale[c]) {
            w.colStale[c] = 0;
            w.colMin[c] = k.masked_min(w.column(col), w.rowMask.data(), w.rows);
        }
        h = std::min(h, w.colMin[c]);
    }
    k.sub_columns(w.d, w.rows, w.openCols.data(), static_cast<int>(w.openCols.size()), h);
    std::fill(w.colSub.begin(), w.colSub.end(), 0.0);
    for (int col : w.openCols) w.colSub[static_cast<size_t>(col)] = h;
    k.add_sub_rows(w.rowBuf.data(), static_cast<int>(w.coveredList.size()), w.cols, w.colSub.data(), h);
    w.clear_zeros();
    for (int col : w.openCols) {
        // Every value the least one is taken over lost h, and rounding keeps
        // their order: the least is the old one less h.
        const double m = w.colMin[static_cast<size_t>(col)] - h;
        w.colMin[static_cast<size_t>(col)] = m;
        if (is_zero(m)) w.note_zeros(col);
    }
    return kStep3;
}
