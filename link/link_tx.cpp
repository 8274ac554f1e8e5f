/*
 * Stores a frame in a transmit ring, wakes that ring's sender, and reports a full ring once per
 * stretch of refusals.
 */
#include "link/link_tx.h"

#include "data_struct/queue_table.h"
#include "link/link_wake.h"
#include "log/log.h"

uint32_t link_tx_write(link_tx_ring* ring, const uint8_t* bytes, uint32_t len, const char* who) {
    // Any result other than 1 from queue_puts_ext counts as a refusal.
    if (queue_puts_ext(ring->index, bytes, len) == 1) {
        ring->full_logged = false;
        link_wake_post(link_tx_wake(ring->index));
        return len;
    }
    if (!ring->full_logged) {
        ring->full_logged = true;
        if (who != nullptr) {
            SYS_LOGE("[%s] real_len,len:%u %u", who, 0u, len);
        } else {
            SYS_LOGE("real_len,len:%u %u", 0u, len);
        }
    }
    return 0;
}
