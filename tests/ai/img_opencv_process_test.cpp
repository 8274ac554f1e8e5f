// Overlay drawing and plate images: the box style, the text font (load,
// reload under a drawing thread, a missing font), the four-point crop, the
// split and merge of two-line plates and the text colours.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "ai/img_opencv_process.h"
#include "log/log_started.h"

namespace {

const std::string kFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Coordinates of the drawn (non-zero) pixels.
std::vector<cv::Point> drawn(const cv::Mat& img) {
    cv::Mat grey;
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Point> pts;
    cv::findNonZero(grey, pts);
    return pts;
}

std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

TEST(RoundedRectangle, SmallBoxesDegenerateToCornerPoints) {
    cv::Mat img(60, 60, CV_8UC3, cv::Scalar::all(0));
    // 20 + 13 = 33 < 34: r = 0.
    iop_rounded_rectangle(img, {10, 10}, {30, 23}, cv::Scalar(255, 255, 255), 1, 8);
    std::vector<cv::Point> pts = drawn(img);
    std::sort(pts.begin(), pts.end(), [](cv::Point a, cv::Point b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    const std::vector<cv::Point> corners = {{10, 10}, {30, 10}, {10, 23}, {30, 23}};
    EXPECT_EQ(pts, corners);
}

TEST(RoundedRectangle, BracketsWithArcsAndAnEmptyMiddle) {
    cv::Mat img(80, 140, CV_8UC3, cv::Scalar::all(0));
    const cv::Point p1(20, 15), p2(120, 65);  // 100 x 50: r = 4
    iop_rounded_rectangle(img, p1, p2, cv::Scalar(35, 129, 196), 1, 8);
    auto at = [&](int x, int y) { return img.at<cv::Vec3b>(y, x) != cv::Vec3b(0, 0, 0); };
    EXPECT_EQ(img.at<cv::Vec3b>(p1.y, p1.x + 6), cv::Vec3b(35, 129, 196));
    for (int d = 4; d <= 8; ++d) {
        EXPECT_TRUE(at(p1.x + d, p1.y)) << d;  // top, from the left corner
        EXPECT_TRUE(at(p2.x - d, p1.y)) << d;  // top, from the right corner
        EXPECT_TRUE(at(p1.x + d, p2.y)) << d;  // bottom
        EXPECT_TRUE(at(p1.x, p1.y + d)) << d;  // left
        EXPECT_TRUE(at(p2.x, p2.y - d)) << d;  // right
    }
    // The middle of every edge and the corners themselves stay empty.
    for (int x = p1.x + 10; x <= p2.x - 10; ++x) {
        EXPECT_FALSE(at(x, p1.y)) << x;
        EXPECT_FALSE(at(x, p2.y)) << x;
    }
    for (int y = p1.y + 10; y <= p2.y - 10; ++y) {
        EXPECT_FALSE(at(p1.x, y)) << y;
        EXPECT_FALSE(at(p2.x, y)) << y;
    }
    for (const cv::Point c : {p1, p2, cv::Point(p1.x, p2.y), cv::Point(p2.x, p1.y)}) EXPECT_FALSE(at(c.x, c.y));
    // Each arc passes near the diagonal point of its quarter circle.
    EXPECT_TRUE(at(p1.x + 1, p1.y + 1) || at(p1.x + 1, p1.y + 2) || at(p1.x + 2, p1.y + 1));
    EXPECT_TRUE(at(p2.x - 1, p2.y - 1) || at(p2.x - 1, p2.y - 2) || at(p2.x - 2, p2.y - 1));
    // Nothing outside the box.
    for (const cv::Point p : drawn(img)) {
        EXPECT_TRUE(p.x >= p1.x && p.x <= p2.x && p.y >= p1.y && p.y <= p2.y) << p;
    }
}

TEST(PlateText, MissingFontDrawsNothingAndSaysSo) {
    const std::string out = captured([] { EXPECT_FALSE(iop_init_freetype("/no/such/font.ttf")); });
    EXPECT_NE(out.find("ttf /no/such/font.ttf fail to load"), std::string::npos) << out;
    cv::Mat img(40, 120, CV_8UC3, cv::Scalar::all(0));
    for (int i = 0; i < 2; ++i) {
        const std::string warn = captured([&] {
            iop_putText_use_freetype(img, "AB12", {5, 30}, 30, cv::Scalar(255, 0, 0), -1, 16, true);
        });
        EXPECT_NE(warn.find("freetype is not loaded!"), std::string::npos) << warn;
    }
    EXPECT_TRUE(drawn(img).empty());
    // A font that is there loads.
    const std::string ok = captured([] { EXPECT_TRUE(iop_init_freetype(kFont)); });
    EXPECT_NE(ok.find("is load succeed"), std::string::npos) << ok;
}

TEST(PlateText, ReloadReplacesTheFontAndAnEmptyPathKeepsIt) {
    ASSERT_TRUE(iop_init_freetype(kFont));
    EXPECT_TRUE(iop_reload_freetype(kFont));  // the same path: unloaded and loaded again
    const std::string out = captured([] { EXPECT_FALSE(iop_reload_freetype("")); });
    EXPECT_NE(out.find("ttf path is empty"), std::string::npos);
    cv::Mat img(40, 160, CV_8UC3, cv::Scalar::all(0));
    iop_putText_use_freetype(img, "京A12345", {4, 34}, 30, cv::Scalar(0, 255, 255), -1, 16, true);
    EXPECT_GT(drawn(img).size(), 100U);
    // A reload that fails leaves no font.
    EXPECT_FALSE(iop_reload_freetype("/no/such/font.ttf"));
    cv::Mat blank(40, 160, CV_8UC3, cv::Scalar::all(0));
    iop_putText_use_freetype(blank, "A", {4, 34}, 30, cv::Scalar(0, 255, 255), -1, 16, true);
    EXPECT_TRUE(drawn(blank).empty());
}

// The model-management thread reloads the font while the drawing thread
// writes text with it.
TEST(PlateText, ReloadWhileAnotherThreadDraws) {
    ASSERT_TRUE(iop_init_freetype(kFont));
    std::atomic<bool> stop{false};
    std::atomic<int> draws{0};
    std::thread drawer([&] {
        cv::Mat img(40, 160, CV_8UC3);
        while (!stop.load()) {
            img.setTo(cv::Scalar::all(0));
            iop_putText_use_freetype(img, "粤B 8888", {4, 34}, 30, cv::Scalar(255, 255, 255), -1, 16, true);
            draws.fetch_add(1);
        }
    });
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(iop_reload_freetype(kFont));
    // Let the drawer finish at least one more draw against the last font.
    const int seen = draws.load();
    for (int spins = 0; draws.load() <= seen + 1 && spins < 50000000; ++spins) std::this_thread::yield();
    stop = true;
    drawer.join();
    EXPECT_GT(draws.load(), seen);
}

TEST(PlateImages, FourPointTransformStraightensAndRefusesFlatShapes) {
    cv::Mat img(100, 200, CV_8UC3, cv::Scalar::all(0));
    cv::rectangle(img, cv::Rect(40, 30, 100, 40), cv::Scalar(10, 20, 30), -1);
    const std::vector<cv::Point2f> rect = {{40, 30}, {139, 30}, {139, 69}, {40, 69}};
    const cv::Mat out = iop_four_point_transform(img, rect);
    ASSERT_EQ(out.size(), cv::Size(99, 39));
    EXPECT_EQ(cv::norm(out, cv::Mat(out.size(), CV_8UC3, cv::Scalar(10, 20, 30)), cv::NORM_INF), 0.0);
    // A tilted plate comes out upright: its four corners land on the image corners.
    const std::vector<cv::Point2f> tilted = {{50, 40}, {150, 30}, {155, 70}, {55, 80}};
    const cv::Mat t = iop_four_point_transform(img, tilted);
    EXPECT_EQ(t.cols, static_cast<int>(std::max(cv::norm(tilted[2] - tilted[3]), cv::norm(tilted[1] - tilted[0]))));
    EXPECT_EQ(t.rows, static_cast<int>(std::max(cv::norm(tilted[1] - tilted[2]), cv::norm(tilted[0] - tilted[3]))));
    // All four points in one place: no plate image.
    EXPECT_TRUE(iop_four_point_transform(img, {{5, 5}, {5, 5}, {5, 5}, {5, 5}}).empty());
    EXPECT_TRUE(iop_four_point_transform(img, {{5, 5}, {5, 5}}).empty());
}

TEST(PlateImages, SplitMergePutsTheUpperBandBesideTheLower) {
    cv::Mat plate(48, 176, CV_8UC3);
    for (int r = 0; r < 48; ++r) plate.row(r).setTo(cv::Scalar(r, 100, 200 - r));
    const cv::Mat out = iop_get_split_merge(plate);
    ASSERT_EQ(out.size(), cv::Size(352, 32));
    ASSERT_EQ(out.type(), CV_8UC3);
    // Right: rows 16 to 47 as they are.
    EXPECT_EQ(cv::norm(out(cv::Rect(176, 0, 176, 32)), plate(cv::Rect(0, 16, 176, 32)), cv::NORM_INF), 0.0);
    // Left: rows 0 to 19 stretched to 32 rows.
    cv::Mat want;
    cv::resize(plate(cv::Rect(0, 0, 176, 20)), want, {176, 32}, 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(out(cv::Rect(0, 0, 176, 32)), want, cv::NORM_INF), 0.0);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0)[0], 0);
    EXPECT_TRUE(iop_get_split_merge(cv::Mat()).empty());
}

TEST(PlateText, ColoursByPlateColour) {
    const cv::Scalar want[] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {255, 255, 255}, {0, 255, 255}};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(iop_plate_text_color(i), want[i]) << i;
    const std::string out = captured([] { EXPECT_EQ(iop_plate_text_color(7), cv::Scalar(0, 0, 0)); });
    EXPECT_NE(out.find("No such type: 7"), std::string::npos);
}

// Pixels that differ between two pictures, and whether each lies in one of
// the rectangles.
int outside(const cv::Mat& before, const cv::Mat& after, const std::vector<cv::Rect>& regions) {
    cv::Mat diff;
    cv::absdiff(before, after, diff);
    cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
    std::vector<cv::Point> changed;
    cv::findNonZero(diff, changed);
    int n = 0;
    for (const cv::Point p : changed) {
        n += std::none_of(regions.begin(), regions.end(), [&](const cv::Rect& r) { return r.contains(p); }) ? 1 : 0;
    }
    return n;
}

// The recorder sees every pixel the overlays change: boxes of every size
// (corner points only, clipped by the picture's edges, large) in both
// thicknesses and line types, and plate text with either origin convention,
// also cut by the top and bottom edges. The rows it gives cover them too,
// and leave out the empty middle of a tall box's sides.
TEST(DrawRecorder, EveryChangedPixelLiesInARecordedRegion) {
    ASSERT_TRUE(iop_init_freetype(kFont));
    const cv::Mat blank(360, 640, CV_8UC3, cv::Scalar(60, 70, 80));
    struct box_case {
        cv::Point p1, p2;
        int thickness, line_type;
    };
    std::vector<box_case> boxes = {
        {{10, 10}, {30, 23}, 2, 8},    {{-40, -30}, {100, 80}, 2, 8}, {{560, 300}, {700, 420}, 2, 8},
        {{0, 0}, {639, 359}, 2, 8},    {{100, 40}, {160, 340}, 2, 8}, {{200, 100}, {400, 200}, 1, 8},
        {{300, 150}, {350, 350}, 3, 16}, {{639, 359}, {639, 359}, 2, 8},
    };
    cv::RNG rng(11);
    for (int i = 0; i < 40; ++i) {
        const cv::Point p1(rng.uniform(-50, 640), rng.uniform(-50, 360));
        boxes.push_back({p1, p1 + cv::Point(rng.uniform(0, 300), rng.uniform(0, 300)), 2, 8});
    }
    for (const box_case& b : boxes) {
        SCOPED_TRACE(::testing::Message() << b.p1 << "-" << b.p2);
        cv::Mat img = blank.clone();
        iop_draw_recorder rec(img);
        iop_rounded_rectangle(img, b.p1, b.p2, IOP_DETECTION_COLOR, b.thickness, b.line_type);
        EXPECT_EQ(outside(blank, img, rec.regions()), 0);
        std::vector<cv::Rect> bands;
        for (const cv::Range r : rec.rows(2)) {
            EXPECT_EQ(r.start % 2, 0);
            EXPECT_TRUE(r.end % 2 == 0 || r.end == img.rows);
            bands.emplace_back(0, r.start, img.cols, r.size());
        }
        EXPECT_EQ(outside(blank, img, bands), 0);
    }
    // A 60 x 300 box: r = 10, so the sides' middle rows are drawn nowhere.
    cv::Mat tall = blank.clone();
    iop_draw_recorder rec(tall);
    iop_rounded_rectangle(tall, {100, 40}, {160, 340}, IOP_DETECTION_COLOR, 2, 8);
    int rows = 0;
    for (const cv::Range r : rec.rows(2)) rows += r.size();
    EXPECT_LT(rows, 120);

    const struct {
        const char* text;
        cv::Point origin;
        bool bottom_left;
    } texts[] = {
        {"京A12345", {300, 106}, true}, {"苏E·12345", {5, 20}, true}, {"粤B 8888", {500, 355}, true},
        {"gjpqy|", {50, 200}, false},   {"京A12345", {600, 2}, false},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        cv::Mat img = blank.clone();
        iop_draw_recorder text_rec(img);
        iop_putText_use_freetype(img, t.text, t.origin, IOP_PLATE_TEXT_HEIGHT, iop_plate_text_color(4),
                                 IOP_PLATE_TEXT_THICKNESS, IOP_PLATE_TEXT_LINE_TYPE, t.bottom_left);
        ASSERT_GT(outside(blank, img, {}), 0);  // something was drawn
        EXPECT_EQ(outside(blank, img, text_rec.regions()), 0);
    }
}

// Drawings on a view into the recorded picture land in the picture's
// pixels; drawings on another picture are not its; a recorder made inside
// another records in its place until it ends.
TEST(DrawRecorder, ViewsOtherPicturesAndNesting) {
    cv::Mat img(100, 200, CV_8UC3, cv::Scalar::all(0));
    cv::Mat other(100, 200, CV_8UC3, cv::Scalar::all(0));
    iop_draw_recorder rec(img);
    cv::Mat view = img(cv::Rect(50, 20, 100, 60));
    iop_rounded_rectangle(view, {10, 10}, {60, 40}, IOP_TARGET_COLOR, 2, 8);
    ASSERT_FALSE(rec.regions().empty());
    for (const cv::Rect& r : rec.regions()) {
        EXPECT_EQ(r & cv::Rect(50, 20, 100, 60), r) << r;  // within the view, in picture pixels
    }
    EXPECT_EQ(outside(cv::Mat(100, 200, CV_8UC3, cv::Scalar::all(0)), img, rec.regions()), 0);
    const std::size_t n = rec.regions().size();
    iop_rounded_rectangle(other, {10, 10}, {60, 40}, IOP_TARGET_COLOR, 2, 8);
    EXPECT_EQ(rec.regions().size(), n);
    {
        iop_draw_recorder inner(other);
        iop_rounded_rectangle(other, {10, 10}, {60, 40}, IOP_TARGET_COLOR, 2, 8);
        iop_rounded_rectangle(img, {10, 10}, {60, 40}, IOP_TARGET_COLOR, 2, 8);
        EXPECT_FALSE(inner.regions().empty());
        EXPECT_EQ(rec.regions().size(), n);
    }
    iop_rounded_rectangle(img, {100, 50}, {180, 90}, IOP_TARGET_COLOR, 2, 8);
    EXPECT_GT(rec.regions().size(), n);
}

// The overlay as the pipeline draws it: detection boxes, the target and its
// plate text. With OCULON_OVERLAY_PNG set, the picture is also written there
// for a look by eye.
TEST(Overlay, BoxesAndPlateTextTogether) {
    ASSERT_TRUE(iop_init_freetype(kFont));
    cv::Mat img(360, 640, CV_8UC3, cv::Scalar(60, 70, 80));
    iop_rounded_rectangle(img, {40, 60}, {200, 160}, IOP_DETECTION_COLOR, IOP_BOX_THICKNESS, IOP_BOX_LINE_TYPE);
    iop_rounded_rectangle(img, {300, 120}, {520, 300}, IOP_TARGET_COLOR, IOP_BOX_THICKNESS, IOP_BOX_LINE_TYPE);
    iop_putText_use_freetype(img, "苏E·12345", {300, 120 - IOP_PLATE_TEXT_RISE}, IOP_PLATE_TEXT_HEIGHT,
                             iop_plate_text_color(4), IOP_PLATE_TEXT_THICKNESS, IOP_PLATE_TEXT_LINE_TYPE, true);
    // The text sits above the target box, in the plate's text colour.
    const cv::Mat band = img(cv::Rect(300, 76, 220, 30));
    cv::Mat yellow;
    cv::inRange(band, cv::Scalar(0, 200, 200), cv::Scalar(90, 255, 255), yellow);
    EXPECT_GT(cv::countNonZero(yellow), 150);
    if (const char* path = std::getenv("OCULON_OVERLAY_PNG")) {
        EXPECT_TRUE(cv::imwrite(path, img));
    }
}

}  // namespace
