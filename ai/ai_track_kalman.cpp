// One track's Kalman filter (see ai_track_kalman.h).
#include "ai/ai_track_kalman.h"

#include <cmath>

// Shared by every track; starts at 0.
int KalmanTracker::kf_count = 0;

namespace {

// State is (cx, cy, s, r, vx, vy, vs); the measurement is its first four entries.
constexpr int kStateNum = 7;
constexpr int kMeasureNum = 4;

}  // namespace

void KalmanTracker::init_kf(const cv::Rect_<float>& box) {
    kf = cv::KalmanFilter(kStateNum, kMeasureNum, 0, CV_32F);
    measurement = cv::Mat::zeros(kMeasureNum, 1, CV_32F);

    // Constant velocity for the centre and the area; the ratio stays.
    kf.transitionMatrix = cv::Mat::eye(kStateNum, kStateNum, CV_32F);
    // Row i gains column i + 4, so each step adds vx, vy and vs to cx, cy and s; r has no
    // velocity.
    kf.transitionMatrix.at<float>(0, 4) = 1;
    kf.transitionMatrix.at<float>(1, 5) = 1;
    kf.transitionMatrix.at<float>(2, 6) = 1;

    cv::setIdentity(kf.measurementMatrix);
    cv::setIdentity(kf.processNoiseCov, cv::Scalar::all(1e-2));
    cv::setIdentity(kf.measurementNoiseCov, cv::Scalar::all(1e-1));
    cv::setIdentity(kf.errorCovPost, cv::Scalar::all(1));

    // Example: box (10, 20, 40, 20) gives cx 30, cy 30, s 800, r 2; the velocities keep the
    // filter's initial zeros.
    kf.statePost.at<float>(0, 0) = box.x + box.width / 2;
    kf.statePost.at<float>(1, 0) = box.y + box.height / 2;
    kf.statePost.at<float>(2, 0) = box.area();
    kf.statePost.at<float>(3, 0) = box.width / box.height;
}

cv::Rect_<float> KalmanTracker::predict() {
    const cv::Mat p = kf.predict();
    age += 1;
    // The streak is cleared only when the previous step also had no update, so two predicts in a
    // row end it.
    if (time_since_update > 0) hit_streak = 0;
    time_since_update += 1;
    const cv::Rect_<float> box = get_rect_xysr(p.at<float>(0, 0), p.at<float>(1, 0), p.at<float>(2, 0),
                                               p.at<float>(3, 0));
    history.push_back(box);
    return box;
}

void KalmanTracker::update(const cv::Rect_<float>& box) {
    time_since_update = 0;
    // history holds only the predictions made since the last update.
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

// From (30, 30, 800, 2): w = sqrt(1600) = 40, h = 20, x = 10, y = 20.
cv::Rect_<float> KalmanTracker::get_rect_xysr(float cx, float cy, float s, float r) {
    const float w = std::sqrt(s * r);
    const float h = s / w;
    float x = cx - w / 2;
    float y = cy - h / 2;
    // A box overhanging the left or top edge is moved to 0 keeping its size, but only while its
    // centre is inside.
    if (x < 0 && cx > 0) x = 0;
    if (y < 0 && cy > 0) y = 0;
    return cv::Rect_<float>(x, y, w, h);
}
