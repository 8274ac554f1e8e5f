#include "link/link_tx.h"

#include "data_struct/queue_table.h"

link_tx_result link_tx_put_frame(link_tx_ring* ring, const uint8_t* bytes, uint32_t len) {
    if (queue_puts_ext(ring->index, bytes, len) == 1) {
        ring->full_logged = false;
        return LINK_TX_STORED;
    }
    if (ring->full_logged) return LINK_TX_FULL_QUIET;
    ring->full_logged = true;
    return LINK_TX_FULL_REPORT;
}
