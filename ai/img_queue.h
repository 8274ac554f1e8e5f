// A first-in, first-out queue of image records with an optional maximum
// length. It has no lock of its own: its users hold their own mutex around
// every push, pop and test (the plate image queue is guarded by the AI
// state's plate_queue_lock).
//
// Ownership: a push copies the 72-byte record into a new node, and the queue
// then owns the node and the MMZ block the record points to. A pop hands
// both to the caller, who releases the block and then frees the node with
// iq_free_queue_node. Destroying the queue frees the nodes, not the blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ss_mpi_svp.h"

// Results of iq_add_queue_node.
inline constexpr int32_t IQ_SUCCESS = 0;
inline constexpr int32_t IQ_ERR_NULL_PTR = 10002;    // null queue or record
inline constexpr int32_t IQ_ERR_QUEUE_FULL = 10003;  // at its maximum length
inline constexpr int32_t IQ_ERR_NO_MEM = 10004;      // node not allocated
inline constexpr int32_t IQ_ERR_COPY = static_cast<int32_t>(0xa01d8007);  // record not copied

// One queued image. The record comes first, so the node's address is the
// record's address and the record can be used (and released) in place.
struct img_queue_node_t {
    ot_svp_img img;
    img_queue_node_t* next;
};
static_assert(offsetof(img_queue_node_t, img) == 0);

struct img_queue_t {
    int32_t max_queue_len;  // -1: no maximum, else at least 1
    // Changed only under the users' mutex; read relaxed, so that a producer
    // may test fullness early without the mutex (the push under the mutex
    // decides).
    std::atomic<int32_t> cur_queue_len;
    img_queue_node_t* head;
    img_queue_node_t* tail;
};

// A new empty queue; null for a maximum of 0 or below -1, or without memory.
img_queue_t* iq_create_queue(int32_t max_len);
// Appends a copy of img at the tail; one of the IQ_ codes above.
int32_t iq_add_queue_node(img_queue_t* queue, const ot_svp_img* img);
// Removes and returns the head node; null for a null or empty queue.
img_queue_node_t* iq_get_queue_node(img_queue_t* queue);
// Frees *node and sets it to null.
void iq_free_queue_node(img_queue_node_t** node);
// 1 for a null queue or one without nodes, else 0.
int32_t iq_is_queue_empty(const img_queue_t* queue);
// 1 when the queue has a maximum and holds at least that many, else 0.
int32_t iq_is_queue_full(const img_queue_t* queue);
// Frees every node and the queue (not the images) and sets *queue to null.
void iq_destory_queue(img_queue_t** queue);
// Frees every node (not the images); the queue is then empty.
void iq_clear_queue(img_queue_t* queue);
// The current length, 0 for a null queue.
int32_t iq_queue_size(const img_queue_t* queue);
// The head node without removing it, or null.
img_queue_node_t* iq_get_queue_head_node(const img_queue_t* queue);
