// Byte ring for one writer and one reader.
//
// The ring keeps one byte of its storage free, so a ring of size N holds at
// most N - 1 bytes; empty when write == read. It takes no lock: the write
// index is changed only by the writer and the read index only by the reader.
// Each side copies its bytes first and then publishes its advanced index once
// per call with release ordering; the other side loads it with acquire
// ordering. A reader therefore sees either none or all of what one write call
// stored, never a part of it.
//
// The storage is not owned by the ring. A ring that was never set up (size 0
// or no storage) stores and yields nothing.
#pragma once

#include <atomic>
#include <cstdint>

struct block_queue_t {
    std::atomic<uint32_t> write{0};  // next byte to store, 0 .. size - 1 (writer only)
    std::atomic<uint32_t> read{0};   // next byte to take, 0 .. size - 1 (reader only)
    uint32_t size = 0;               // capacity of the storage in bytes
    uint8_t* buf = nullptr;          // the storage; not owned
};

// write = read = 0, storage and size set. Not safe while another thread uses the ring.
void init_queue(block_queue_t* ring, uint8_t* storage, uint32_t size);

// Stores as many of the bytes as fit and returns how many it stored.
uint32_t write_block_queue(block_queue_t* ring, const uint8_t* source, uint32_t length);

// Takes up to maximum bytes and returns how many it took. Destination first.
uint32_t read_block_queue(uint8_t* destination, block_queue_t* ring, uint32_t maximum);

// All or nothing: 1 when every byte was stored (also for length 0), 0 when
// they do not all fit, in which case nothing is stored.
int write_block_queue_ext(block_queue_t* ring, const uint8_t* source, uint32_t length);

// Bytes held. Exact for the writer's or the reader's own thread; from any
// other thread a snapshot.
uint32_t block_queue_length(const block_queue_t* ring);
