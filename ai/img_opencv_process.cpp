#include "ai/img_opencv_process.h"

#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "log/log.h"

namespace {

// The text font, replaced by a reload while the drawing thread may use it:
// swapped and used under one lock.
struct font_state {
    std::mutex lock;
    cv::Ptr<cv::freetype::FreeType2> font;
    bool loaded = false;
};

font_state& font() {
    static font_state f;
    return f;
}

// Loads `path` into a new font object; the caller holds the lock.
bool load_locked(font_state& f, const std::string& path) {
    f.font = cv::freetype::createFreeType2();
    try {
        f.font->loadFontData(path, 0);
        f.loaded = true;
        AI_LOGI("ttf %s is load succeed", path.c_str());
    } catch (const cv::Exception&) {
        f.font.release();
        f.loaded = false;
        AI_LOGE("ttf %s fail to load", path.c_str());
    }
    return f.loaded;
}

}  // namespace

void iop_rounded_rectangle(cv::Mat& img, cv::Point p1, cv::Point p2, const cv::Scalar& color, int thickness,
                           int line_type) {
    const int r = static_cast<int>((p2.x - p1.x + p2.y - p1.y) * 0.03);
    // Straight pieces from r to 2r away from each corner.
    cv::line(img, {p1.x + r, p1.y}, {p1.x + 2 * r, p1.y}, color, thickness, line_type);
    cv::line(img, {p2.x - 2 * r, p1.y}, {p2.x - r, p1.y}, color, thickness, line_type);
    cv::line(img, {p2.x, p1.y + r}, {p2.x, p1.y + 2 * r}, color, thickness, line_type);
    cv::line(img, {p2.x, p2.y - 2 * r}, {p2.x, p2.y - r}, color, thickness, line_type);
    cv::line(img, {p1.x + r, p2.y}, {p1.x + 2 * r, p2.y}, color, thickness, line_type);
    cv::line(img, {p2.x - 2 * r, p2.y}, {p2.x - r, p2.y}, color, thickness, line_type);
    cv::line(img, {p1.x, p1.y + r}, {p1.x, p1.y + 2 * r}, color, thickness, line_type);
    cv::line(img, {p1.x, p2.y - 2 * r}, {p1.x, p2.y - r}, color, thickness, line_type);
    // Quarter circles at the corners.
    const cv::Size axes(r, r);
    cv::ellipse(img, {p1.x + r, p1.y + r}, axes, 180, 0, 90, color, thickness, line_type);
    cv::ellipse(img, {p2.x - r, p1.y + r}, axes, 270, 0, 90, color, thickness, line_type);
    cv::ellipse(img, {p2.x - r, p2.y - r}, axes, 0, 0, 90, color, thickness, line_type);
    cv::ellipse(img, {p1.x + r, p2.y - r}, axes, 90, 0, 90, color, thickness, line_type);
}

bool iop_init_freetype(const std::string& path) {
    font_state& f = font();
    std::lock_guard<std::mutex> lock(f.lock);
    return load_locked(f, path);
}

bool iop_reload_freetype(const std::string& path) {
    if (path.empty()) {
        AI_LOGE("ttf path is empty");
        return false;
    }
    font_state& f = font();
    std::lock_guard<std::mutex> lock(f.lock);
    if (f.loaded) {
        f.font.release();
        f.loaded = false;
    }
    return load_locked(f, path);
}

void iop_putText_use_freetype(cv::Mat& img, const std::string& text, cv::Point origin, int height,
                              const cv::Scalar& color, int thickness, int line_type, bool bottom_left_origin) {
    font_state& f = font();
    std::lock_guard<std::mutex> lock(f.lock);
    if (!f.loaded) {
        AI_LOGW("freetype is not loaded!");
        return;
    }
    f.font->putText(img, text, origin, height, color, thickness, line_type, bottom_left_origin);
}

cv::Mat iop_four_point_transform(const cv::Mat& img, const std::vector<cv::Point2f>& points) {
    if (points.size() != 4 || img.empty()) return {};
    const cv::Point2f &p0 = points[0], &p1 = points[1], &p2 = points[2], &p3 = points[3];
    const int width = std::max(static_cast<int>(cv::norm(p2 - p3)), static_cast<int>(cv::norm(p1 - p0)));
    const int height = std::max(static_cast<int>(cv::norm(p1 - p2)), static_cast<int>(cv::norm(p0 - p3)));
    // A degenerate quadrilateral gives no plate image.
    if (width <= 0 || height <= 0) return {};
    const cv::Point2f src[4] = {p0, p1, p2, p3};
    const cv::Point2f dst[4] = {{0, 0},
                                {static_cast<float>(width - 1), 0},
                                {static_cast<float>(width - 1), static_cast<float>(height - 1)},
                                {0, static_cast<float>(height - 1)}};
    const cv::Mat m = cv::getPerspectiveTransform(src, dst, cv::DECOMP_LU);
    cv::Mat out;
    cv::warpPerspective(img, out, m, cv::Size(width, height), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    return out;
}

cv::Mat iop_get_split_merge(const cv::Mat& img) {
    if (img.empty() || img.type() != CV_8UC3) return {};
    const int rows = img.rows, cols = img.cols;
    const int upper_rows = static_cast<int>(rows * 0.4166666666666667);
    const int lower_start = static_cast<int>(rows * 0.3333333333333333);
    if (upper_rows <= 0 || lower_start >= rows) return {};
    const cv::Mat upper = img(cv::Range(0, upper_rows), cv::Range::all());
    const cv::Mat lower = img(cv::Range(lower_start, rows), cv::Range::all());
    cv::Mat upper_fit;
    cv::resize(upper, upper_fit, lower.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat out(lower.rows, 2 * cols, CV_8UC3, cv::Scalar(114, 114, 114));
    upper_fit.copyTo(out(cv::Rect(0, 0, cols, lower.rows)));
    lower.copyTo(out(cv::Rect(cols, 0, cols, lower.rows)));
    return out;
}

cv::Scalar iop_plate_text_color(int color_index) {
    switch (color_index) {
        case 0: return {0, 0, 0};
        case 1: return {255, 0, 0};
        case 2: return {0, 255, 0};
        case 3: return {255, 255, 255};
        case 4: return {0, 255, 255};
        default: AI_LOGW("No such type: %d", color_index); return {0, 0, 0};
    }
}
