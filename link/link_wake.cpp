#include "link/link_wake.h"

#include <chrono>
#include <thread>

#include "data_struct/queue_table.h"
#include "link/link_junk.h"

namespace {

// Never destroyed: link threads wait on them until the process ends, and a
// condition variable must not be destroyed under a waiter (an exit would
// hang in its destructor). Made on first use, so a thread may use them
// before or after any static initializer.
link_wake* wakes() {
    static link_wake* const all = new link_wake[2 * QUEUE_TABLE_ENTRIES];
    return all;
}

}  // namespace

void link_wake::post() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        posted_ = true;
    }
    cv_.notify_one();
}

void link_wake::wait_until(int64_t deadline_ms) {
    std::unique_lock<std::mutex> lock(lock_);
    if (deadline_ms < 0) {
        cv_.wait(lock, [this] { return posted_; });
    } else {
        // steady_clock is CLOCK_MONOTONIC, the clock of link_monotonic_ms.
        const std::chrono::steady_clock::time_point at{std::chrono::milliseconds(deadline_ms)};
        cv_.wait_until(lock, at, [this] { return posted_; });
    }
    posted_ = false;
}

link_wake* link_rx_wake(uint32_t ring) { return ring < QUEUE_TABLE_ENTRIES ? &wakes()[ring] : nullptr; }

link_wake* link_tx_wake(uint32_t ring) {
    return ring < QUEUE_TABLE_ENTRIES ? &wakes()[QUEUE_TABLE_ENTRIES + ring] : nullptr;
}

void link_pass_end(link_wake* w, uint32_t moved, unsigned pace_ms, int64_t deadline_ms) {
    // A deadline that has passed already (a state the pass did not clear)
    // is looked at again at the pace, never in a busy loop.
    const bool overdue = deadline_ms >= 0 && deadline_ms <= static_cast<int64_t>(link_monotonic_ms());
    if (moved > 0 || w == nullptr || overdue) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
        return;
    }
    w->wait_until(deadline_ms);
}
