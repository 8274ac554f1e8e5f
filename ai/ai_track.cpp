#include "ai/ai_track.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstring>
#include <cmath>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "ai/ai_port.h"
#include "log/log.h"
#include "ai/img_opencv_process.h"
#include "ai/img_process.h"
#include "ai/img_queue.h"
#include "ss_mpi_sys.h"

// ---------------------------------------------------------------------------
// Optimal assignment (Munkres' method for rectangular matrices)
// ---------------------------------------------------------------------------

namespace {

// The step a solver pass goes to next.
enum : int { kStepDone = 0, kStep2a = 2, kStep2b = 20, kStep3 = 3, kStep4 = 4, kStep5 = 5 };

inline bool is_zero(double v) { return std::fabs(v) < DBL_EPSILON; }

}  // namespace

double HungarianAlgorithm::Solve(const std::vector<std::vector<double>>& DistMatrix, std::vector<int>& Assignment) {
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

void HungarianAlgorithm::assignmentoptimal(int* assignment, double* cost, const double* distMatrixIn, int nOfRows,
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

void HungarianAlgorithm::buildassignmentvector(int* assignment, const bool* starMatrix, int nOfRows,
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

void HungarianAlgorithm::computeassignmentcost(const int* assignment, double* cost, const double* distMatrix,
                                               int nOfRows) {
    for (int row = 0; row < nOfRows; ++row) {
        const int col = assignment[row];
        if (col >= 0) *cost += distMatrix[row + nOfRows * col];
    }
}

int HungarianAlgorithm::step2a(bool* coveredColumns, const bool* starMatrix, int nOfRows, int nOfColumns) {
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

int HungarianAlgorithm::step2b(const bool* coveredColumns, int nOfColumns, int minDim) {
    const int covered = static_cast<int>(std::count(coveredColumns, coveredColumns + nOfColumns, true));
    return covered == minDim ? kStepDone : kStep3;
}

// Scans the uncovered columns in order and, in each, the uncovered rows in
// order for a zero, priming the first one found. A column's scan resumes
// where the last one stopped: within this step values do not change and
// rows are only ever covered, so the rows passed hold no uncovered zero.
int HungarianAlgorithm::step3(const double* distMatrix, const int* starColOfRow, bool* primeMatrix,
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

int HungarianAlgorithm::step4(bool* starMatrix, int* starColOfRow, bool* primeMatrix, bool* coveredRows,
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

int HungarianAlgorithm::step5(double* distMatrix, const bool* coveredColumns, const bool* coveredRows,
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

// ---------------------------------------------------------------------------
// Kalman track
// ---------------------------------------------------------------------------

int KalmanTracker::kf_count = 0;

namespace {

constexpr int kStateNum = 7;
constexpr int kMeasureNum = 4;

}  // namespace

void KalmanTracker::init_kf(const cv::Rect_<float>& box) {
    kf = cv::KalmanFilter(kStateNum, kMeasureNum, 0, CV_32F);
    measurement = cv::Mat::zeros(kMeasureNum, 1, CV_32F);

    // Constant velocity for the centre and the area; the ratio stays.
    kf.transitionMatrix = cv::Mat::eye(kStateNum, kStateNum, CV_32F);
    kf.transitionMatrix.at<float>(0, 4) = 1;
    kf.transitionMatrix.at<float>(1, 5) = 1;
    kf.transitionMatrix.at<float>(2, 6) = 1;

    cv::setIdentity(kf.measurementMatrix);
    cv::setIdentity(kf.processNoiseCov, cv::Scalar::all(1e-2));
    cv::setIdentity(kf.measurementNoiseCov, cv::Scalar::all(1e-1));
    cv::setIdentity(kf.errorCovPost, cv::Scalar::all(1));

    kf.statePost.at<float>(0, 0) = box.x + box.width / 2;
    kf.statePost.at<float>(1, 0) = box.y + box.height / 2;
    kf.statePost.at<float>(2, 0) = box.area();
    kf.statePost.at<float>(3, 0) = box.width / box.height;
}

cv::Rect_<float> KalmanTracker::predict() {
    const cv::Mat p = kf.predict();
    age += 1;
    if (time_since_update > 0) hit_streak = 0;
    time_since_update += 1;
    const cv::Rect_<float> box = get_rect_xysr(p.at<float>(0, 0), p.at<float>(1, 0), p.at<float>(2, 0),
                                               p.at<float>(3, 0));
    history.push_back(box);
    return box;
}

void KalmanTracker::update(const cv::Rect_<float>& box) {
    time_since_update = 0;
    history.clear();
    hits += 1;
    hit_streak += 1;
    measurement.at<float>(0, 0) = box.x + box.width / 2;
    measurement.at<float>(1, 0) = box.y + box.height / 2;
    measurement.at<float>(2, 0) = box.area();
    measurement.at<float>(3, 0) = box.width / box.height;
    kf.correct(measurement);
}

cv::Rect_<float> KalmanTracker::get_state() {
    const cv::Mat& s = kf.statePost;
    return get_rect_xysr(s.at<float>(0, 0), s.at<float>(1, 0), s.at<float>(2, 0), s.at<float>(3, 0));
}

cv::Rect_<float> KalmanTracker::get_rect_xysr(float cx, float cy, float s, float r) {
    const float w = std::sqrt(s * r);
    const float h = s / w;
    float x = cx - w / 2;
    float y = cy - h / 2;
    if (x < 0 && cx > 0) x = 0;
    if (y < 0 && cy > 0) y = 0;
    return cv::Rect_<float>(x, y, w, h);
}

// ---------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------

namespace {

cv::Point center_point(0, 0);  // the target drawn in the last step
uint32_t lost_count = 0;       // missing steps of the locked target
uint32_t crop_count = 0;       // target updates, for the plate crops

// Single-precision limits, compared as doubles.
constexpr float kRelockRatioEarly = 0.45f;  // lost_count below 30
constexpr float kRelockRatio = 0.1f;        // lost_count 30 to 149
constexpr uint32_t kLostEarly = 30;
constexpr uint32_t kLostPause = 150;
constexpr uint32_t kLostRelease = 180;
constexpr int kRelockDistance = 149;
constexpr int kSelectSize = 100;
constexpr int kPlateCropEvery = 5;

cv::Rect_<int> rounded(const cv::Rect_<float>& b) {
    return cv::Rect_<int>(static_cast<int>(lrintf(b.x)), static_cast<int>(lrintf(b.y)),
                          static_cast<int>(lrintf(b.width)), static_cast<int>(lrintf(b.height)));
}

bool finite_box(const cv::Rect_<float>& b) {
    return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height);
}

}  // namespace

void get_CenterPoint(uint16_t* x, uint16_t* y) {
    *x = static_cast<uint16_t>(center_point.x);
    *y = static_cast<uint16_t>(center_point.y);
}

cv::Point getCenterPoint(void) { return center_point; }

void setCenterPoint(cv::Rect_<int> r) {
    // lrint rounds half to even in the default rounding mode.
    center_point.x = static_cast<int>(lrint(r.width * 0.5)) + r.x;
    center_point.y = static_cast<int>(lrint(r.height * 0.5)) + r.y;
}

void setCenterPoint0(void) { center_point = cv::Point(0, 0); }

double GetIOU(cv::Rect_<float> bb_test, cv::Rect_<float> bb_gt) {
    const float in = (bb_test & bb_gt).area();
    const float un = bb_test.area() + bb_gt.area() - in;
    if (un < DBL_EPSILON) return 0;
    return static_cast<double>(in / un);
}

double overlapRatio(const cv::Rect_<int>& r1, const cv::Rect_<int>& r2) {
    const int in = (r1 & r2).area();
    const int un = r1.area() + r2.area() - in;
    // Two empty boxes have no union: no overlap rather than 0 / 0.
    if (un == 0) return 0;
    return static_cast<double>(in) / un;
}

int isRectOverlap(const cv::Rect_<int>& r1, const cv::Rect_<int>& r2) {
    if (r1.width <= 0 || r1.height <= 0 || r2.width <= 0 || r2.height <= 0) return 0;
    return (r1 & r2).area() > 0 ? 1 : 0;
}

double pointBoxDistance(const cv::Point2f& p, const cv::Rect_<int>& box) {
    const double cx = box.x + box.width * 0.5;
    const double cy = box.y + box.height * 0.5;
    return std::sqrt((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy));
}

uint32_t ai_track_lost_count(void) { return lost_count; }
uint32_t ai_track_crop_count(void) { return crop_count; }

// ---------------------------------------------------------------------------
// Plate crop and target drawing
// ---------------------------------------------------------------------------

namespace {

// Every fifth update of a target hands a crop of it to the plate thread.
void track_plate_crop(const ot_svp_img* image, const cv::Rect_<float>& box);
// The locked target's box and, with plate_text, its plate text when a plate
// result is stored.
void track_draw_target(const ot_svp_img* image, const cv::Rect_<float>& box, bool plate_text);

}  // namespace

// ---------------------------------------------------------------------------
// Tracking step
// ---------------------------------------------------------------------------

Detect_track::Detect_track() { KalmanTracker::kf_count = 0; }

namespace {

Detect_track s_detect_track;  // the process's tracker, built at start

}  // namespace

Detect_track* get_detect_track(void) { return &s_detect_track; }

void Detect_track::Run_Detect_track2(const tracking_box_t* boxes, uint32_t count, ot_svp_img* image, int x, int y) {
    ai_info_t* ai = get_ai_info();
    count = std::min<uint32_t>(count, TRACK_MAX_BOXES);

    if (count == 0) {
        // Tracks stay as they are: no prediction, no ageing.
        if (ai->target_x.load() == 0 && x >= 0) {
            select_fail();
        } else {
            target_missing();
        }
        return;
    }
    frame_count += 1;

    tracking_box_t out[TRACK_MAX_BOXES];
    double ratios[TRACK_MAX_BOXES];
    const int n = associate(boxes, count, x, y, out, ratios);

    // The locked track by its id.
    const int target_id = ai->target_id.load();
    for (int i = 0; i < n; ++i) {
        if (out[i].id == target_id) {
            lost_count = 0;
            target_update(image, out[i].box, out[i].id);
            return;
        }
    }

    if (ai->target_x.load() == 0) {
        if (x >= 0) {
            lock_by_point(boxes, count, image, x, y);
        } else {
            target_missing();
        }
        return;
    }
    if (find_target(image, out, ratios, n, x, y)) return;
    target_missing();
}

int Detect_track::associate(const tracking_box_t* boxes, uint32_t count, int x, int y, tracking_box_t* out,
                            double* ratios) {
    ai_info_t* ai = get_ai_info();
    auto new_track = [this](const cv::Rect_<float>& box) {
        KalmanTracker trk(box);
        trk.id = KalmanTracker::kf_count++;
        trackers.push_back(std::move(trk));
    };

    if (trackers.empty()) {
        for (uint32_t i = 0; i < count; ++i) new_track(boxes[i].box);
    }

    predictedBoxes.clear();
    for (auto it = trackers.begin(); it != trackers.end();) {
        const cv::Rect_<float> p = it->predict();
        if (p.x >= 0 && p.y >= 0) {
            predictedBoxes.push_back(p);
            ++it;
        } else {
            // Left or above the picture, or not a number.
            it = trackers.erase(it);
        }
    }

    trkNum = static_cast<unsigned>(predictedBoxes.size());
    detNum = count;
    iouMatrix.resize(trkNum);
    for (unsigned i = 0; i < trkNum; ++i) {
        iouMatrix[i].resize(detNum);
        for (unsigned j = 0; j < detNum; ++j) iouMatrix[i][j] = 1 - GetIOU(predictedBoxes[i], boxes[j].box);
    }
    assignment.clear();
    if (trkNum > 0) {
        HungarianAlgorithm solver;
        solver.Solve(iouMatrix, assignment);
    }

    unmatchedDetections.clear();
    allItems.clear();
    matchedItems.clear();
    if (detNum > trkNum) {
        for (unsigned j = 0; j < detNum; ++j) allItems.insert(static_cast<int>(j));
        for (unsigned i = 0; i < trkNum; ++i) matchedItems.insert(assignment[i]);
        std::set_difference(allItems.begin(), allItems.end(), matchedItems.begin(), matchedItems.end(),
                            std::inserter(unmatchedDetections, unmatchedDetections.begin()));
    }
    matchedPairs.clear();
    for (unsigned i = 0; i < trkNum; ++i) {
        const int j = assignment[i];
        if (j == -1) continue;
        if (1 - iouMatrix[i][j] >= iou_threshold) {
            matchedPairs.emplace_back(static_cast<int>(i), j);
        } else {
            unmatchedDetections.insert(j);
        }
    }

    for (const cv::Point& pair : matchedPairs) trackers[pair.x].update(boxes[pair.y].box);
    for (int j : unmatchedDetections) new_track(boxes[j].box);

    // Output pass. The target rectangle: the target size centred on (x, y).
    const int half_w = ai->target_width.load() / 2;
    const int half_h = ai->target_height.load() / 2;
    const cv::Rect_<int> target(x - half_w, y - half_h, 2 * half_w, 2 * half_h);
    const bool tracking = ai->track_state.load() != AI_TRACK_IDLE;
    int n = 0;
    for (auto it = trackers.begin(); it != trackers.end();) {
        if (tracking && n < TRACK_MAX_BOXES && it->time_since_update < 1 && it->hit_streak >= min_hits) {
            const cv::Rect_<float> box = it->get_state();
            // A box from a zero-sized measurement is not a number: no record.
            if (finite_box(box)) {
                out[n].frame = frame_count;
                out[n].id = it->id + 1;
                out[n].box = box;
                out[n].class_id = -1;
                out[n].score = 0;
                ratios[n] = overlapRatio(target, rounded(box));
                ++n;
            }
        }
        ++it;
        // The next track leaves when it is too old; the head track never does.
        if (it != trackers.end() && it->time_since_update > max_age) it = trackers.erase(it);
    }
    return n;
}

bool Detect_track::find_target(const ot_svp_img* image, const tracking_box_t* out, const double* ratios, int n, int x,
                               int y) {
    if (lost_count == kLostPause || n == 0) return false;
    if (lost_count < kLostPause) {
        int best = 0;
        double best_ratio = 0;
        for (int i = 0; i < n; ++i) {
            if (ratios[i] > best_ratio) {
                best_ratio = ratios[i];
                best = i;
            }
        }
        const double limit = lost_count >= kLostEarly ? kRelockRatio : kRelockRatioEarly;
        if (!(best_ratio > limit)) return false;
        const cv::Rect_<float>& b = out[best].box;
        AI_LOGI("-----------isLockTarget[IOU]: %d-------------", out[best].id);
        AI_LOGI("box[%d, %d, %d, %d], MaxIOU: %lf", static_cast<int>(b.x), static_cast<int>(b.y),
                static_cast<int>(b.width), static_cast<int>(b.height), best_ratio);
        AI_LOGI("-------------------end------------------");
        lost_count = 0;
        target_update(image, b, out[best].id);
        return true;
    }
    // Late: the nearest track centre.
    int best = 0;
    int best_dist = INT_MAX;
    for (int i = 0; i < n; ++i) {
        const cv::Rect_<float>& b = out[i].box;
        const int cx = static_cast<int>(b.x + b.width * 0.5f);
        const int cy = static_cast<int>(b.y + b.height * 0.5f);
        const long long dx = cx - x;
        const long long dy = cy - y;
        const int dist = static_cast<int>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
        if (dist < best_dist) {
            best_dist = dist;
            best = i;
        }
    }
    if (best_dist > kRelockDistance) return false;
    const cv::Rect_<float>& b = out[best].box;
    const int bx = static_cast<int>(b.x);
    const int by = static_cast<int>(b.y);
    AI_LOGI("-----------isLockTarget[DIR]: %d-------------", out[best].id);
    AI_LOGI("x[%d - %d = %d], y[%d - %d = %d], dir: %d", bx, x, bx - x, by, y, by - y, best_dist);
    AI_LOGI("-------------------end------------------");
    lost_count = 0;
    target_update(image, b, out[best].id);
    return true;
}

void Detect_track::lock_by_point(const tracking_box_t* boxes, uint32_t count, const ot_svp_img* image, int x,
                                 int y) {
    const cv::Rect_<int> select(x - kSelectSize / 2, y - kSelectSize / 2, kSelectSize, kSelectSize);
    uint32_t best = 0;
    double best_ratio = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const double ratio = overlapRatio(select, rounded(boxes[i].box));
        if (ratio > best_ratio) {
            best_ratio = ratio;
            best = i;
        }
    }
    if (best_ratio <= 0) {
        select_fail();
        return;
    }
    const tracking_box_t& t = boxes[best];
    AI_LOGI("-----------isLockTarget: %d-------------", t.id);
    AI_LOGI("x[%.2f - %d - %.2f], y[%.2f - %d - %.2f], iou[%lf]", t.box.x, x, t.box.x + t.box.width, t.box.y, y,
            t.box.y + t.box.height, best_ratio);
    AI_LOGI("-------------------end------------------");
    apt_ack_of_select_ai_target(1);
    lost_count = 0;
    get_ai_info()->ai_threshold = 0.4f;
    target_update(image, t.box, t.id);
}

void Detect_track::select_fail() {
    ai_info_t* ai = get_ai_info();
    ai->select_info.track_flag = 0;
    ai->track_state = AI_TRACK_IDLE;
    AI_LOGW("select fail!!");
    apt_auto_focus(ai->select_info.p0_x.load(), ai->select_info.p0_y.load());
    apt_ack_of_select_ai_target(0);
    target_missing();
}

void Detect_track::target_update(const ot_svp_img* image, const cv::Rect_<float>& box, int id) {
    ai_info_t* ai = get_ai_info();
    ai->target_x = static_cast<int32_t>(static_cast<float>(lrint(box.width * 0.5)) + box.x);
    ai->target_y = static_cast<int32_t>(static_cast<float>(lrint(box.height * 0.5)) + box.y);
    ai->target_id = id;
    ai->target_width = static_cast<int32_t>(box.width);
    ai->target_height = static_cast<int32_t>(box.height);

    crop_count += 1;
    const bool plate = ai->plate_rec.load() != 0 && ai->FUN_PLATE.load();
    if (plate && crop_count % kPlateCropEvery == 0) track_plate_crop(image, box);
    track_draw_target(image, box, plate);
    setCenterPoint(rounded(box));
}

void Detect_track::target_missing() {
    ai_info_t* ai = get_ai_info();
    if (ai->track_state.load() != AI_TRACK_IDLE && ai->target_x.load() != 0) {
        lost_count += 1;
        if (lost_count > kLostRelease) {
            ai->select_info.track_flag = 0;
            {
                std::lock_guard<std::mutex> lock(ai->report_lock);
                ai->detect_info.state = AI_DETECT_LOST;
            }
            ai->target_x = 0;
            ai->track_state = AI_TRACK_IDLE;
            lost_count = 0;
            apt_send_state_of_ai_track(1);
        } else {
            std::lock_guard<std::mutex> lock(ai->report_lock);
            ai->detect_info.state = AI_DETECT_NOT_FOUND;
        }
    }
    setCenterPoint0();
}

int ai_run_detect_track(ot_svp_img* image, const ai_detect_box_t* detections, const uint32_t* count, int x, int y) {
    const uint32_t n = std::min<uint32_t>(*count, TRACK_MAX_BOXES);
    const float w = static_cast<float>(image->width);
    const float h = static_cast<float>(image->height);
    tracking_box_t boxes[TRACK_MAX_BOXES];
    for (uint32_t i = 0; i < n; ++i) {
        const ai_detect_box_t& d = detections[i];
        tracking_box_t& b = boxes[i];
        b.frame = -1;
        b.id = -1;
        b.box.x = static_cast<float>(static_cast<int>(d.x1 * w));
        b.box.y = static_cast<float>(static_cast<int>(d.y1 * h));
        b.box.width = static_cast<float>(static_cast<int>((d.x2 - d.x1) * w));
        b.box.height = static_cast<float>(static_cast<int>((d.y2 - d.y1) * h));
        b.class_id = static_cast<int32_t>(d.cls);
        b.score = d.score;
    }
    s_detect_track.Run_Detect_track2(boxes, n, image, x, y);
    return 0;
}

// ---------------------------------------------------------------------------
// Plate crop and target drawing
// ---------------------------------------------------------------------------

namespace {

// Plate text colours (B, G, R) by the plate colour index: black, blue,
// green, white, yellow.
const cv::Scalar kPlateTextColours[] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {255, 255, 255}, {0, 255, 255}};
const cv::Scalar kTargetColour(196, 129, 35);

void* virt_of(const ot_svp_img& img) { return reinterpret_cast<void*>(static_cast<uintptr_t>(img.virt_addr[0])); }

// A pixel coordinate or size for the crop: negative (an overhang of the
// left or top edge) and not-a-number become 0 rather than wrap.
uint32_t crop_u32(float v) { return v > 0 ? static_cast<uint32_t>(std::min(v, 4294967040.0f)) : 0u; }

void track_plate_crop(const ot_svp_img* image, const cv::Rect_<float>& box) {
    ai_info_t* ai = get_ai_info();
    if (image == nullptr) return;
    // A full queue drops the crop without a log; the add under the lock
    // decides in the end. The queue is created after this thread started,
    // so even the early look at it takes the lock.
    {
        std::lock_guard<std::mutex> lock(ai->plate_queue_lock);
        if (ai->plate_img_queue == nullptr || iq_is_queue_full(ai->plate_img_queue)) return;
    }
    ip_roi_t roi{crop_u32(box.x), crop_u32(box.y), crop_u32(box.width), crop_u32(box.height)};
    ip_roi_limit(&roi, image->width, image->height);
    if (roi.width == 0 || roi.height == 0) return;  // nothing of the target inside the picture
    ot_svp_img crop{};
    if (ip_create_image(&crop, OT_SVP_IMG_TYPE_U8C3_PACKAGE, roi.width, roi.height) != 0) return;
    const ot_point pos{static_cast<td_s32>(roi.x), static_cast<td_s32>(roi.y)};
    const ot_size size{roi.width, roi.height};
    const int32_t ret = ip_bgr_package_get_roi(image, &crop, pos, size);
    if (ret != 0) {
        AI_LOGE("ip_bgr_package_get_roi is error:%d", ret);
        ss_mpi_sys_mmz_free(crop.phys_addr[0], virt_of(crop));
        return;
    }
    int32_t added;
    {
        std::lock_guard<std::mutex> lock(ai->plate_queue_lock);
        added = iq_add_queue_node(ai->plate_img_queue, &crop);
    }
    if (added != IQ_SUCCESS) ss_mpi_sys_mmz_free(crop.phys_addr[0], virt_of(crop));
}

void track_draw_target(const ot_svp_img* image, const cv::Rect_<float>& box, bool plate_text) {
    if (image == nullptr || image->virt_addr[0] == 0) return;
    // The BGR copy as a picture over its own memory, rows stride pixels apart.
    cv::Mat view(static_cast<int>(image->height), static_cast<int>(image->width), CV_8UC3, virt_of(*image),
                 static_cast<size_t>(image->stride[0]) * 3);
    if (plate_text) {
        ai_info_t* ai = get_ai_info();
        std::lock_guard<std::mutex> lock(ai->plate_text_lock);
        const int index = ai->plate_result.info[23];
        cv::Scalar colour(0, 0, 0);
        if (index >= 0 && index < static_cast<int>(std::size(kPlateTextColours))) {
            colour = kPlateTextColours[index];
        } else {
            AI_LOGW("No such type: %d", index);
        }
        if (ai->plate_result.valid != 0) {
            const std::string text(ai->plate_result.text, strnlen(ai->plate_result.text, 100));
            iop_putText_use_freetype(view, text, cv::Point(static_cast<int>(box.x), static_cast<int>(box.y - 14)), 30,
                                     colour, -1, 16, true);
        }
    }
    iop_rounded_rectangle(view, cv::Point(static_cast<int>(box.x), static_cast<int>(box.y)),
                          cv::Point(static_cast<int>(box.x + box.width), static_cast<int>(box.y + box.height)),
                          kTargetColour, 2, 8);
}

}  // namespace
