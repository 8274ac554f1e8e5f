/*
 * Keeps a linear byte window over caller storage. Writes append at write and stop at the storage's
 * end, and reads advance read. move_mem slides the unread bytes back to offset 0, so later writes
 * get back the space freed at the front.
 */
#include "data_struct/linebuf.h"

#include <algorithm>
#include <cstring>

void init_linebuf(linebuf_t* lb, uint8_t* storage, uint16_t size) {
    lb->buf = storage;
    lb->size = size;
    lb->read = 0;
    lb->write = 0;
}

void reset_linebuf(linebuf_t* lb) {
    lb->read = 0;
    lb->write = 0;
}

uint32_t get_line_buf_rest_len(const linebuf_t* lb) { return lb->size - lb->write; }

uint32_t get_line_buf_bave_len(const linebuf_t* lb) { return lb->write - lb->read; }

uint8_t* get_line_buf_ptr(const linebuf_t* lb) { return lb->buf + lb->read; }

uint16_t write_linebuf(linebuf_t* lb, const uint8_t* source, uint16_t length) {
    // Example: size 100, write 90, length 20 gives n 10. Only the first 10 bytes are stored, and
    // the caller can retry the rest after move_mem.
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(length, (lb->size - lb->write) & 0xFFFFu));
    if (n == 0) return 0;
    std::memcpy(lb->buf + lb->write, source, n);
    lb->write += n;
    return n;
}

uint16_t read_linebuf(linebuf_t* lb, uint8_t* destination, uint16_t length) {
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(length, (lb->write - lb->read) & 0xFFFFu));
    if (n == 0) return 0;
    std::memcpy(destination, lb->buf + lb->read, n);
    lb->read += n;
    return n;
}

uint16_t move_mem(linebuf_t* lb) {
    const uint32_t n = lb->write - lb->read;
    if (n != 0 && lb->read != 0) std::memmove(lb->buf, lb->buf + lb->read, n);
    lb->write = n;
    lb->read = 0;
    return static_cast<uint16_t>(n);
}
