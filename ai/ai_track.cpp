// The tracker's lock policy and the box geometry it uses (see ai_track.h).
#include "ai/ai_track.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "ai/ai_port.h"
#include "ai/ai_track_draw.h"
#include "log/log.h"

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

// False when any field is NaN or infinite.
bool finite_box(const cv::Rect_<float>& b) {
    return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height);
}

}  // namespace

// Copies the last drawn centre into two 16-bit values; after a missing step it is (0, 0).
void get_CenterPoint(uint16_t* x, uint16_t* y) {
    *x = static_cast<uint16_t>(center_point.x);
    *y = static_cast<uint16_t>(center_point.y);
}

cv::Point getCenterPoint(void) { return center_point; }

// Centre = corner plus half the size, rounded: x 10, width 5 gives lrint(2.5) = 2, so 12; width 7
// gives lrint(3.5) = 4, so 14.
void setCenterPoint(cv::Rect_<int> r) {
    // lrint rounds half to even in the default rounding mode.
    center_point.x = static_cast<int>(lrint(r.width * 0.5)) + r.x;
    center_point.y = static_cast<int>(lrint(r.height * 0.5)) + r.y;
}

void setCenterPoint0(void) { center_point = cv::Point(0, 0); }

// Intersection over union of two float boxes: two 10x10 boxes offset by 5 in x give 50 / 150 =
// 1/3. A union below DBL_EPSILON, such as two empty boxes, gives 0.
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

// 1 only when both boxes have positive size and share area; boxes that merely touch at an edge
// have an empty intersection and give 0.
int isRectOverlap(const cv::Rect_<int>& r1, const cv::Rect_<int>& r2) {
    if (r1.width <= 0 || r1.height <= 0 || r2.width <= 0 || r2.height <= 0) return 0;
    return (r1 & r2).area() > 0 ? 1 : 0;
}

// Euclidean distance from p to the unrounded centre of box.
double pointBoxDistance(const cv::Point2f& p, const cv::Rect_<int>& box) {
    const double cx = box.x + box.width * 0.5;
    const double cy = box.y + box.height * 0.5;
    return std::sqrt((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy));
}

uint32_t ai_track_lost_count(void) { return lost_count; }
uint32_t ai_track_crop_count(void) { return crop_count; }

// ---------------------------------------------------------------------------
// Tracking step
// ---------------------------------------------------------------------------

Detect_track::Detect_track() { KalmanTracker::kf_count = 0; }

namespace {

// Its constructor sets KalmanTracker::kf_count to 0, so track ids start at 0 and output ids (id +
// 1) start at 1.
Detect_track s_detect_track;  // the process's tracker, built at start

}  // namespace

Detect_track* get_detect_track(void) { return &s_detect_track; }

// One step per detection frame: associate detections with Kalman tracks, then keep the locked
// track by id, lock by the selection point when nothing is locked (target_x 0), or relock through
// find_target; anything else counts as a missing step. frame_count grows only on frames with
// boxes.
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
    // An id stored by lock_by_point from boxes built by ai_run_detect_track is -1, which no output
    // id matches, so the following step relocks through find_target.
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

// Fills out with at most TRACK_MAX_BOXES confirmed tracks and ratios with each one's overlap with
// the target rectangle; returns their count. The tracks are updated and aged even while the
// tracker is idle.
int Detect_track::associate(const tracking_box_t* boxes, uint32_t count, int x, int y, tracking_box_t* out,
                            double* ratios) {
    ai_info_t* ai = get_ai_info();
    auto new_track = [this](const cv::Rect_<float>& box) {
        KalmanTracker trk(box);
        trk.id = KalmanTracker::kf_count++;
        trackers.push_back(std::move(trk));
    };

    // With no tracks, each detection starts one, so it is predicted and matched against itself
    // below.
    if (trackers.empty()) {
        for (uint32_t i = 0; i < count; ++i) new_track(boxes[i].box);
    }

    predictedBoxes.clear();
    // Erasing here, in the same pass, keeps predictedBoxes[i] and trackers[i] the same track,
    // which the matrix and matchedPairs rely on. A NaN coordinate fails both tests and is dropped.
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
    // Cost 1 - IoU, one row per track, one column per detection; assignment[i] is the detection of
    // track i, or -1.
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
    // Detections left without a track can only exist when they outnumber the tracks, so the set
    // difference runs only then.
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
        // A pairing below iou_threshold is not an update: its detection starts a new track
        // instead.
        if (1 - iouMatrix[i][j] >= iou_threshold) {
            matchedPairs.emplace_back(static_cast<int>(i), j);
        } else {
            unmatchedDetections.insert(j);
        }
    }

    // pair.x is a track index and pair.y a detection index; new tracks are appended only
    // afterwards, so these indexes stay valid.
    for (const cv::Point& pair : matchedPairs) trackers[pair.x].update(boxes[pair.y].box);
    for (int j : unmatchedDetections) new_track(boxes[j].box);

    // Output pass. The target rectangle: the target size centred on (x, y).
    const int half_w = ai->target_width.load() / 2;
    const int half_h = ai->target_height.load() / 2;
    // The halves are truncated, so an odd size loses one pixel: a width of 51 gives a rectangle 50
    // wide.
    const cv::Rect_<int> target(x - half_w, y - half_h, 2 * half_w, 2 * half_h);
    const bool tracking = ai->track_state.load() != AI_TRACK_IDLE;
    int n = 0;
    for (auto it = trackers.begin(); it != trackers.end();) {
        // Only tracks updated in this step (time_since_update 0) with at least min_hits
        // consecutive hits are reported.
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

// Relocks on a confirmed track: below 150 lost steps by the highest overlap with the target
// rectangle, and from 151 on by the track centre nearest (x, y). At exactly 150 it never relocks,
// so that step always counts as missing.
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
        // A ratio must be strictly above the limit: 0.45 before 30 lost steps and 0.1 from 30 on;
        // an exact tie fails.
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
        // Centres are truncated toward zero.
        const int cx = static_cast<int>(b.x + b.width * 0.5f);
        const int cy = static_cast<int>(b.y + b.height * 0.5f);
        const long long dx = cx - x;
        const long long dy = cy - y;
        // The distance is truncated, so 149.9 is still within kRelockDistance: a centre at (300,
        // 200) and a point at (200, 200) give 100 and relock.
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

// Picks the raw detection with the largest overlap with a 100x100 square centred on the point, the
// first on ties. With no overlap at all, the selection fails.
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
    // From a successful selection on, the detector threshold is 0.4.
    get_ai_info()->ai_threshold = 0.4f;
    target_update(image, t.box, t.id);
}

// track_state becomes idle before target_missing is called, so that call only resets the centre
// point and leaves lost_count as it is.
void Detect_track::select_fail() {
    ai_info_t* ai = get_ai_info();
    ai->select_info.track_flag = 0;
    ai->track_state = AI_TRACK_IDLE;
    AI_LOGW("select fail!!");
    apt_auto_focus(ai->select_info.p0_x.load(), ai->select_info.p0_y.load());
    apt_ack_of_select_ai_target(0);
    target_missing();
}

// The centre is rounded half size plus the float corner, then truncated: x 3.7, width 10.4 give
// lrint(5.2) = 5, then 8.7, then 8. The width and height are truncated as well.
void Detect_track::target_update(const ot_svp_img* image, const cv::Rect_<float>& box, int id) {
    ai_info_t* ai = get_ai_info();
    ai->target_x = static_cast<int32_t>(static_cast<float>(lrint(box.width * 0.5)) + box.x);
    ai->target_y = static_cast<int32_t>(static_cast<float>(lrint(box.height * 0.5)) + box.y);
    ai->target_id = id;
    ai->target_width = static_cast<int32_t>(box.width);
    ai->target_height = static_cast<int32_t>(box.height);

    crop_count += 1;
    const bool plate = ai->plate_rec.load() != 0 && ai->FUN_PLATE.load();
    // The plate crop runs on every fifth target update, counted across all targets, because
    // crop_count is never reset.
    if (plate && crop_count % kPlateCropEvery == 0) track_plate_crop(image, box);
    track_draw_target(image, box, plate);
    setCenterPoint(rounded(box));
}

// Counts only while a target is tracked. The 181st missing step in a row releases it: lost state,
// target_x 0, idle, counter reset and state 1 sent. Earlier steps only report not found.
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

// Turns normalised corners into whole pixels, each truncated toward zero: x1 0.25 on a width of
// 640 gives 160, and the width is (x2 - x1) * w truncated. frame and id are -1. It always returns
// 0.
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
