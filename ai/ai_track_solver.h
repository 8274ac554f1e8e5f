// The optimal assignment the tracker pairs tracks and detections with
// (Munkres' method for rectangular matrices).
#pragma once

#include <vector>

// Optimal rectangular assignment (Munkres) on a cost matrix of one row per
// track and one column per detection. No state of its own between calls.
class HungarianAlgorithm {
public:
    // Fills assignment (emptied first) with one entry per row: the column
    // given to it, or -1. Returns the total cost of the assigned entries.
    // Every row must be as long as the first. No rows: empty, cost 0.
    double Solve(const std::vector<std::vector<double>>& DistMatrix, std::vector<int>& Assignment);

    // The solver on a column-major matrix (entry (row, col) at
    // row + nOfRows * col); assignment holds nOfRows ints.
    void assignmentoptimal(int* assignment, double* cost, const double* distMatrix, int nOfRows, int nOfColumns);

    // The working state of one solve (ai_track.cpp), and the steps of the
    // method on it. Each step returns the step that follows (0 when the
    // stars are the result).
    struct Work;
    void buildassignmentvector(int* assignment, const int* starColOfRow, int nOfRows);
    void computeassignmentcost(const int* assignment, double* cost, const double* distMatrix, int nOfRows);
    int step2a(Work& w);
    int step2b(const Work& w);
    int step3(Work& w, int* primeRow, int* primeCol);
    int step4(Work& w, int row, int col);
    int step5(Work& w);

private:
    // The solver on a column-major working copy, which it changes.
    void solve(double* d, int nOfRows, int nOfColumns, int* assignment);
};

// Tests only: the solver's vector kernels take 2 doubles at a time (as on a
// processor without AVX2, or on Arm) when on, else what the processor has.
void hungarian_use_two_lanes(bool on);
