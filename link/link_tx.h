// Storing whole frames into a link's transmit ring.
#pragma once

#include <cstdint>

// One transmit ring as seen by its link's write function. Used under the
// link's send lock only.
struct link_tx_ring {
    uint32_t index;    // queue_table entry
    bool full_logged;  // a refusal was reported and no frame fitted since
};

enum link_tx_result {
    LINK_TX_STORED,      // the whole frame is in the ring
    LINK_TX_FULL_REPORT,  // it did not fit: nothing stored; the caller logs the shortfall
    LINK_TX_FULL_QUIET,  // it did not fit again: nothing stored, already reported
};

// A frame is stored whole or not at all, so that the peer never receives a
// cut frame that would swallow the frames after it. The shortfall is
// reported once per spell of a full ring.
link_tx_result link_tx_put_frame(link_tx_ring* ring, const uint8_t* bytes, uint32_t len);
