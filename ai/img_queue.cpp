/*
 * Implements the queue as a singly linked list with head and tail pointers and a relaxed atomic
 * length. A push copies the record into a new node linked at the tail, and a pop detaches the
 * head. Clearing and destroying walk the list and delete only the nodes. Nothing here locks, so
 * each call that changes the list relies on the caller's own serialisation.
 */
#include "ai/img_queue.h"

#include <new>

#include "log/log.h"
#include "securec.h"

img_queue_t* iq_create_queue(int32_t max_len) {
    // 0 and values below -1 are refused; -1 means no maximum, which iq_is_queue_full tests for.
    if (max_len == 0 || max_len < -1) return nullptr;
    img_queue_t* queue = new (std::nothrow) img_queue_t{max_len, {0}, nullptr, nullptr};
    if (queue == nullptr) {
        AI_LOGE("malloc failed!");
        return nullptr;
    }
    return queue;
}

int32_t iq_add_queue_node(img_queue_t* queue, const ot_svp_img* img) {
    if (queue == nullptr || img == nullptr) return IQ_ERR_NULL_PTR;
    if (iq_is_queue_full(queue)) {
        AI_LOGW("queue is full, cur_queue_len:%d, max_queue_len:%d",
                queue->cur_queue_len.load(std::memory_order_relaxed), queue->max_queue_len);
        return IQ_ERR_QUEUE_FULL;
    }
    img_queue_node_t* node = new (std::nothrow) img_queue_node_t{};
    if (node == nullptr) {
        AI_LOGE("malloc failed, out of memory!");
        return IQ_ERR_NO_MEM;
    }
    // If the copy fails, the node is deleted before returning, so a failed push allocates nothing.
    if (memcpy_s(&node->img, sizeof(node->img), img, sizeof(*img)) != EOK) {
        AI_LOGE("memcpy_s node failed!");
        delete node;
        return IQ_ERR_COPY;
    }
    node->next = nullptr;
    if (queue->tail == nullptr) {
        queue->head = node;
    } else {
        queue->tail->next = node;
    }
    queue->tail = node;
    // This is a separate load and store, not an atomic increment, so the count stays exact only
    // while callers serialise their pushes and pops.
    queue->cur_queue_len.store(queue->cur_queue_len.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return IQ_SUCCESS;
}

img_queue_node_t* iq_get_queue_node(img_queue_t* queue) {
    if (queue == nullptr || queue->head == nullptr) return nullptr;
    img_queue_node_t* node = queue->head;
    queue->head = node->next;
    // Clearing tail when the last node leaves keeps head and tail null together, and the push
    // tests tail to choose where to link.
    if (queue->head == nullptr) queue->tail = nullptr;
    node->next = nullptr;
    queue->cur_queue_len.store(queue->cur_queue_len.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return node;
}

void iq_free_queue_node(img_queue_node_t** node) {
    if (node == nullptr || *node == nullptr) return;
    delete *node;
    *node = nullptr;
}

int32_t iq_is_queue_empty(const img_queue_t* queue) { return (queue == nullptr || queue->head == nullptr) ? 1 : 0; }

int32_t iq_is_queue_full(const img_queue_t* queue) {
    if (queue == nullptr || queue->max_queue_len == -1) return 0;
    // The comparison is unsigned and max is at least 1 here, so a maximum of 3 reports full at a
    // length of 3.
    const auto len = static_cast<uint32_t>(queue->cur_queue_len.load(std::memory_order_relaxed));
    return len >= static_cast<uint32_t>(queue->max_queue_len) ? 1 : 0;
}

void iq_clear_queue(img_queue_t* queue) {
    if (queue == nullptr) return;
    img_queue_node_t* node = queue->head;
    while (node != nullptr) {
        img_queue_node_t* next = node->next;
        delete node;
        node = next;
    }
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->cur_queue_len.store(0, std::memory_order_relaxed);
}

void iq_destory_queue(img_queue_t** queue) {
    if (queue == nullptr || *queue == nullptr) return;
    iq_clear_queue(*queue);
    delete *queue;
    *queue = nullptr;
}

int32_t iq_queue_size(const img_queue_t* queue) {
    return queue == nullptr ? 0 : queue->cur_queue_len.load(std::memory_order_relaxed);
}

img_queue_node_t* iq_get_queue_head_node(const img_queue_t* queue) { return queue == nullptr ? nullptr : queue->head; }
