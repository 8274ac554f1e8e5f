// Drawing and plate-image operations on BGR pictures with OpenCV: the box
// style of every overlay (corner brackets with rounded corners), text in a
// TrueType font, the four-point crop that straightens a plate, and the split
// and merge that turns a two-line plate into one line. Also the overlay
// colours (B, G, R).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

// Where the overlays were drawn. While a recorder lives on a thread, the
// overlay functions of this module (iop_rounded_rectangle,
// iop_putText_use_freetype) called on that thread with a matrix over the
// recorder's picture (the picture itself or a view into its memory) add the
// rectangles they may have changed, in the picture's pixels and clipped to
// it; drawings on other pictures are not recorded. The caller converts back
// only what was drawn. A recorder made while another lives on the thread
// records in its place until it ends.
class iop_draw_recorder {
public:
    explicit iop_draw_recorder(const cv::Mat& picture);
    ~iop_draw_recorder();
    iop_draw_recorder(const iop_draw_recorder&) = delete;
    iop_draw_recorder& operator=(const iop_draw_recorder&) = delete;

    // The rectangles recorded, in the order drawn (they may overlap).
    const std::vector<cv::Rect>& regions() const { return regions_; }
    // The rows of every region, merged into disjoint ranges in order, each
    // widened to multiples of `align` (within the picture's rows).
    std::vector<cv::Range> rows(int align) const;
    // Records that `area` of `target` (in its own pixels) may have changed;
    // called by the drawing functions.
    void add(const cv::Mat& target, const cv::Rect& area);

private:
    const unsigned char* begin_;  // the picture's memory
    const unsigned char* end_;
    std::size_t step_;
    std::size_t elem_;
    cv::Size size_;
    std::vector<cv::Rect> regions_;
    iop_draw_recorder* outer_;
};

// Overlay styles.
inline const cv::Scalar IOP_DETECTION_COLOR(255, 255, 255);  // each detection while nothing is tracked
inline const cv::Scalar IOP_TARGET_COLOR(196, 129, 35);      // the tracked target
inline constexpr int IOP_BOX_THICKNESS = 2;
inline constexpr int IOP_BOX_LINE_TYPE = 8;
inline constexpr int IOP_PLATE_TEXT_HEIGHT = 30;
inline constexpr int IOP_PLATE_TEXT_RISE = 14;  // text origin above the box
inline constexpr int IOP_PLATE_TEXT_THICKNESS = -1;
inline constexpr int IOP_PLATE_TEXT_LINE_TYPE = 16;

// Corner brackets of p1 (top left) to p2 (bottom right): quarter circles of
// radius r = (width + height) x 0.03 at the corners and straight pieces from
// r to 2r along each edge; the middle of every edge stays empty.
void iop_rounded_rectangle(cv::Mat& img, cv::Point p1, cv::Point p2, const cv::Scalar& color, int thickness,
                           int line_type);

// Loads the font (face 0) as the text font; true when loaded.
bool iop_init_freetype(const std::string& path);
// Replaces the font; false for an empty path (the font in use stays).
bool iop_reload_freetype(const std::string& path);
// Draws text with the loaded font; without one nothing is drawn and a
// warning is logged.
void iop_putText_use_freetype(cv::Mat& img, const std::string& text, cv::Point origin, int height,
                              const cv::Scalar& color, int thickness, int line_type, bool bottom_left_origin);

// The quadrilateral (top-left, top-right, bottom-right, bottom-left) warped
// to an upright rectangle; empty when a side has no length.
cv::Mat iop_four_point_transform(const cv::Mat& img, const std::vector<cv::Point2f>& points);
// The upper band of a two-line plate beside the lower band: one line.
cv::Mat iop_get_split_merge(const cv::Mat& img);

// Text colour of a plate colour index (0 black, 1 blue, 2 green, 3 white,
// 4 yellow); black with a warning for any other.
cv::Scalar iop_plate_text_color(int color_index);
