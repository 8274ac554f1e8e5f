// The byte ring pairs of the network links, one entry per link:
//   0  TCP 37256 client link    204,800 bytes each way
//   1  camera link              204,800 bytes each way (receive half unused)
//   2  UDP 37260                  4,096 bytes each way
//   3  TCP 37260                  4,096 bytes each way
//   4  UDP search server        409,600 bytes each way (set up by queue_search_table_init only)
//   5  second UDP server        409,600 bytes each way (set up by queue_search_table_init only)
// The receive ring (rx) has one writer, the link's receive thread, and one
// reader, its parse thread. The transmit ring (tx) has one reader, the send
// thread; the threads that send on a link take the link's send lock around
// their writes, so the ring sees one writer at a time.
//
// An entry that was not set up, or an index past the table, stores and
// yields nothing (count 0).
#pragma once

#include <cstdint>

#include "data_struct/block_queue.h"

constexpr uint32_t QUEUE_TABLE_ENTRIES = 6;

// Binds entries 0 to 3 to their storage and empties both rings of each.
// Must run before any thread sends or receives on a link.
void queue_table_init(void);
// Binds entries 4 and 5 likewise (no link uses them).
void queue_search_table_init(void);

// Receive ring of an entry: the receive thread writes, the parser reads.
uint32_t write_rx_queue(uint32_t index, const uint8_t* source, uint32_t length);
uint32_t queue_read(uint32_t index, uint8_t* destination, uint32_t maximum);

// Transmit ring of an entry: the senders write, the send thread reads.
uint32_t queue_puts(uint32_t index, const uint8_t* source, uint32_t length);
uint32_t read_tx_queue(uint32_t index, uint8_t* destination, uint32_t maximum);
// All or nothing into the transmit ring: 1 when the whole frame was stored
// (also for length 0), 0 when it does not fit and nothing was stored.
int queue_puts_ext(uint32_t index, const uint8_t* source, uint32_t length);

// Empties the receive ring; call it from the reader's side only.
void rx_queue_clear(uint32_t index);
// Bytes held in the receive and the transmit ring.
uint32_t rx_queue_length(uint32_t index);
uint32_t tx_queue_length(uint32_t index);
