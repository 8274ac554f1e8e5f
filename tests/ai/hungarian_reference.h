// The assignment solver as it stood before it was made faster: the
// reference the solver's tests compare with, entry by entry, ties included.
// Kept here unchanged (a plain Munkres on a column-major copy, one full pass
// over the matrix per step 5); only its class name differs.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

namespace reference {

class ReferenceHungarian {
public:
    double Solve(const std::vector<std::vector<double>>& DistMatrix, std::vector<int>& Assignment);
    void assignmentoptimal(int* assignment, double* cost, const double* distMatrix, int nOfRows, int nOfColumns);
    void buildassignmentvector(int* assignment, const bool* starMatrix, int nOfRows, int nOfColumns);
    void computeassignmentcost(const int* assignment, double* cost, const double* distMatrix, int nOfRows);
    int step2a(bool* coveredColumns, const bool* starMatrix, int nOfRows, int nOfColumns);
    int step2b(const bool* coveredColumns, int nOfColumns, int minDim);
    int step3(const double* distMatrix, const int* starColOfRow, bool* primeMatrix, bool* coveredColumns,
              bool* coveredRows, int* scanFrom, int nOfRows, int nOfColumns, int* primeRow, int* primeCol);
    int step4(bool* starMatrix, int* starColOfRow, bool* primeMatrix, bool* coveredRows, int* scanFrom, int nOfRows,
              int nOfColumns, int row, int col);
    int step5(double* distMatrix, const bool* coveredColumns, const bool* coveredRows, int* scanFrom, int nOfRows,
              int nOfColumns);
};

// ---------------------------------------------------------------------------
// Optimal assignment (Munkres' method for rectangular matrices)
// ---------------------------------------------------------------------------

namespace {

// The step a solver pass goes to next.
enum : int { kStepDone = 0, kStep2a = 2, kStep2b = 20, kStep3 = 3, kStep4 = 4, kStep5 = 5 };

inline bool is_zero(double v) { return std::fabs(v) < DBL_EPSILON; }

}  // namespace

inline double ReferenceHungarian::Solve(const std::vector<std::vector<double>>& DistMatrix, std::vector<int>& Assignment) {
    Assignment.clear();
    const size_t nRows = DistMatrix.size();
    if (nRows == 0) return 0.0;
    const size_t nCols = DistMatrix[0].size();

    // Column-major copy: entry (i, j) at i + nRows * j.
    std::vector<double> distMatrixIn(nRows * nCols);
    for (size_t i = 0; i < nRows; ++i) {
        const std::vector<double>& row = DistMatrix[i];
        for (size_t j = 0; j < nCols; ++j) distMatrixIn[i + nRows * j] = row[j];
    }

    std::vector<int> assignment(nRows, -1);
    double cost = 0.0;
    assignmentoptimal(assignment.data(), &cost, distMatrixIn.data(), static_cast<int>(nRows), static_cast<int>(nCols));
    Assignment = std::move(assignment);
    return cost;
}

inline void ReferenceHungarian::assignmentoptimal(int* assignment, double* cost, const double* distMatrixIn, int nOfRows,
                                           int nOfColumns) {
    *cost = 0;
    for (int row = 0; row < nOfRows; ++row) assignment[row] = -1;

    const size_t nOfElements = static_cast<size_t>(nOfRows) * static_cast<size_t>(nOfColumns);
    std::vector<double> dist(distMatrixIn, distMatrixIn + nOfElements);
    for (size_t k = 0; k < nOfElements; ++k) {
        if (dist[k] < 0) std::cerr << "All matrix elements have to be non-negative." << std::endl;
    }

    // Flag arrays as bytes: vector<bool> has no data pointer. Beside the
    // star flags each row keeps the column of its star (-1: none), and each
    // column the first row that may still hold an uncovered zero, so that a
    // scan never looks twice at what cannot have changed.
    const size_t flagElements = nOfElements > 0 ? nOfElements : 1;
    std::unique_ptr<bool[]> coveredColumns(new bool[nOfColumns > 0 ? nOfColumns : 1]());
    std::unique_ptr<bool[]> coveredRows(new bool[nOfRows > 0 ? nOfRows : 1]());
    std::unique_ptr<bool[]> starMatrix(new bool[flagElements]());
    std::unique_ptr<bool[]> primeMatrix(new bool[flagElements]());
    std::vector<int> starColOfRow(static_cast<size_t>(nOfRows), -1);
    std::vector<int> scanFrom(static_cast<size_t>(nOfColumns > 0 ? nOfColumns : 1), 0);
    double* d = dist.data();

    int minDim;
    if (nOfRows <= nOfColumns) {
        minDim = nOfRows;
        for (int row = 0; row < nOfRows; ++row) {
            double minValue = d[row];
            for (int col = 1; col < nOfColumns; ++col) minValue = std::min(minValue, d[row + nOfRows * col]);
            for (int col = 0; col < nOfColumns; ++col) d[row + nOfRows * col] -= minValue;
        }
        for (int row = 0; row < nOfRows; ++row) {
            for (int col = 0; col < nOfColumns; ++col) {
                if (is_zero(d[row + nOfRows * col]) && !coveredColumns[col]) {
                    starMatrix[row + nOfRows * col] = true;
                    starColOfRow[static_cast<size_t>(row)] = col;
                    coveredColumns[col] = true;
                    break;
                }
            }
        }
    } else {
        minDim = nOfColumns;
        for (int col = 0; col < nOfColumns; ++col) {
            double* column = d + static_cast<size_t>(nOfRows) * col;
            const double minValue = *std::min_element(column, column + nOfRows);
            for (int row = 0; row < nOfRows; ++row) column[row] -= minValue;
        }
        for (int col = 0; col < nOfColumns; ++col) {
            for (int row = 0; row < nOfRows; ++row) {
                if (is_zero(d[row + nOfRows * col]) && !coveredRows[row]) {
                    starMatrix[row + nOfRows * col] = true;
                    starColOfRow[static_cast<size_t>(row)] = col;
                    coveredColumns[col] = true;
                    coveredRows[row] = true;
                    break;
                }
            }
        }
        for (int row = 0; row < nOfRows; ++row) coveredRows[row] = false;
    }

    // The steps run in a loop, each naming the next one.
    int step = kStep2b;
    int primeRow = -1;
    int primeCol = -1;
    while (step != kStepDone) {
        switch (step) {
        case kStep2a:
            step = step2a(coveredColumns.get(), starMatrix.get(), nOfRows, nOfColumns);
            break;
        case kStep2b:
            step = step2b(coveredColumns.get(), nOfColumns, minDim);
            break;
        case kStep3:
            step = step3(d, starColOfRow.data(), primeMatrix.get(), coveredColumns.get(), coveredRows.get(),
                         scanFrom.data(), nOfRows, nOfColumns, &primeRow, &primeCol);
            break;
        case kStep4:
            step = step4(starMatrix.get(), starColOfRow.data(), primeMatrix.get(), coveredRows.get(), scanFrom.data(),
                         nOfRows, nOfColumns, primeRow, primeCol);
            break;
        case kStep5:
            step = step5(d, coveredColumns.get(), coveredRows.get(), scanFrom.data(), nOfRows, nOfColumns);
            break;
        default:
            step = kStepDone;
            break;
        }
    }

    buildassignmentvector(assignment, starMatrix.get(), nOfRows, nOfColumns);
    computeassignmentcost(assignment, cost, distMatrixIn, nOfRows);
}

inline void ReferenceHungarian::buildassignmentvector(int* assignment, const bool* starMatrix, int nOfRows,
                                               int nOfColumns) {
    for (int row = 0; row < nOfRows; ++row) {
        for (int col = 0; col < nOfColumns; ++col) {
            if (starMatrix[row + nOfRows * col]) {
                assignment[row] = col;
                break;
            }
        }
    }
}

inline void ReferenceHungarian::computeassignmentcost(const int* assignment, double* cost, const double* distMatrix,
                                               int nOfRows) {
    for (int row = 0; row < nOfRows; ++row) {
        const int col = assignment[row];
        if (col >= 0) *cost += distMatrix[row + nOfRows * col];
    }
}

inline int ReferenceHungarian::step2a(bool* coveredColumns, const bool* starMatrix, int nOfRows, int nOfColumns) {
    for (int col = 0; col < nOfColumns; ++col) {
        const bool* column = starMatrix + static_cast<size_t>(nOfRows) * col;
        for (int row = 0; row < nOfRows; ++row) {
            if (column[row]) {
                coveredColumns[col] = true;
                break;
            }
        }
    }
    return kStep2b;
}

inline int ReferenceHungarian::step2b(const bool* coveredColumns, int nOfColumns, int minDim) {
    const int covered = static_cast<int>(std::count(coveredColumns, coveredColumns + nOfColumns, true));
    return covered == minDim ? kStepDone : kStep3;
}

// Scans the uncovered columns in order and, in each, the uncovered rows in
// order for a zero, priming the first one found. A column's scan resumes
// where the last one stopped: within this step values do not change and
// rows are only ever covered, so the rows passed hold no uncovered zero.
inline int ReferenceHungarian::step3(const double* distMatrix, const int* starColOfRow, bool* primeMatrix,
                              bool* coveredColumns, bool* coveredRows, int* scanFrom, int nOfRows, int nOfColumns,
                              int* primeRow, int* primeCol) {
    bool zerosFound = true;
    while (zerosFound) {
        zerosFound = false;
        for (int col = 0; col < nOfColumns; ++col) {
            if (coveredColumns[col]) continue;
            const double* column = distMatrix + static_cast<size_t>(nOfRows) * col;
            int row = scanFrom[col];
            while (row < nOfRows && (coveredRows[row] || !is_zero(column[row]))) ++row;
            scanFrom[col] = row;
            if (row == nOfRows) continue;
            primeMatrix[row + nOfRows * col] = true;
            const int starCol = starColOfRow[row];
            if (starCol < 0) {
                // No star in its row: the path of step 4 starts here.
                *primeRow = row;
                *primeCol = col;
                return kStep4;
            }
            coveredRows[row] = true;
            coveredColumns[starCol] = false;
            scanFrom[col] = row + 1;
            zerosFound = true;
        }
    }
    return kStep5;
}

inline int ReferenceHungarian::step4(bool* starMatrix, int* starColOfRow, bool* primeMatrix, bool* coveredRows,
                              int* scanFrom, int nOfRows, int nOfColumns, int row, int col) {
    const size_t nOfElements = static_cast<size_t>(nOfRows) * static_cast<size_t>(nOfColumns);
    // The path alternates star (in the column) and prime (in the row); the
    // stars it finds are those before this step, so collect it first.
    std::vector<std::pair<int, int>> unstar;
    std::vector<std::pair<int, int>> star{{row, col}};
    int starCol = col;
    for (;;) {
        int starRow = 0;
        while (starRow < nOfRows && !starMatrix[starRow + nOfRows * starCol]) ++starRow;
        if (starRow == nOfRows) break;
        unstar.emplace_back(starRow, starCol);
        int primeCol = 0;
        while (primeCol < nOfColumns && !primeMatrix[starRow + nOfRows * primeCol]) ++primeCol;
        star.emplace_back(starRow, primeCol);
        starCol = primeCol;
    }
    for (const auto& [r, c] : unstar) {
        starMatrix[r + nOfRows * c] = false;
        starColOfRow[r] = -1;
    }
    for (const auto& [r, c] : star) {
        starMatrix[r + nOfRows * c] = true;
        starColOfRow[r] = c;
    }

    std::fill(primeMatrix, primeMatrix + nOfElements, false);
    std::fill(coveredRows, coveredRows + nOfRows, false);
    // Rows are uncovered again: every column is scanned from the top.
    std::fill(scanFrom, scanFrom + nOfColumns, 0);
    return kStep2a;
}

inline int ReferenceHungarian::step5(double* distMatrix, const bool* coveredColumns, const bool* coveredRows,
                              int* scanFrom, int nOfRows, int nOfColumns) {
    double h = DBL_MAX;
    for (int col = 0; col < nOfColumns; ++col) {
        if (coveredColumns[col]) continue;
        const double* column = distMatrix + static_cast<size_t>(nOfRows) * col;
        double m = DBL_MAX;
        for (int row = 0; row < nOfRows; ++row) m = std::min(m, coveredRows[row] ? DBL_MAX : column[row]);
        h = std::min(h, m);
    }
    // Covered rows gain h, uncovered columns lose it; an entry in both gets
    // the two operations in that order, as two separate passes would do
    // (adding 0.0 leaves a value as it is).
    for (int col = 0; col < nOfColumns; ++col) {
        double* column = distMatrix + static_cast<size_t>(nOfRows) * col;
        if (coveredColumns[col]) {
            for (int row = 0; row < nOfRows; ++row) column[row] += coveredRows[row] ? h : 0.0;
            continue;
        }
        for (int row = 0; row < nOfRows; ++row) column[row] = (column[row] + (coveredRows[row] ? h : 0.0)) - h;
        // New zeros can only appear here, in uncovered rows: the next scan of
        // this column starts at the first of them.
        for (int row = 0; row < scanFrom[col]; ++row) {
            if (!coveredRows[row] && is_zero(column[row])) {
                scanFrom[col] = row;
                break;
            }
        }
    }
    return kStep3;
}


}  // namespace reference
