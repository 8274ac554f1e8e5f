/*
 * Queues video frames through descriptors that index one shared byte storage used as a circular
 * byte stream. A write copies the frame right after the previous one, in up to two pieces across
 * the storage's end, and records its start, its length and the losses before it; a read copies the
 * oldest frame out the same way and frees its bytes. Every call except queue_stream_max_frame
 * changes or reads the queue under queue_stream_mutex. While the zero-initialised header's size is
 * still 0, writes and reads return 0.
 */
#include "data_struct/queue_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "log/log.h"

namespace {
struct queue_stream_info_t {
    block_queue_t header;  // descriptor indices only: no byte storage
    queue_stream_slot_t slots[QUEUE_STREAM_SLOT_COUNT];
    uint8_t storage[QUEUE_STREAM_STORAGE_SIZE];
    uint32_t write_offset;  // where the next frame starts in the storage
    uint32_t bytes_held;    // bytes of the frames queued
    uint32_t lost;          // frames lost since the last frame stored, told with the next one
};

queue_stream_info_t queue_stream_info;
std::mutex queue_stream_mutex;
// Read without the mutex by the writer's size check, so that the refusal's
// log line is written outside it.
std::atomic<uint32_t> queue_stream_max{QUEUE_STREAM_SLOT_SIZE};

// It points into queue_stream_info, so it shows the live header, descriptors and storage rather
// than a snapshot.
const dest_queue_stream_info_t dest_queue_stream_info = {
    &queue_stream_info.header, queue_stream_info.slots, QUEUE_STREAM_SLOT_COUNT, queue_stream_info.storage,
    QUEUE_STREAM_SLOT_SIZE};

// The check runs before any lock is taken, so a wrong id is logged and refused without touching
// the queue.
bool queue_exists(uint32_t queue_id) {
    if (queue_id != 0) {
        SYS_LOGE("queue_stream not exist:%u", queue_id);
        return false;
    }
    return true;
}

// Example with 16 descriptors: next_slot(14) is 15 and next_slot(15) is 0.
uint32_t next_slot(uint32_t i) { return i + 1 == QUEUE_STREAM_SLOT_COUNT ? 0 : i + 1; }

// Example: size 16, write 2, read 14 gives (2 + 16 - 14) % 16 = 4 frames. Equal positions mean
// empty, which is why one descriptor stays free.
uint32_t frames_held(const block_queue_t& h) {
    const uint32_t w = h.write.load(std::memory_order_relaxed);
    const uint32_t r = h.read.load(std::memory_order_relaxed);
    return (w + h.size - r) % h.size;
}

// Every queued frame dropped and counted as lost; both positions at 0.
// The caller holds the mutex.
void drop_queued(queue_stream_info_t& q) {
    if (q.header.size != 0) {
        // The dropped frames, and the losses they were to tell of.
        for (uint32_t i = q.header.read.load(std::memory_order_relaxed); i != q.header.write.load(std::memory_order_relaxed);
             i = next_slot(i)) {
            // A dropped frame counts itself plus the earlier losses it was carrying, so the next
            // stored frame reports all of them.
            q.lost += 1 + q.slots[i].lost_before;
        }
    }
    q.header.write.store(0, std::memory_order_relaxed);
    q.header.read.store(0, std::memory_order_relaxed);
    q.write_offset = 0;
    q.bytes_held = 0;
}

void set_capacity(queue_stream_info_t& q, uint32_t bytes) {
    for (auto& slot : q.slots) slot.capacity = bytes;
}
}  // namespace

// Every descriptor starts at the storage's start, with no frame and no losses. For queue 0 this
// returns 16 x 512,000 = 8,192,000 bytes.
uint32_t one_queue_stream_init(block_queue_t* header, queue_stream_slot_t* slots, uint32_t slot_count,
                               uint8_t* storage, uint32_t slot_size) {
    init_queue(header, nullptr, slot_count);
    for (uint32_t i = 0; i < slot_count; ++i) slots[i] = {storage, slot_size, 0, 0};
    return slot_count * slot_size;
}

void queue_stream_init(void) {
    std::lock_guard<std::mutex> lock(queue_stream_mutex);
    queue_stream_info_t& q = queue_stream_info;
    one_queue_stream_init(&q.header, q.slots, QUEUE_STREAM_SLOT_COUNT, q.storage, QUEUE_STREAM_SLOT_SIZE);
    q.write_offset = 0;
    q.bytes_held = 0;
    // Losses from before the reset are forgotten, so the first frame after init reports none.
    q.lost = 0;
    queue_stream_max.store(QUEUE_STREAM_SLOT_SIZE);
}

uint32_t queue_stream_set_max_frame(uint32_t queue_id, uint32_t bytes) {
    if (!queue_exists(queue_id)) return 0;
    // Example: a request of 10,000,000 bytes is cut to 8,192,000, the whole storage.
    const uint32_t bound = std::min(bytes, QUEUE_STREAM_STORAGE_SIZE);
    std::lock_guard<std::mutex> lock(queue_stream_mutex);
    // Frames queued under a larger bound could overrun a reader's buffer
    // sized for the new one.
    if (bound < queue_stream_max.load()) drop_queued(queue_stream_info);
    queue_stream_max.store(bound);
    set_capacity(queue_stream_info, bound);
    return bound;
}

uint32_t queue_stream_max_frame(uint32_t queue_id) {
    if (!queue_exists(queue_id)) return 0;
    return queue_stream_max.load();
}

uint32_t write_queue_stream(uint32_t queue_id, const uint8_t* frame, uint32_t length) {
    if (!queue_exists(queue_id)) return 0;
    const uint32_t max = queue_stream_max.load();
    if (length > max) {
        SYS_LOGE("queue_stream_id:%u, len:%u, max_size:%u", queue_id, length, max);
        std::lock_guard<std::mutex> lock(queue_stream_mutex);
        // A refused frame still counts as lost, so the next frame stored tells the reader of it.
        ++queue_stream_info.lost;
        return 0;
    }
    std::lock_guard<std::mutex> lock(queue_stream_mutex);
    queue_stream_info_t& q = queue_stream_info;
    block_queue_t& h = q.header;
    if (h.size == 0) return 0;  // never set up
    // The byte test uses the total bytes held, not the room left before the storage's end. Because
    // frames sit back to back and wrap, any frame up to the free total fits. Example: with
    // 8,000,000 bytes held, a 200,000-byte frame resets the queue first.
    if (next_slot(h.write.load(std::memory_order_relaxed)) == h.read.load(std::memory_order_relaxed) ||
        length > QUEUE_STREAM_STORAGE_SIZE - q.bytes_held) {
        // Full: drop every queued frame and start again at the start.
        drop_queued(q);
    }
    const uint32_t w = h.write.load(std::memory_order_relaxed);
    queue_stream_slot_t& slot = q.slots[w];
    slot.data = q.storage + q.write_offset;
    // Example: write_offset 8,100,000 and a frame of 200,000 bytes. first is 92,000 bytes at the
    // end, the other 108,000 go to the storage's start, and write_offset becomes 108,000.
    const uint32_t first = std::min(length, QUEUE_STREAM_STORAGE_SIZE - q.write_offset);
    if (first != 0) std::memcpy(slot.data, frame, first);
    if (length != first) std::memcpy(q.storage, frame + first, length - first);
    slot.length = length;
    // The losses counted since the last stored frame move into this frame's descriptor, and the
    // counter starts again.
    slot.lost_before = q.lost;
    q.lost = 0;
    q.write_offset = (q.write_offset + length) % QUEUE_STREAM_STORAGE_SIZE;
    q.bytes_held += length;
    h.write.store(next_slot(w), std::memory_order_relaxed);
    return length;
}

uint32_t read_queue_stream_frame(uint32_t queue_id, uint8_t* destination, uint32_t capacity, uint32_t* lost_before) {
    // It is cleared first, so every early return reports no loss.
    if (lost_before != nullptr) *lost_before = 0;
    if (!queue_exists(queue_id)) return 0;
    std::lock_guard<std::mutex> lock(queue_stream_mutex);
    queue_stream_info_t& q = queue_stream_info;
    block_queue_t& h = q.header;
    const uint32_t r = h.read.load(std::memory_order_relaxed);
    if (h.size == 0 || h.write.load(std::memory_order_relaxed) == r) return 0;
    const queue_stream_slot_t& slot = q.slots[r];
    // A frame too big for the caller's buffer is still taken off the queue and its bytes freed;
    // the reader is told of it as one more loss.
    const bool fits = slot.length <= capacity;
    if (fits) {
        // The frame's offset comes from its start pointer and is split at the storage's end the
        // same way the write split it.
        const auto offset = static_cast<uint32_t>(slot.data - q.storage);
        const uint32_t first = std::min(slot.length, QUEUE_STREAM_STORAGE_SIZE - offset);
        if (first != 0) std::memcpy(destination, slot.data, first);
        if (slot.length != first) std::memcpy(destination + first, q.storage, slot.length - first);
    }
    q.bytes_held -= slot.length;
    if (lost_before != nullptr) *lost_before = slot.lost_before + (fits ? 0 : 1);
    h.read.store(next_slot(r), std::memory_order_relaxed);
    return fits ? slot.length : 0;
}

uint32_t read_queue_stream(uint32_t queue_id, uint8_t* destination) {
    // The whole storage is passed as capacity, so every frame is copied; destination must hold the
    // largest frame.
    return read_queue_stream_frame(queue_id, destination, QUEUE_STREAM_STORAGE_SIZE, nullptr);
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
    // The frames held become losses reported with the next frame written.
    drop_queued(queue_stream_info);
}

void write_h26x_sub_pack(uint32_t queue_id, const uint8_t* bytes, uint32_t length) {
    const uint32_t piece = queue_stream_max_frame(queue_id);
    // 0 means a wrong id or a bound of 0. Returning here also keeps the loop below from running
    // with pieces of 0 bytes.
    if (piece == 0) return;
    for (uint32_t done = 0; done < length;) {
        // Example: bound 512,000 and a buffer of 1,200,000 bytes give pieces of 512,000, 512,000
        // and 176,000. A piece that is not stored ends the loop.
        const uint32_t n = std::min(length - done, piece);
        if (write_queue_stream(queue_id, bytes + done, n) != n) return;
        done += n;
    }
}

const dest_queue_stream_info_t* get_dest_queue_stream_info(uint32_t queue_id) {
    return queue_id == 0 ? &dest_queue_stream_info : nullptr;
}
