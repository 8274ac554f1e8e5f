// The video stream queue: encoded camera frames from the camera link's
// receive thread to the decoder feeder. 16 slots of 512,000 bytes, one frame
// per slot, at most 15 frames held (one slot always stays free).
//
// A frame larger than a slot is refused. A write that finds 15 frames queued
// first drops every queued frame (both positions return to 0) and stores the
// new frame in slot 0. Every call holds the queue's mutex for its whole run,
// copies included, so a reset never meets a read in progress and a reader
// never sees a slot being filled.
//
// The only queue is id 0; any other id is refused with a log. All storage is
// static; no call allocates.
#pragma once

#include <cstdint>

#include "data_struct/block_queue.h"

constexpr uint32_t QUEUE_STREAM_SLOT_COUNT = 16;
constexpr uint32_t QUEUE_STREAM_SLOT_SIZE = 512000;

struct queue_stream_slot_t {
    uint8_t* data;      // this slot's bytes in the frame storage
    uint32_t capacity;  // 512,000
    uint32_t length;    // length of the frame held
};

// Descriptor of a queue, for inspection only (no module uses it).
struct dest_queue_stream_info_t {
    block_queue_t* header;       // write (next slot to fill) and read (oldest slot) indices
    queue_stream_slot_t* slots;  // slot table
    uint8_t slot_count;          // 16
    uint8_t* storage;            // frame storage
    uint32_t slot_size;          // 512,000
};

// Empties queue 0 and binds its slots to their storage.
void queue_stream_init(void);
// Sets up a header and its slot table over storage; returns the bytes given out.
uint32_t one_queue_stream_init(block_queue_t* header, queue_stream_slot_t* slots, uint32_t slot_count,
                               uint8_t* storage, uint32_t slot_size);

// Stores one frame; returns length, or 0 when refused.
uint32_t write_queue_stream(uint32_t queue_id, const uint8_t* frame, uint32_t length);
// Copies the oldest frame into destination (which must hold 512,000 bytes)
// and returns its length; 0 when the queue is empty or the id is wrong.
uint32_t read_queue_stream(uint32_t queue_id, uint8_t* destination);
// Frames queued (0 for a wrong id).
uint32_t get_queue_stream_length(uint32_t queue_id);
// Empties the queue.
void clear_queue_stream(uint32_t queue_id);
// Writes a buffer as frames of 512,000 bytes and a shorter last frame.
void write_h26x_sub_pack(uint32_t queue_id, const uint8_t* bytes, uint32_t length);
// Descriptor of queue 0; null for any other id.
const dest_queue_stream_info_t* get_dest_queue_stream_info(uint32_t queue_id);
