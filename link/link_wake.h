// Wake-ups for the link threads that wait for work instead of looking every
// millisecond.
//
// Each byte ring of the queue table has two: the transmit half's is posted
// when a frame is stored (link_tx_write) and when the link's send thread may
// now send (a client or peer came); the receive half's when bytes are stored
// (the receivers) and when the link's parse thread has a new deadline (a
// client came, whose time-out now runs). A post is never lost: one made
// while nobody waits makes the next wait return at once.
//
// The send and parse threads keep their pace while there is work (a pass
// that moved bytes is followed by the link's usual 1 or 2 ms sleep, so the
// rates the links allow stay as they were) and wait for a post, or for their
// next deadline, once a pass found nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class link_wake {
public:
    void post();
    // Waits until a post (which it consumes) or until deadline_ms on the
    // monotonic clock (link_monotonic_ms); a negative deadline waits for a
    // post alone.
    void wait_until(int64_t deadline_ms);

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool posted_ = false;
};

// The wake-ups of byte ring index (queue_table); nullptr past the table.
link_wake* link_rx_wake(uint32_t ring);
link_wake* link_tx_wake(uint32_t ring);

// Posts the wake-up when there is one (w may be nullptr).
inline void link_wake_post(link_wake* w) {
    if (w != nullptr) w->post();
}

// The end of a pass of a send or parse thread: when the pass moved bytes,
// sleeps pace_ms (the link's pace); otherwise waits for a post of w or for
// deadline_ms (negative: none). A deadline already passed sleeps pace_ms.
void link_pass_end(link_wake* w, uint32_t moved, unsigned pace_ms, int64_t deadline_ms);

// The earlier of two deadlines, where a negative one is none.
inline int64_t link_earliest(int64_t a, int64_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}
