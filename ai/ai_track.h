// Detection lock: follows the target the user selected as a point, using
// the detections of each frame. Tracks are kept SORT-style (a constant-
// velocity Kalman filter per track; tracks and detections paired by
// intersection over union through an optimal assignment), the locked track
// is followed by its id, found again by overlap or distance when the id
// disappears, and released after 180 steps without it.
//
// Only the post-processing thread runs the tracker; its statics and
// vectors take no lock.
//
// The pieces: ai_track_solver (the optimal assignment), ai_track_kalman
// (one track's filter), ai_track.cpp (the lock policy: pairing, locking,
// finding the target again, releasing it, and the box geometry it uses),
// ai_track_draw (the target's overlay and the plate crops).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <opencv2/core.hpp>

#include "ai/ai.h"
#include "ai/ai_track_kalman.h"
#include "ai/ai_track_solver.h"
#include "ss_mpi_svp.h"

// One detection (input) or one track (output).
struct tracking_box_t {
    int32_t frame;          // on output the tracker's frame_count; -1 on input
    int32_t id;             // on output the track id (1 upward); -1 on input
    cv::Rect_<float> box;   // x, y, width, height in pixels of the BGR image
    int32_t class_id;       // detection class (input only)
    float score;            // detection score (input only)
};

inline constexpr int TRACK_MAX_BOXES = 100;

class Detect_track {
public:
    Detect_track();

    // One tracking step over count detections (at most TRACK_MAX_BOXES) on
    // the frame's BGR copy, with the reference point (x, y): the target
    // centre while a target is locked, else the selection point or
    // (-100, -100).
    void Run_Detect_track2(const tracking_box_t* boxes, uint32_t count, ot_svp_img* image, int x, int y);

    int max_age = 200;
    int min_hits = 1;
    double iou_threshold = 0.1;
    std::vector<KalmanTracker> trackers;

    std::vector<cv::Rect_<float>> predictedBoxes;
    std::vector<std::vector<double>> iouMatrix;
    std::vector<int> assignment;
    std::set<int> unmatchedDetections;
    std::set<int> allItems;
    std::set<int> matchedItems;
    std::vector<cv::Point> matchedPairs;
    unsigned int trkNum = 0;
    unsigned int detNum = 0;
    int frame_count = 0;

private:
    int associate(const tracking_box_t* boxes, uint32_t count, int x, int y, tracking_box_t* out, double* ratios);
    bool find_target(const ot_svp_img* image, const tracking_box_t* out, const double* ratios, int n, int x, int y);
    void lock_by_point(const tracking_box_t* boxes, uint32_t count, const ot_svp_img* image, int x, int y);
    void select_fail();
    void target_update(const ot_svp_img* image, const cv::Rect_<float>& box, int id);
    void target_missing();
};

// The process's tracker, built at start.
Detect_track* get_detect_track(void);

// Detections (corners in 0..1 of the image) to pixel boxes, then one step
// of the process's tracker. At most TRACK_MAX_BOXES detections are used.
// Returns 0.
int ai_run_detect_track(ot_svp_img* image, const ai_detect_box_t* detections, const uint32_t* count, int x, int y);

// Centre of the target drawn in the last step; (0, 0) when none was.
void get_CenterPoint(uint16_t* x, uint16_t* y);
cv::Point getCenterPoint(void);
void setCenterPoint(cv::Rect_<int> r);
void setCenterPoint0(void);

double GetIOU(cv::Rect_<float> bb_test, cv::Rect_<float> bb_gt);
// Intersection over union of two integer boxes; 0 when the union is empty.
double overlapRatio(const cv::Rect_<int>& r1, const cv::Rect_<int>& r2);
// 1 when two boxes of positive size intersect, else 0.
int isRectOverlap(const cv::Rect_<int>& r1, const cv::Rect_<int>& r2);
// Distance from p to the centre of box.
double pointBoxDistance(const cv::Point2f& p, const cv::Rect_<int>& box);

// Lost-count of the locked target (missing steps since it was last found or
// locked) and the update count of the plate crops.
uint32_t ai_track_lost_count(void);
uint32_t ai_track_crop_count(void);
