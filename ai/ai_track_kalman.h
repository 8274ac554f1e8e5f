// One track of the tracker: a constant-velocity Kalman filter on a box.
#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

// One track: a Kalman filter on (cx, cy, s, r, vx, vy, vs) measuring
// (cx, cy, s, r): box centre, area, aspect ratio and the velocities of the
// first three.
class KalmanTracker {
public:
    KalmanTracker() = default;
    explicit KalmanTracker(const cv::Rect_<float>& box) { init_kf(box); }

    void init_kf(const cv::Rect_<float>& box);
    cv::Rect_<float> predict();
    void update(const cv::Rect_<float>& box);
    cv::Rect_<float> get_state();
    static cv::Rect_<float> get_rect_xysr(float cx, float cy, float s, float r);

    static int kf_count;  // id of the next track

    int time_since_update = 0;
    int hits = 0;
    int hit_streak = 0;
    int age = 0;
    int id = 0;

    cv::KalmanFilter kf;
    cv::Mat measurement;
    std::vector<cv::Rect_<float>> history;
};
