#include "data_struct/block_queue.h"

#include <algorithm>
#include <cstring>

namespace {
bool ring_usable(const block_queue_t* ring) {
    return ring != nullptr && ring->size != 0 && ring->buf != nullptr;
}

// Free bytes as the writer sees them; one byte always stays free.
uint32_t ring_free(const block_queue_t* ring, uint32_t w) {
    const uint32_t r = ring->read.load(std::memory_order_acquire);
    return r > w ? r - w - 1 : ring->size - (w - r) - 1;
}

// Stores n bytes (n must fit) at w and publishes the new write index.
void ring_store(block_queue_t* ring, uint32_t w, const uint8_t* source, uint32_t n) {
    const uint32_t first = std::min(n, ring->size - w);
    std::memcpy(ring->buf + w, source, first);
    std::memcpy(ring->buf, source + first, n - first);
    w += n;
    if (w >= ring->size) w -= ring->size;
    ring->write.store(w, std::memory_order_release);
}
}  // namespace

void init_queue(block_queue_t* ring, uint8_t* storage, uint32_t size) {
    ring->buf = storage;
    ring->size = size;
    ring->write.store(0, std::memory_order_relaxed);
    ring->read.store(0, std::memory_order_relaxed);
}

uint32_t write_block_queue(block_queue_t* ring, const uint8_t* source, uint32_t length) {
    if (!ring_usable(ring) || length == 0) return 0;
    const uint32_t w = ring->write.load(std::memory_order_relaxed);
    const uint32_t n = std::min(length, ring_free(ring, w));
    if (n != 0) ring_store(ring, w, source, n);
    return n;
}

int write_block_queue_ext(block_queue_t* ring, const uint8_t* source, uint32_t length) {
    if (length == 0) return 1;
    if (!ring_usable(ring)) return 0;
    const uint32_t w = ring->write.load(std::memory_order_relaxed);
    // Only the reader changes the read index, and only towards more space, so
    // the room found here is still there when the bytes are stored.
    if (length > ring_free(ring, w)) return 0;
    ring_store(ring, w, source, length);
    return 1;
}

uint32_t read_block_queue(uint8_t* destination, block_queue_t* ring, uint32_t maximum) {
    if (!ring_usable(ring) || maximum == 0) return 0;
    const uint32_t w = ring->write.load(std::memory_order_acquire);
    uint32_t r = ring->read.load(std::memory_order_relaxed);
    const uint32_t held = w >= r ? w - r : ring->size - (r - w);
    const uint32_t n = std::min(maximum, held);
    if (n == 0) return 0;
    const uint32_t first = std::min(n, ring->size - r);
    std::memcpy(destination, ring->buf + r, first);
    std::memcpy(destination + first, ring->buf, n - first);
    r += n;
    if (r >= ring->size) r -= ring->size;
    ring->read.store(r, std::memory_order_release);
    return n;
}

uint32_t block_queue_length(const block_queue_t* ring) {
    if (!ring_usable(ring)) return 0;
    const uint32_t w = ring->write.load(std::memory_order_acquire);
    const uint32_t r = ring->read.load(std::memory_order_acquire);
    return w >= r ? w - r : ring->size - (r - w);
}
