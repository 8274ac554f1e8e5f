// Storing whole frames into a link's transmit ring.
#pragma once

#include <cstdint>

// One transmit ring as seen by its link's write function. Used under the
// link's send lock only.
struct link_tx_ring {
    uint32_t index;    // queue_table entry
    bool full_logged;  // a refusal was reported and no frame fitted since
};

// Stores a frame whole or not at all, so that the peer never receives a cut
// frame that would swallow the frames after it. Returns len, or 0 when the
// frame did not fit; then logs "[<who>] real_len,len:0 <len>" ("real_len,..."
// without a name when who is nullptr), once until a frame fits again. A
// stored frame posts the ring's transmit wake-up (link/link_wake.h).
uint32_t link_tx_write(link_tx_ring* ring, const uint8_t* bytes, uint32_t len, const char* who);
