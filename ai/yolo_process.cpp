#include "ai/yolo_process.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <new>
#include <vector>

#include "ai/plate_processes.h"
#include "log/log.h"

namespace {

// Appends nodes to a list in order, starting from its current tail.
class result_appender {
public:
    explicit result_appender(yolo_result_t** head) : link_(head) {
        while (*link_ != nullptr) link_ = &(*link_)->next;
    }

    // A new node at the tail, zero-filled; null when it cannot be allocated
    // (logged once per decoding call: the candidates so far are kept).
    yolo_result_t* append() {
        auto* node = new (std::nothrow) yolo_result_t{};
        if (node == nullptr) {
            AI_LOGE("no memory for a detection candidate, %d kept", count_);
            return nullptr;
        }
        *link_ = node;
        link_ = &node->next;
        ++count_;
        return node;
    }

    int count() const { return count_; }

private:
    yolo_result_t** link_;
    int count_ = 0;
};

// The class index of a best-class value, or -1 when the value is not an
// index below limit once truncated (negative, NaN, too large).
int class_index(float best, int limit) {
    if (!(best > -1.0f && best < static_cast<float>(limit))) return -1;
    return static_cast<int>(best);
}

int class_limit(int class_count) { return std::min(class_count, AI_MAX_LABELS); }

bool class_enabled(yp_class_mask_t mask, int cls) {
    return mask[cls].load(std::memory_order_relaxed) != 0;
}

// Distance from the cell centre: sum of bin index times bin value.
float distance(const float* box, int bins, int channel0, int stride, int at) {
    float sum = 0.0f;
    for (int j = 0; j < bins; ++j) {
        sum += static_cast<float>(j) * box[(channel0 + j) * stride + at];
    }
    return sum;
}

// Corners from the four distances around cell (row, column): the offsets in
// double precision, taken to f32, then scaled by the stride.
void set_box(yolo_result_t* node, int row, int column, float l, float t, float r, float b, int stride) {
    const auto s = static_cast<float>(stride);
    node->x1 = static_cast<float>(column + 0.5 - l) * s;
    node->y1 = static_cast<float>(row + 0.5 - t) * s;
    node->x2 = static_cast<float>(column + 0.5 + r) * s;
    node->y2 = static_cast<float>(row + 0.5 + b) * s;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// --- Sort -----------------------------------------------------------------

// Counts of inserted positions (Fenwick tree).
class position_counter {
public:
    explicit position_counter(size_t n) : tree_(n + 1, 0) {}
    void insert(size_t pos) {
        for (size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
    }
    // Inserted positions in [0, end).
    uint32_t before(size_t end) const {
        uint32_t sum = 0;
        for (size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
        return sum;
    }

private:
    std::vector<uint32_t> tree_;
};

// Descending score, then ascending index, as one unsigned key (equal
// scores, -0 and +0 included, give equal high halves).
uint64_t order_key(float score, uint32_t index) {
    if (score == 0.0f) score = 0.0f;
    uint32_t bits = 0;
    std::memcpy(&bits, &score, sizeof bits);
    bits = (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);  // ascending as floats
    return (static_cast<uint64_t>(~bits) << 32) | index;
}

// The permutation the exchange procedure applies to scores: result k is
// input order[k]. The result is in descending score order; what is left to
// find is the order inside each run of equal scores.
//
// For one score v, only the elements with scores >= v decide the order of
// the elements equal to v (a pass moves an element of v only when it is the
// first element >= v left, and then onto the first greater element after
// it). Each pass uses up the first greater element left: when an element
// of v is ahead of it, the front element of v moves behind the other
// elements of v ahead of that greater element. So, scanning the input in
// order with F the elements of v met so far: a greater element turns F
// left by one, an element of v is appended to F; F at the end is their
// order in the result.
std::vector<uint32_t> exchange_order(const std::vector<float>& scores) {
    const size_t n = scores.size();
    std::vector<uint32_t> order(n);
    if (std::any_of(scores.begin(), scores.end(), [](float s) { return std::isnan(s); })) {
        // Scores that do not compare: the procedure itself.
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
        for (size_t p = 0; p < n; ++p) {
            for (size_t q = p + 1; q < n; ++q) {
                if (scores[order[q]] > scores[order[p]]) std::swap(order[p], order[q]);
            }
        }
        return order;
    }
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = order_key(scores[i], static_cast<uint32_t>(i));
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(keys[i]);
    bool ties = false;
    for (size_t k = 1; k < n && !ties; ++k) ties = !(scores[order[k - 1]] > scores[order[k]]);
    if (!ties) return order;

    position_counter greater(n);
    std::deque<uint32_t> run;
    for (size_t begin = 0; begin < n;) {
        size_t end = begin + 1;
        while (end < n && !(scores[order[begin]] > scores[order[end]])) ++end;
        if (end - begin > 1) {
            // Members in input order (the sort above broke ties by index).
            run.clear();
            uint32_t prev = 0;
            for (size_t k = begin; k <= end; ++k) {
                const size_t at = k < end ? order[k] : n;
                if (!run.empty()) {
                    size_t turns = (greater.before(at) - greater.before(prev + 1)) % run.size();
                    while (turns-- > 0) {
                        run.push_back(run.front());
                        run.pop_front();
                    }
                }
                if (k < end) {
                    run.push_back(order[k]);
                    prev = order[k];
                }
            }
            for (size_t k = begin; k < end; ++k) {
                greater.insert(order[k]);  // insert before overwriting with the run's order
            }
            std::copy(run.begin(), run.end(), order.begin() + static_cast<std::ptrdiff_t>(begin));
        } else {
            greater.insert(order[begin]);
        }
        begin = end;
    }
    return order;
}

std::vector<yolo_result_t*> list_nodes(yolo_result_t* head) {
    std::vector<yolo_result_t*> nodes;
    for (auto* node = head; node != nullptr; node = node->next) nodes.push_back(node);
    return nodes;
}

// --- Suppression ----------------------------------------------------------

struct nms_box {
    float x1, y1, x2, y2, area;
};

// Whether kept box a removes later box b of its class: IoU strictly above
// the threshold, with the intersection max(w, 0) x max(h, 0). For a
// threshold of 0 or more, a pair that does not overlap (w or h not
// positive) has an IoU of 0 (or no number) and never passes, so it is left
// early.
inline bool suppresses(const nms_box& a, const nms_box& b, float threshold) {
    const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    if (w <= 0.0f) return false;
    const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (h <= 0.0f) return false;
    const float inter = std::max(w, 0.0f) * std::max(h, 0.0f);
    return inter / (a.area + b.area - inter) > threshold;
}

// Kept boxes of one class, column by column in blocks of 16 so that a
// candidate is compared with a whole block at a time, without branches.
// Unused places hold a box that never suppresses, whatever the threshold:
// its area is no number, so its IoU is none either.
class kept_blocks {
public:
    static constexpr size_t block = 16;

    void push(const nms_box& b) {
        if (count_ % block == 0) {
            constexpr float inf = std::numeric_limits<float>::infinity();
            for (auto* v : {&x1_, &y1_}) v->resize(v->size() + block, inf);
            for (auto* v : {&x2_, &y2_}) v->resize(v->size() + block, -inf);
            area_.resize(area_.size() + block, std::numeric_limits<float>::quiet_NaN());
        }
        x1_[count_] = b.x1, y1_[count_] = b.y1, x2_[count_] = b.x2, y2_[count_] = b.y2;
        area_[count_] = b.area;
        ++count_;
    }

    // Whether any kept box suppresses b (the same expression as
    // suppresses(), taken in full, so any threshold holds).
    bool any_suppresses(const nms_box& b, float threshold) const {
        for (size_t start = 0; start < count_; start += block) {
            const float* x1 = &x1_[start];
            const float* y1 = &y1_[start];
            const float* x2 = &x2_[start];
            const float* y2 = &y2_[start];
            const float* area = &area_[start];
            unsigned hit = 0;
            for (size_t j = 0; j < block; ++j) {
                const float w = std::min(x2[j], b.x2) - std::max(x1[j], b.x1);
                const float h = std::min(y2[j], b.y2) - std::max(y1[j], b.y1);
                const float inter = std::max(w, 0.0f) * std::max(h, 0.0f);
                hit |= static_cast<unsigned>(inter / (area[j] + b.area - inter) > threshold);
            }
            if (hit != 0) return true;
        }
        return false;
    }

private:
    std::vector<float> x1_, y1_, x2_, y2_, area_;
    size_t count_ = 0;
};

// Greedy suppression of one class's boxes in list order: a box stays
// unless a box kept before it suppresses it (the same decision as removing,
// for each kept box, every later box it suppresses). keep[k] is set to 0 or
// 1. Small classes compare with every kept box. In larger ones (and for a
// threshold of 0 or more) a box is compared only with the kept boxes that
// share a cell of a uniform grid with it, since only overlapping boxes can
// then suppress each other; boxes with a non-finite corner are compared
// with every kept box both ways, and finite boxes of no width or height can
// neither suppress nor be suppressed.
void suppress_class(const std::vector<nms_box>& boxes, float threshold, std::vector<uint8_t>& keep) {
    const size_t n = boxes.size();
    keep.assign(n, 0);
    if (n < 256 || !(threshold >= 0.0f)) {
        kept_blocks kept;
        for (size_t i = 0; i < n; ++i) {
            if (!kept.any_suppresses(boxes[i], threshold)) {
                keep[i] = 1;
                kept.push(boxes[i]);
            }
        }
        return;
    }

    std::vector<uint32_t> kept;
    auto finite = [](const nms_box& b) {
        return std::isfinite(b.x1) && std::isfinite(b.y1) && std::isfinite(b.x2) && std::isfinite(b.y2);
    };
    auto spread = [](const nms_box& b) { return b.x2 > b.x1 && b.y2 > b.y1; };
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0, sum_w = 0, sum_h = 0;
    size_t regular = 0;
    for (const nms_box& b : boxes) {
        if (!finite(b) || !spread(b)) continue;
        if (regular++ == 0) min_x = b.x1, max_x = b.x2, min_y = b.y1, max_y = b.y2;
        min_x = std::min<double>(min_x, b.x1), max_x = std::max<double>(max_x, b.x2);
        min_y = std::min<double>(min_y, b.y1), max_y = std::max<double>(max_y, b.y2);
        sum_w += static_cast<double>(b.x2) - b.x1;
        sum_h += static_cast<double>(b.y2) - b.y1;
    }
    // Cells of half the mean box size: a box covers few cells, and boxes
    // that share a cell mostly overlap.
    auto cells_along = [regular](double range, double sum) {
        if (regular == 0 || !(range > 0)) return 1;
        return static_cast<int>(std::clamp(2 * range / (sum / static_cast<double>(regular)), 1.0, 128.0));
    };
    const int grid_x = cells_along(max_x - min_x, sum_w);
    const int grid_y = cells_along(max_y - min_y, sum_h);
    const double scale_x = max_x > min_x ? grid_x / (max_x - min_x) : 0.0;
    const double scale_y = max_y > min_y ? grid_y / (max_y - min_y) : 0.0;
    // Monotone in the coordinate, so two overlapping intervals share a cell.
    auto cell = [](float v, double lo, double scale, int grid) {
        return std::min(grid - 1, static_cast<int>((static_cast<double>(v) - lo) * scale));
    };
    // A kept box is listed in every cell it covers, with the first of them;
    // a pair is compared only in the first cell both cover.
    struct entry {
        nms_box box;
        int32_t cx1, cy1;
    };
    std::vector<std::vector<entry>> cells(static_cast<size_t>(grid_x) * grid_y);
    std::vector<uint32_t> wild_kept;  // kept boxes with a non-finite corner
    for (size_t i = 0; i < n; ++i) {
        const nms_box& b = boxes[i];
        const auto self = static_cast<uint32_t>(i);
        bool gone = false;
        if (!finite(b)) {
            for (uint32_t a : kept) {
                if (suppresses(boxes[a], b, threshold)) {
                    gone = true;
                    break;
                }
            }
            if (!gone) {
                keep[i] = 1;
                kept.push_back(self);
                wild_kept.push_back(self);
            }
            continue;
        }
        if (!spread(b)) {
            keep[i] = 1;
            continue;
        }
        for (uint32_t a : wild_kept) {
            if (suppresses(boxes[a], b, threshold)) {
                gone = true;
                break;
            }
        }
        const int cx1 = cell(b.x1, min_x, scale_x, grid_x), cx2 = cell(b.x2, min_x, scale_x, grid_x);
        const int cy1 = cell(b.y1, min_y, scale_y, grid_y), cy2 = cell(b.y2, min_y, scale_y, grid_y);
        for (int cy = cy1; cy <= cy2 && !gone; ++cy) {
            for (int cx = cx1; cx <= cx2 && !gone; ++cx) {
                for (const entry& e : cells[static_cast<size_t>(cy) * grid_x + cx]) {
                    if (cx != std::max(cx1, e.cx1) || cy != std::max(cy1, e.cy1)) continue;
                    if (suppresses(e.box, b, threshold)) {
                        gone = true;
                        break;
                    }
                }
            }
        }
        if (gone) continue;
        keep[i] = 1;
        kept.push_back(self);
        for (int cy = cy1; cy <= cy2; ++cy) {
            for (int cx = cx1; cx <= cx2; ++cx) {
                cells[static_cast<size_t>(cy) * grid_x + cx].push_back({b, cx1, cy1});
            }
        }
    }
}

// --- Output checks --------------------------------------------------------

bool holds(const yp_output_t& out, yp_data_type_e type, size_t elements) {
    return out.data != nullptr && out.type == type && out.size >= elements * 4;
}

bool holds_exactly(const yp_output_t& out, size_t elements) {
    return out.data != nullptr && out.type == YP_DATA_F32 && out.size == elements * 4;
}

// Class count of a class-score output of count x 8400 f32, or 0.
int class_count_of(const yp_output_t& out) {
    constexpr size_t row = static_cast<size_t>(YP_ANCHORS) * 4;
    if (out.data == nullptr || out.type != YP_DATA_F32 || out.size % row != 0) return 0;
    const size_t count = out.size / row;
    return count >= 1 && count <= AI_MAX_LABELS ? static_cast<int>(count) : 0;
}

const float* f32(const yp_output_t& out) { return static_cast<const float*>(out.data); }
const int32_t* i32(const yp_output_t& out) { return static_cast<const int32_t*>(out.data); }

int refuse(const char* model, size_t index, const yp_output_t* outputs, uint32_t* out_count) {
    AI_LOGE("%s output %zu does not fit (type %d, %zu bytes), no detections", model, index,
            static_cast<int>(outputs[index].type), outputs[index].size);
    *out_count = 0;
    return -1;
}

bool input_ok(uint32_t width, uint32_t height, uint32_t* out_count) {
    if (width != 0 && height != 0) return true;
    AI_LOGE("model input size %ux%u is not usable, no detections", width, height);
    *out_count = 0;
    return false;
}

// Sort, suppress and write normalised records; frees the list.
void finish_detection(yolo_result_t** head, uint32_t input_width, uint32_t input_height,
                      ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count) {
    yp_yolo_result_sort(head);
    yp_yolo_nms(head, YP_NMS_IOU);
    const auto w = static_cast<float>(input_width);
    const auto h = static_cast<float>(input_height);
    uint32_t n = 0;
    for (auto* node = *head; node != nullptr && n < max_count; node = node->next, ++n) {
        ai_detect_box_t& box = boxes[n];
        box.x1 = node->x1 / w;
        box.y1 = node->y1 / h;
        box.x2 = node->x2 / w;
        box.y2 = node->y2 / h;
        box.score = node->score;
        box.cls = static_cast<float>(node->cls);
    }
    *out_count = n;
    yp_release_result(head);
}

}  // namespace

// --- Decoders ---------------------------------------------------------------

int yp_yolov8_result_process(const float* cls_scores, const float* best_cls, const float* box,
                             yolo_result_t** head, yp_class_mask_t mask, float threshold,
                             int class_count) {
    result_appender list(head);
    const int limit = class_limit(class_count);
    for (int i = 0; i < YP_ANCHORS; ++i) {
        const int cls = class_index(best_cls[i], limit);
        if (cls < 0 || !class_enabled(mask, cls)) continue;
        const float score = cls_scores[cls * YP_ANCHORS + i];
        if (!(score > threshold)) continue;

        int stride = 8, grid = 80, first = 0;
        if (i >= 8000) {
            stride = 32, grid = 20, first = 8000;
        } else if (i >= 6400) {
            stride = 16, grid = 40, first = 6400;
        }
        const int k = i - first;
        auto* node = list.append();
        if (node == nullptr) break;
        set_box(node, k / grid, k % grid, distance(box, 16, 0, YP_ANCHORS, i),
                distance(box, 16, 16, YP_ANCHORS, i), distance(box, 16, 32, YP_ANCHORS, i),
                distance(box, 16, 48, YP_ANCHORS, i), stride);
        node->cls = cls;
        node->score = score;
    }
    return list.count();
}

int yp_yolov6_result_process(const float* cls_scores, const float* best_cls, const float* box,
                             int level_size, int first_anchor, yolo_result_t** head,
                             yp_class_mask_t mask, float threshold, int class_count) {
    result_appender list(head);
    const int limit = class_limit(class_count);
    const int stride = 64 / level_size;
    const int grid = 10 * level_size;
    const int n = grid * grid;
    for (int k = 0; k < n; ++k) {
        const int i = first_anchor + k;
        const int cls = class_index(best_cls[i], limit);
        if (cls < 0 || !class_enabled(mask, cls)) continue;
        const float score = cls_scores[cls * YP_ANCHORS + i];
        if (!(score > threshold)) continue;

        auto* node = list.append();
        if (node == nullptr) break;
        set_box(node, k / grid, k % grid, distance(box, 17, 0, n, k), distance(box, 17, 17, n, k),
                distance(box, 17, 34, n, k), distance(box, 17, 51, n, k), stride);
        node->cls = cls;
        node->score = score;
    }
    return list.count();
}

int yp_plate_detect_result_process(const float* output, yolo_result_t** head, float threshold) {
    result_appender list(head);
    for (int q = 0; q < YP_PLATE_RECORDS; ++q) {
        const float* rec = output + static_cast<size_t>(q) * YP_PLATE_RECORD_LEN;
        const float objectness = rec[4];
        if (!(objectness > threshold)) continue;
        for (int k = 0; k < 2; ++k) {
            const float score = objectness * rec[13 + k];
            if (!(score > threshold)) continue;
            auto* node = list.append();
            if (node == nullptr) return list.count();
            node->x1 = rec[0] - rec[2] / 2;
            node->y1 = rec[1] - rec[3] / 2;
            node->x2 = rec[0] + rec[2] / 2;
            node->y2 = rec[1] + rec[3] / 2;
            node->cls = k;
            node->score = score;
            std::copy(rec + 5, rec + 13, node->landmarks);
            node->cls0_prob = rec[13];
            node->cls1_prob = rec[14];
        }
    }
    return list.count();
}

int yp_yolov5_result_process(const float* output, int grid, int stride, const float anchors[3][2],
                             int class_count, yolo_result_t** head, yp_class_mask_t mask,
                             float threshold) {
    result_appender list(head);
    const int cells = grid * grid;
    const int limit = class_limit(class_count);
    for (int a = 0; a < 3; ++a) {
        const float* base = output + static_cast<size_t>(a) * (5 + class_count) * cells;
        for (int cell = 0; cell < cells; ++cell) {
            const float objectness = sigmoid(base[4 * cells + cell]);
            if (!(objectness > threshold)) continue;
            int cls = -1;
            float best = -10.0f;
            for (int c = 0; c < class_count; ++c) {
                const float v = base[(5 + c) * cells + cell];
                if (v > best) {
                    best = v;
                    cls = c;
                }
            }
            if (cls < 0 || cls >= limit || !class_enabled(mask, cls)) continue;
            const float score = sigmoid(best) * objectness;
            if (!(score > threshold)) continue;

            const int row = cell / grid;
            const int column = cell % grid;
            const float cx = (2 * sigmoid(base[cell]) - 0.5f + static_cast<float>(column)) * static_cast<float>(stride);
            const float cy = (2 * sigmoid(base[cells + cell]) - 0.5f + static_cast<float>(row)) * static_cast<float>(stride);
            const float sw = 2 * sigmoid(base[2 * cells + cell]);
            const float sh = 2 * sigmoid(base[3 * cells + cell]);
            const float half_w = (sw * sw * anchors[a][0] - 1) / 2;
            const float half_h = (sh * sh * anchors[a][1] - 1) / 2;
            auto* node = list.append();
            if (node == nullptr) return list.count();
            node->x1 = std::max(cx - half_w, 0.0f);
            node->y1 = std::max(cy - half_h, 0.0f);
            node->x2 = std::min(cx + half_w, 640.0f);
            node->y2 = std::min(cy + half_h, 640.0f);
            node->cls = cls;
            node->score = score;
        }
    }
    return list.count();
}

void yp_yolo_result_sort(yolo_result_t** head) {
    const std::vector<yolo_result_t*> nodes = list_nodes(*head);
    if (nodes.size() < 2) return;
    std::vector<float> scores(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) scores[i] = nodes[i]->score;
    // Relinking the nodes in the new order leaves the same sequence of
    // contents as exchanging contents between fixed nodes.
    const std::vector<uint32_t> order = exchange_order(scores);
    yolo_result_t** link = head;
    for (uint32_t i : order) {
        *link = nodes[i];
        link = &nodes[i]->next;
    }
    *link = nullptr;
}

void yp_yolo_nms(yolo_result_t** head, float iou_threshold) {
    // Boxes of different classes never meet, so each class is suppressed on
    // its own, in list order.
    std::vector<yolo_result_t*> nodes = list_nodes(*head);
    std::vector<int32_t> class_ids;
    std::vector<std::vector<uint32_t>> members;
    int32_t small_class[AI_MAX_LABELS];
    std::fill(std::begin(small_class), std::end(small_class), -1);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const int32_t cls = nodes[i]->cls;
        int32_t slot = cls >= 0 && cls < AI_MAX_LABELS ? small_class[cls] : -1;
        if (slot < 0) {
            auto found = std::find(class_ids.begin(), class_ids.end(), cls);
            slot = static_cast<int32_t>(found - class_ids.begin());
            if (found == class_ids.end()) {
                class_ids.push_back(cls);
                members.emplace_back();
            }
            if (cls >= 0 && cls < AI_MAX_LABELS) small_class[cls] = slot;
        }
        members[static_cast<size_t>(slot)].push_back(static_cast<uint32_t>(i));
    }
    std::vector<uint8_t> keep(nodes.size(), 0);
    std::vector<nms_box> boxes;
    std::vector<uint8_t> class_keep;
    for (const std::vector<uint32_t>& m : members) {
        boxes.clear();
        for (uint32_t i : m) {
            const yolo_result_t& n = *nodes[i];
            boxes.push_back({n.x1, n.y1, n.x2, n.y2, (n.x2 - n.x1) * (n.y2 - n.y1)});
        }
        suppress_class(boxes, iou_threshold, class_keep);
        for (size_t k = 0; k < m.size(); ++k) keep[m[k]] = class_keep[k];
    }
    yolo_result_t** link = head;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (keep[i]) {
            *link = nodes[i];
            link = &nodes[i]->next;
        } else {
            delete nodes[i];
        }
    }
    *link = nullptr;
}

void yp_release_result(yolo_result_t** head) {
    yolo_result_t* node = *head;
    while (node != nullptr) {
        yolo_result_t* next = node->next;
        delete node;
        node = next;
    }
    *head = nullptr;
}

void yp_printf_result(const yolo_result_t* head) {
    elog_raw_output(0, "---------- result ----------\n");
    for (const auto* n = head; n != nullptr; n = n->next) {
        elog_raw_output(0,
                        "%2d %.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f "
                        "%6.2f\r\n",
                        n->cls, n->score, n->x1, n->y1, n->x2, n->y2, n->landmarks[0], n->landmarks[1],
                        n->landmarks[2], n->landmarks[3], n->landmarks[4], n->landmarks[5],
                        n->landmarks[6], n->landmarks[7]);
    }
    elog_raw_output(0, "--------- end -----------\n");
}

// --- Drivers ----------------------------------------------------------------

int yp_onnx_result(const yp_output_t* outputs, size_t output_count, uint32_t input_width,
                   uint32_t input_height, yp_class_mask_t mask, float threshold,
                   ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count) {
    if (output_count == 3) {
        return yp_onnx_yolov8_result(outputs, output_count, input_width, input_height, mask,
                                     threshold, boxes, max_count, out_count);
    }
    if (output_count == 5) {
        return yp_onnx_yolov6_result(outputs, output_count, input_width, input_height, mask,
                                     threshold, boxes, max_count, out_count);
    }
    AI_LOGE("model output nums is not support, please check model!");
    *out_count = 0;
    return -1;
}

int yp_onnx_yolov8_result(const yp_output_t* outputs, size_t output_count, uint32_t input_width,
                          uint32_t input_height, yp_class_mask_t mask, float threshold,
                          ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count) {
    if (output_count < 3) {
        AI_LOGE("yolov8 needs 3 outputs, the model has %zu", output_count);
        *out_count = 0;
        return -1;
    }
    if (!input_ok(input_width, input_height, out_count)) return -1;
    if (!holds(outputs[0], YP_DATA_F32, 64 * static_cast<size_t>(YP_ANCHORS))) {
        return refuse("yolov8", 0, outputs, out_count);
    }
    const int classes = class_count_of(outputs[1]);
    if (classes == 0) return refuse("yolov8", 1, outputs, out_count);
    if (!holds(outputs[2], YP_DATA_F32, YP_ANCHORS)) return refuse("yolov8", 2, outputs, out_count);

    yolo_result_t* head = nullptr;
    yp_yolov8_result_process(f32(outputs[1]), f32(outputs[2]), f32(outputs[0]), &head, mask,
                             threshold, classes);
    finish_detection(&head, input_width, input_height, boxes, max_count, out_count);
    return 0;
}

int yp_onnx_yolov6_result(const yp_output_t* outputs, size_t output_count, uint32_t input_width,
                          uint32_t input_height, yp_class_mask_t mask, float threshold,
                          ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count) {
    if (output_count < 5) {
        AI_LOGE("yolov6 needs 5 outputs, the model has %zu", output_count);
        *out_count = 0;
        return -1;
    }
    if (!input_ok(input_width, input_height, out_count)) return -1;
    if (!holds_exactly(outputs[0], 68 * 400)) return refuse("yolov6", 0, outputs, out_count);
    if (!holds_exactly(outputs[1], 68 * 1600)) return refuse("yolov6", 1, outputs, out_count);
    const int classes = class_count_of(outputs[2]);
    if (classes == 0) return refuse("yolov6", 2, outputs, out_count);
    if (!holds_exactly(outputs[3], YP_ANCHORS)) return refuse("yolov6", 3, outputs, out_count);
    if (!holds_exactly(outputs[4], 68 * 6400)) return refuse("yolov6", 4, outputs, out_count);

    yolo_result_t* head = nullptr;
    const float* scores = f32(outputs[2]);
    const float* best = f32(outputs[3]);
    yp_yolov6_result_process(scores, best, f32(outputs[4]), 8, 0, &head, mask, threshold, classes);
    yp_yolov6_result_process(scores, best, f32(outputs[1]), 4, 6400, &head, mask, threshold, classes);
    yp_yolov6_result_process(scores, best, f32(outputs[0]), 2, 8000, &head, mask, threshold, classes);
    finish_detection(&head, input_width, input_height, boxes, max_count, out_count);
    return 0;
}

int yp_onnx_yolov5_v7_result(const yp_output_t* outputs, size_t output_count, uint32_t input_width,
                             uint32_t input_height, yp_class_mask_t mask, float threshold,
                             ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count) {
    struct level {
        int grid;
        int stride;
        float anchors[3][2];
    };
    static constexpr level levels[3] = {
        {20, 32, {{116, 90}, {156, 198}, {373, 326}}},
        {40, 16, {{30, 61}, {62, 45}, {59, 119}}},
        {80, 8, {{10, 13}, {16, 30}, {33, 23}}},
    };
    if (output_count < 3) {
        AI_LOGE("yolov5/v7 needs 3 outputs, the model has %zu", output_count);
        *out_count = 0;
        return -1;
    }
    if (!input_ok(input_width, input_height, out_count)) return -1;
    // Class count from the first level: 3 x (5 + classes) x 400 values.
    constexpr size_t first_cells = 3 * 400 * 4;
    int classes = 0;
    if (outputs[0].size % first_cells == 0 && outputs[0].size / first_cells > 5) {
        classes = static_cast<int>(outputs[0].size / first_cells) - 5;
    }
    if (classes < 1 || classes > AI_MAX_LABELS) return refuse("yolov5/v7", 0, outputs, out_count);
    for (size_t i = 0; i < 3; ++i) {
        const size_t cells = static_cast<size_t>(levels[i].grid) * levels[i].grid;
        if (!holds_exactly(outputs[i], 3 * (5 + static_cast<size_t>(classes)) * cells)) {
            return refuse("yolov5/v7", i, outputs, out_count);
        }
    }
    yolo_result_t* head = nullptr;
    for (size_t i = 0; i < 3; ++i) {
        yp_yolov5_result_process(f32(outputs[i]), levels[i].grid, levels[i].stride, levels[i].anchors,
                                 classes, &head, mask, threshold);
    }
    finish_detection(&head, input_width, input_height, boxes, max_count, out_count);
    return 0;
}

int yp_onnx_plate_detect_result(const yp_output_t* outputs, size_t output_count,
                                ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count,
                                char* plate_text, int32_t* plate_info, float threshold) {
    if (output_count < 1) {
        AI_LOGE("plate detection model has no output");
        *out_count = 0;
        return -1;
    }
    if (!holds(outputs[0], YP_DATA_F32, static_cast<size_t>(YP_PLATE_RECORDS) * YP_PLATE_RECORD_LEN)) {
        return refuse("plate detection", 0, outputs, out_count);
    }
    yolo_result_t* head = nullptr;
    yp_plate_detect_result_process(f32(outputs[0]), &head, threshold);
    yp_yolo_result_sort(&head);
    yp_yolo_nms(&head, YP_NMS_IOU);
    uint32_t n = 0;
    for (auto* node = head; node != nullptr && n < max_count; node = node->next, ++n) {
        ai_detect_box_t& box = boxes[n];
        box.x1 = node->x1;
        box.y1 = node->y1;
        box.x2 = node->x2;
        box.y2 = node->y2;
        box.score = node->score;
        box.cls = static_cast<float>(node->cls);
        std::copy(node->landmarks, node->landmarks + 8, box.landmarks);
        pp_decode_plate_type(node->cls0_prob > node->cls1_prob ? 0 : 1, plate_text, plate_info);
    }
    *out_count = n;
    yp_release_result(&head);
    return 0;
}

int yp_onnx_plate_recognize_result(const yp_output_t* outputs, size_t output_count,
                                   char* plate_text, int32_t* plate_info) {
    if (output_count == 1 && holds(outputs[0], YP_DATA_I32, YP_PLATE_CHARS)) {
        pp_decode_plate_color(1, plate_text, plate_info);
        pp_decode_plate(i32(outputs[0]), plate_text, plate_info, 0);
        return 0;
    }
    if (output_count == 2 && holds(outputs[0], YP_DATA_I32, 1) &&
        holds(outputs[1], YP_DATA_I32, YP_PLATE_CHARS)) {
        pp_decode_plate_color(i32(outputs[0])[0], plate_text, plate_info);
        pp_decode_plate(i32(outputs[1]), plate_text, plate_info, 1);
        return 0;
    }
    AI_LOGE("plate recognition outputs do not fit (%zu outputs), no reading", output_count);
    return -1;
}
