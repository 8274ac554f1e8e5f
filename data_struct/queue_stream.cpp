#include "data_struct/queue_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "log/log.h"

namespace {
struct queue_stream_info_t {
    block_queue_t header;  // indices only: no byte storage
    queue_stream_slot_t slots[QUEUE_STREAM_SLOT_COUNT];
    uint8_t storage[QUEUE_STREAM_SLOT_COUNT * QUEUE_STREAM_SLOT_SIZE];
};

queue_stream_info_t queue_stream_info;
std::mutex queue_stream_mutex;

const dest_queue_stream_info_t dest_queue_stream_info = {
    &queue_stream_info.header, queue_stream_info.slots, QUEUE_STREAM_SLOT_COUNT, queue_stream_info.storage,
    QUEUE_STREAM_SLOT_SIZE};

bool queue_exists(uint32_t queue_id) {
    if (queue_id != 0) {
        SYS_LOGE("queue_stream not exist:%u", queue_id);
        return false;
    }
    return true;
}

uint32_t next_slot(uint32_t i) { return i + 1 == QUEUE_STREAM_SLOT_COUNT ? 0 : i + 1; }

uint32_t frames_held(const block_queue_t& h) {
    const uint32_t w = h.write.load(std::memory_order_relaxed);
    const uint32_t r = h.read.load(std::memory_order_relaxed);
    return (w + h.size - r) % h.size;
}
}  // namespace

uint32_t one_queue_stream_init(block_queue_t* header, queue_stream_slot_t* slots, uint32_t slot_count,
                               uint8_t* storage, uint32_t slot_size) {
    init_queue(header, nullptr, slot_count);
    for (uint32_t i = 0; i < slot_count; ++i) slots[i] = {storage + i * slot_size, slot_size, 0};
    return slot_count * slot_size;
}

void queue_stream_init(void) {
    std::lock_guard<std::mutex> lock(queue_stream_mutex);
    one_queue_stream_init(&queue_stream_info.header, queue_stream_info.slots, QUEUE_STREAM_SLOT_COUNT,
                          queue_stream_info.storage, QUEUE_STREAM_SLOT_SIZE);
}

uint32_t write_queue_stream(uint32_t queue_id, const uint8_t* frame, uint32_t length) {
    if (!queue_exists(queue_id)) return 0;
    if (length > QUEUE_STREAM_SLOT_SIZE) {
        SYS_LOGE("queue_stream_id:%u, len:%u, max_size:%u", queue_id, length, QUEUE_STREAM_SLOT_SIZE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(queue_stream_mutex);
    block_queue_t& h = queue_stream_info.header;
    if (h.size == 0) return 0;  // never set up
    uint32_t w = h.write.load(std::memory_order_relaxed);
    if (next_slot(w) == h.read.load(std::memory_order_relaxed)) {
        // Full: drop every queued frame and start again at slot 0.
        w = 0;
        h.read.store(0, std::memory_order_relaxed);
    }
    queue_stream_slot_t& slot = queue_stream_info.slots[w];
    if (length != 0) std::memcpy(slot.data, frame, length);
    slot.length = length;
    h.write.store(next_slot(w), std::memory_order_relaxed);
    return length;
}

uint32_t read_queue_stream(uint32_t queue_id, uint8_t* destination) {
    if (!queue_exists(queue_id)) return 0;
    std::lock_guard<std::mutex> lock(queue_stream_mutex);
    block_queue_t& h = queue_stream_info.header;
    const uint32_t r = h.read.load(std::memory_order_relaxed);
    if (h.size == 0 || h.write.load(std::memory_order_relaxed) == r) return 0;
    const queue_stream_slot_t& slot = queue_stream_info.slots[r];
    if (slot.length != 0) std::memcpy(destination, slot.data, slot.length);
    h.read.store(next_slot(r), std::memory_order_relaxed);
    return slot.length;
}

uint32_t get_queue_stream_length(uint32_t queue_id) {
    if (!queue_exists(queue_id)) return 0;
    std::lock_guard<std::mutex> lock(queue_stream_mutex);
    const block_queue_t& h = queue_stream_info.header;
    return h.size == 0 ? 0 : frames_held(h);
}

void clear_queue_stream(uint32_t queue_id) {
    if (!queue_exists(queue_id)) return;
    std::lock_guard<std::mutex> lock(queue_stream_mutex);
    queue_stream_info.header.write.store(0, std::memory_order_relaxed);
    queue_stream_info.header.read.store(0, std::memory_order_relaxed);
}

void write_h26x_sub_pack(uint32_t queue_id, const uint8_t* bytes, uint32_t length) {
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(length - done, QUEUE_STREAM_SLOT_SIZE);
        if (write_queue_stream(queue_id, bytes + done, n) != n) return;
        done += n;
    }
}

const dest_queue_stream_info_t* get_dest_queue_stream_info(uint32_t queue_id) {
    return queue_id == 0 ? &dest_queue_stream_info : nullptr;
}
