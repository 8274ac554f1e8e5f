// The video stream queue: encoded camera frames from the camera link's
// receive thread to the decoder feeder. 16 frame descriptors over one frame
// storage of 16 x 512,000 bytes; at most 15 frames held (one descriptor
// always stays free). Each frame takes the bytes it needs, right after the
// frame written before it, wrapping from the storage's end to its start, so
// a frame up to the queue's largest-frame bound fits whatever the others'
// sizes.
//
// The largest frame is 512,000 bytes until its consumer sets the bound
// (queue_stream_set_max_frame; the media graph sets the decoder's stream
// buffer); a larger frame is refused with a log. A write that finds 15
// frames queued, or too few free bytes for its frame, first drops every
// queued frame (both positions return to 0) and stores the new frame at
// the start. Every call holds the queue's mutex for its whole run, copies
// included, so a reset never meets a read in progress and a reader never
// sees a frame being filled.
//
// Frames the queue loses (dropped by a reset or by a clear, refused for
// their size) are counted, and the reader learns of them with the first
// frame written after them (read_queue_stream_frame): the frames that follow
// a loss may need what was lost to be decoded.
//
// The only queue is id 0; any other id is refused with a log. All storage is
// static; no call allocates.
#pragma once

#include <cstdint>

#include "data_struct/block_queue.h"

constexpr uint32_t QUEUE_STREAM_SLOT_COUNT = 16;
constexpr uint32_t QUEUE_STREAM_SLOT_SIZE = 512000;  // the storage's share per descriptor; the first bound
constexpr uint32_t QUEUE_STREAM_STORAGE_SIZE = QUEUE_STREAM_SLOT_COUNT * QUEUE_STREAM_SLOT_SIZE;

struct queue_stream_slot_t {
    uint8_t* data;         // where the frame starts in the storage (it may wrap to the storage's start)
    uint32_t capacity;     // the largest frame the queue takes
    uint32_t length;       // length of the frame held
    uint32_t lost_before;  // frames lost right before this one
};

// Descriptor of a queue, for inspection only (no module uses it).
struct dest_queue_stream_info_t {
    block_queue_t* header;       // write (next descriptor to fill) and read (oldest frame) indices
    queue_stream_slot_t* slots;  // frame descriptors
    uint8_t slot_count;          // 16
    uint8_t* storage;            // frame storage, QUEUE_STREAM_STORAGE_SIZE bytes
    uint32_t slot_size;          // 512,000: the storage's share per descriptor
};

// Empties queue 0, with the largest frame back at 512,000 bytes.
void queue_stream_init(void);
// Sets up a header and its descriptors over storage of slot_count x
// slot_size bytes; returns the bytes given out.
uint32_t one_queue_stream_init(block_queue_t* header, queue_stream_slot_t* slots, uint32_t slot_count,
                               uint8_t* storage, uint32_t slot_size);
// The largest frame the queue takes from now on: bytes, at most the
// storage; returns the bound in force (0 for a wrong id). A reader's buffer
// must hold that many bytes. A lower bound drops the queued frames (they
// count as lost), so no frame larger than the bound is ever read.
uint32_t queue_stream_set_max_frame(uint32_t queue_id, uint32_t bytes);
// The largest frame the queue takes (0 for a wrong id).
uint32_t queue_stream_max_frame(uint32_t queue_id);

// Stores one frame; returns length, or 0 when refused.
uint32_t write_queue_stream(uint32_t queue_id, const uint8_t* frame, uint32_t length);
// Copies the oldest frame into destination (which must hold the largest
// frame) and returns its length; 0 when the queue is empty or the id is
// wrong.
uint32_t read_queue_stream(uint32_t queue_id, uint8_t* destination);
// read_queue_stream into a destination of capacity bytes that also tells,
// in *lost_before, how many frames were lost right before the frame read (0
// when none were). A frame larger than the capacity is not copied: it is
// taken from the queue and counted in *lost_before, and the call returns 0.
uint32_t read_queue_stream_frame(uint32_t queue_id, uint8_t* destination, uint32_t capacity, uint32_t* lost_before);
// Frames queued (0 for a wrong id).
uint32_t get_queue_stream_length(uint32_t queue_id);
// Empties the queue; the frames it held count as lost.
void clear_queue_stream(uint32_t queue_id);
// Writes a buffer as frames of the largest size and a shorter last frame.
void write_h26x_sub_pack(uint32_t queue_id, const uint8_t* bytes, uint32_t length);
// Descriptor of queue 0; null for any other id.
const dest_queue_stream_info_t* get_dest_queue_stream_info(uint32_t queue_id);
