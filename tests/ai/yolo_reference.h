// The sort and the suppression of detection candidates written out plainly,
// as the references for the decoder's own: quadratic, for tests and
// benchmarks only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "ai/yolo_process.h"

namespace yolo_reference {

// For each position, every later element whose score is strictly greater
// than the one then at the position is exchanged with it.
template <typename T, typename Score>
void exchange_sort(std::vector<T>& items, Score score) {
    for (size_t p = 0; p < items.size(); ++p) {
        for (size_t q = p + 1; q < items.size(); ++q) {
            if (score(items[q]) > score(items[p])) std::swap(items[p], items[q]);
        }
    }
}

// The same on a candidate list: contents are exchanged, links stay.
inline void exchange_sort_list(yolo_result_t* head) {
    for (yolo_result_t* p = head; p != nullptr; p = p->next) {
        for (yolo_result_t* q = p->next; q != nullptr; q = q->next) {
            if (q->score > p->score) {
                std::swap(p->x1, q->x1);
                std::swap(p->y1, q->y1);
                std::swap(p->x2, q->x2);
                std::swap(p->y2, q->y2);
                std::swap(p->cls, q->cls);
                std::swap(p->score, q->score);
                std::swap(p->landmarks, q->landmarks);
                std::swap(p->cls0_prob, q->cls0_prob);
                std::swap(p->cls1_prob, q->cls1_prob);
            }
        }
    }
}

// For each node A still in the list, every later node B of its class whose
// IoU with A is strictly above the threshold is unlinked and freed.
inline void nms_list(yolo_result_t* head, float threshold) {
    for (yolo_result_t* a = head; a != nullptr; a = a->next) {
        const float area_a = (a->x2 - a->x1) * (a->y2 - a->y1);
        yolo_result_t* prev = a;
        for (yolo_result_t* b = a->next; b != nullptr;) {
            bool drop = false;
            if (b->cls == a->cls) {
                const float w = std::min(a->x2, b->x2) - std::max(a->x1, b->x1);
                const float h = std::min(a->y2, b->y2) - std::max(a->y1, b->y1);
                const float inter = std::max(w, 0.0f) * std::max(h, 0.0f);
                const float area_b = (b->x2 - b->x1) * (b->y2 - b->y1);
                drop = inter / (area_a + area_b - inter) > threshold;
            }
            if (drop) {
                prev->next = b->next;
                delete b;
                b = prev->next;
            } else {
                prev = b;
                b = b->next;
            }
        }
    }
}

}  // namespace yolo_reference
