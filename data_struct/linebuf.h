// Linear byte buffer with compaction, used by one thread: bytes are appended
// at write and consumed from read; move_mem moves the unread bytes back to
// the front. Invariant: 0 <= read <= write <= size <= 65,535.
#pragma once

#include <cstdint>

struct linebuf_t {
    uint32_t read;   // offset of the first unread byte
    uint32_t write;  // offset just past the last stored byte
    uint8_t* buf;    // the storage; not owned
    uint32_t size;   // capacity
};

void init_linebuf(linebuf_t* lb, uint8_t* storage, uint16_t size);
void reset_linebuf(linebuf_t* lb);

uint32_t get_line_buf_rest_len(const linebuf_t* lb);  // size - write
uint32_t get_line_buf_bave_len(const linebuf_t* lb);  // write - read
uint8_t* get_line_buf_ptr(const linebuf_t* lb);       // first unread byte

// Appends up to length bytes, as many as fit at the end; returns the count.
uint16_t write_linebuf(linebuf_t* lb, const uint8_t* source, uint16_t length);
// Takes up to length unread bytes; returns the count.
uint16_t read_linebuf(linebuf_t* lb, uint8_t* destination, uint16_t length);
// Moves the unread bytes to offset 0; returns how many were moved.
uint16_t move_mem(linebuf_t* lb);
