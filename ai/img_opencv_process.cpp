/*
 * Draws the overlay shapes and text on OpenCV matrices and cuts plate images out of them. Each
 * overlay draw goes through the local line and quarter wrappers, or for text an estimate made
 * inline, which first hand a bounding rectangle to the innermost iop_draw_recorder living on the
 * calling thread and only then call OpenCV. The recorder keeps those rectangles in its picture's
 * pixels, and rows() merges them into row bands. The font is one process-wide FreeType2 object
 * behind a mutex, so loading, reloading and drawing text never overlap. The perspective crop, the
 * band merge and the colour lookup depend only on their arguments.
 */
#include "ai/img_opencv_process.h"

#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// A function-local static, built on first use (C++ makes that initialisation thread-safe), so
// every font call on any thread shares this one state.
font_state& font() {
    static font_state f;
    return f;
}

// Loads `path` into a new font object; the caller holds the lock.
bool load_locked(font_state& f, const std::string& path) {
    // The old object is dropped here whatever the outcome. When loading throws, the new one is
    // released too, so a failed load leaves no font and loaded false even if a font was in use
    // before.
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

// The recorder of this thread's drawings, if any.
thread_local iop_draw_recorder* t_recorder = nullptr;

// The rectangle around a straight piece from a to b drawn with `thickness`:
// wide lines get round caps of half the thickness, anti-aliased ones one
// pixel of blending; the margin covers both with room to spare.
int margin_of(int thickness) { return std::max(thickness, 1) + 2; }

// The far corner is one pixel past the larger point because cv::Rect(lo, hi) excludes hi. Example:
// a (10, 5), b (20, 5) and margin 4 give lo (6, 1) and hi (25, 10), a rectangle of 19 x 9.
cv::Rect around(cv::Point a, cv::Point b, int margin) {
    const cv::Point lo(std::min(a.x, b.x) - margin, std::min(a.y, b.y) - margin);
    const cv::Point hi(std::max(a.x, b.x) + margin + 1, std::max(a.y, b.y) + margin + 1);
    return {lo, hi};
}

// When no recorder lives on this thread, the check is the only cost.
void record(const cv::Mat& img, const cv::Rect& area) {
    if (t_recorder != nullptr) t_recorder->add(img, area);
}

// Line and arc that record what they may change before they draw.
void line(cv::Mat& img, cv::Point a, cv::Point b, const cv::Scalar& color, int thickness, int line_type) {
    record(img, around(a, b, margin_of(thickness)));
    cv::line(img, a, b, color, thickness, line_type);
}

void quarter(cv::Mat& img, cv::Point centre, int r, double angle, const cv::Scalar& color, int thickness,
             int line_type) {
    // The whole square of radius |r| plus the margin around the centre is recorded, not just the
    // quadrant the arc lands in, so any rotation is covered.
    record(img, around(centre, centre, std::abs(r) + margin_of(thickness)));
    cv::ellipse(img, centre, cv::Size(r, r), angle, 0, 90, color, thickness, line_type);
}

}  // namespace

// Registers itself as the thread's recorder and keeps the one it displaces in outer_; the
// destructor puts that one back. Recorders on a thread must therefore end in reverse order of
// creation, and on the thread that made them, since the pointer they swap is thread-local. add
// compares targets against the picture's byte span [data, data + step x rows); a null picture
// records nothing.
iop_draw_recorder::iop_draw_recorder(const cv::Mat& picture)
    : begin_(picture.data),
      end_(picture.data == nullptr ? nullptr : picture.data + picture.step[0] * static_cast<std::size_t>(picture.rows)),
      step_(picture.step[0]),
      elem_(picture.elemSize()),
      size_(picture.cols, picture.rows),
      outer_(t_recorder) {
    t_recorder = this;
}

iop_draw_recorder::~iop_draw_recorder() { t_recorder = outer_; }

void iop_draw_recorder::add(const cv::Mat& target, const cv::Rect& area) {
    // An empty picture or target records nothing.
    if (begin_ == nullptr || target.data == nullptr || target.empty()) return;
    const unsigned char* t_end = target.data + target.step[0] * static_cast<std::size_t>(target.rows);
    // Byte spans that do not overlap mean the drawing went to another picture.
    if (t_end <= begin_ || target.data >= end_) return;  // another picture
    const cv::Rect whole({0, 0}, size_);
    cv::Rect at;
    // A target that starts inside the picture with the same row step and pixel size is a view, so
    // its origin follows from the byte offset. Example: step 5760, 3 bytes a pixel and offset 5760
    // x 10 + 30 give origin (10, 10).
    if (target.data >= begin_ && target.step[0] == step_ && target.elemSize() == elem_) {
        // A view into the picture: its origin in picture pixels.
        const auto offset = static_cast<std::size_t>(target.data - begin_);
        const cv::Point origin(static_cast<int>(offset % step_ / elem_), static_cast<int>(offset / step_));
        // The area is clipped to the target, moved into picture pixels, then clipped to the
        // picture.
        at = ((area & cv::Rect(0, 0, target.cols, target.rows)) + origin) & whole;
    } else {
        at = whole;  // laid over the picture some other way: all of it may change
    }
    if (!at.empty()) regions_.push_back(at);
}

// Each region's rows widen outward to multiples of align, with the end capped at the picture
// height. The spans are sorted by start and joined when one starts at or before the previous end.
// Example with align 2: rows 3 to 6 (y 3, height 4) become [2, 8), and together with [8, 10) they
// merge into [2, 10).
std::vector<cv::Range> iop_draw_recorder::rows(int align) const {
    // An align below 1 counts as 1, so the division stays defined.
    align = std::max(align, 1);
    std::vector<cv::Range> spans;
    spans.reserve(regions_.size());
    for (const cv::Rect& r : regions_) {
        const int start = r.y / align * align;
        const int end = std::min((r.y + r.height + align - 1) / align * align, size_.height);
        spans.emplace_back(start, end);
    }
    std::sort(spans.begin(), spans.end(), [](const cv::Range& a, const cv::Range& b) { return a.start < b.start; });
    std::vector<cv::Range> merged;
    for (const cv::Range& s : spans) {
        if (!merged.empty() && s.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, s.end);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

void iop_rounded_rectangle(cv::Mat& img, cv::Point p1, cv::Point p2, const cv::Scalar& color, int thickness,
                           int line_type) {
    // Example: p1 (0, 0) and p2 (100, 50) give r = int(150 x 0.03) = 4, so each bracket runs 4 to
    // 8 pixels from its corner. Boxes whose width plus height is under 34 get r 0, and the pieces
    // shrink to points.
    const int r = static_cast<int>((p2.x - p1.x + p2.y - p1.y) * 0.03);
    // Straight pieces from r to 2r away from each corner.
    line(img, {p1.x + r, p1.y}, {p1.x + 2 * r, p1.y}, color, thickness, line_type);
    line(img, {p2.x - 2 * r, p1.y}, {p2.x - r, p1.y}, color, thickness, line_type);
    line(img, {p2.x, p1.y + r}, {p2.x, p1.y + 2 * r}, color, thickness, line_type);
    line(img, {p2.x, p2.y - 2 * r}, {p2.x, p2.y - r}, color, thickness, line_type);
    line(img, {p1.x + r, p2.y}, {p1.x + 2 * r, p2.y}, color, thickness, line_type);
    line(img, {p2.x - 2 * r, p2.y}, {p2.x - r, p2.y}, color, thickness, line_type);
    line(img, {p1.x, p1.y + r}, {p1.x, p1.y + 2 * r}, color, thickness, line_type);
    line(img, {p1.x, p2.y - 2 * r}, {p1.x, p2.y - r}, color, thickness, line_type);
    // Quarter circles at the corners.
    quarter(img, {p1.x + r, p1.y + r}, r, 180, color, thickness, line_type);
    // Each rotation turns the 0 to 90 degree arc toward its own corner: 180 top left, 270 top
    // right, 0 bottom right, 90 bottom left.
    quarter(img, {p2.x - r, p1.y + r}, r, 270, color, thickness, line_type);
    quarter(img, {p2.x - r, p2.y - r}, r, 0, color, thickness, line_type);
    quarter(img, {p1.x + r, p2.y - r}, r, 90, color, thickness, line_type);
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
    // The load below replaces the font in any case. After a failed one, text drawing only logs
    // warnings until a later load succeeds.
    if (f.loaded) {
        f.font.release();
        f.loaded = false;
    }
    return load_locked(f, path);
}

void iop_putText_use_freetype(cv::Mat& img, const std::string& text, cv::Point origin, int height,
                              const cv::Scalar& color, int thickness, int line_type, bool bottom_left_origin) {
    font_state& f = font();
    // The lock is held through measuring and drawing, so a reload on another thread cannot swap
    // the font in between.
    std::lock_guard<std::mutex> lock(f.lock);
    if (!f.loaded) {
        AI_LOGW("freetype is not loaded!");
        return;
    }
    if (t_recorder != nullptr) {
        // Glyphs reach at most a line height above and below the origin
        // (either origin convention), and the advance width beyond it.
        int baseline = 0;
        const cv::Size size = f.font->getTextSize(text, height, thickness, &baseline);
        // Example: height 30 and thickness -1 give margin_of 3 and a reach of 63. The rectangle
        // then spans 63 pixels around the origin, plus the text width to the right.
        const int reach = 2 * std::abs(height) + margin_of(thickness);
        record(img, cv::Rect(cv::Point(origin.x - reach, origin.y - reach),
                             cv::Point(origin.x + size.width + reach, origin.y + reach + 1)));
    }
    f.font->putText(img, text, origin, height, color, thickness, line_type, bottom_left_origin);
}

cv::Mat iop_four_point_transform(const cv::Mat& img, const std::vector<cv::Point2f>& points) {
    if (points.size() != 4 || img.empty()) return {};
    const cv::Point2f &p0 = points[0], &p1 = points[1], &p2 = points[2], &p3 = points[3];
    // Width is the longer of the top and bottom edges and height the longer of the two sides, each
    // truncated to whole pixels.
    const int width = std::max(static_cast<int>(cv::norm(p2 - p3)), static_cast<int>(cv::norm(p1 - p0)));
    const int height = std::max(static_cast<int>(cv::norm(p1 - p2)), static_cast<int>(cv::norm(p0 - p3)));
    // A degenerate quadrilateral gives no plate image.
    if (width <= 0 || height <= 0) return {};
    const cv::Point2f src[4] = {p0, p1, p2, p3};
    const cv::Point2f dst[4] = {{0, 0},
                                {static_cast<float>(width - 1), 0},
                                {static_cast<float>(width - 1), static_cast<float>(height - 1)},
                                {0, static_cast<float>(height - 1)}};
    // The four points map onto the corner pixels of the output, (0, 0) to (width - 1, height - 1).
    // Output pixels that sample outside the input are filled with zeros.
    const cv::Mat m = cv::getPerspectiveTransform(src, dst, cv::DECOMP_LU);
    cv::Mat out;
    cv::warpPerspective(img, out, m, cv::Size(width, height), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    return out;
}

cv::Mat iop_get_split_merge(const cv::Mat& img) {
    if (img.empty() || img.type() != CV_8UC3) return {};
    const int rows = img.rows, cols = img.cols;
    // The two bands overlap in the middle rows. Example: 40 rows give an upper band of rows 0 to
    // 15 and a lower band of rows 13 to 39 (27 rows). The upper band is stretched to 27 rows and
    // cols wide, so the result is 27 x 2·cols.
    const int upper_rows = static_cast<int>(rows * 0.4166666666666667);
    const int lower_start = static_cast<int>(rows * 0.3333333333333333);
    // A picture of fewer than 3 rows gives an upper band of no rows, and the result is empty.
    if (upper_rows <= 0 || lower_start >= rows) return {};
    const cv::Mat upper = img(cv::Range(0, upper_rows), cv::Range::all());
    const cv::Mat lower = img(cv::Range(lower_start, rows), cv::Range::all());
    cv::Mat upper_fit;
    cv::resize(upper, upper_fit, lower.size(), 0, 0, cv::INTER_LINEAR);
    // The grey fill is fully covered by the two copies, each cols wide and lower.rows tall.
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
