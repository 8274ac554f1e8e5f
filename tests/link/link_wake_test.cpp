// The wake-ups the link threads wait on: a post made before the wait is
// kept, a deadline ends a wait without one, and a post from another thread
// ends a wait without a deadline.
#include "link/link_wake.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "link/link_junk.h"
#include "thread_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits, bounded, until thread tid sleeps in a futex (a condition variable).
bool waits_in_futex(pid_t tid) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        if (thread_state::blocked_in(tid, {SYS_futex})) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST(LinkWake, PostBeforeTheWaitIsKept) {
    link_wake w;
    w.post();
    w.post();  // posts do not count up: one wait takes them
    const auto t0 = Clock::now();
    w.wait_until(link_monotonic_ms() + 10000);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST(LinkWake, DeadlineEndsAWaitWithoutPost) {
    link_wake w;
    const int64_t deadline = static_cast<int64_t>(link_monotonic_ms()) + 30;
    w.wait_until(deadline);
    EXPECT_GE(static_cast<int64_t>(link_monotonic_ms()), deadline);
    // A deadline already past returns at once.
    w.wait_until(0);
}

TEST(LinkWake, PostFromAnotherThreadEndsAWaitWithoutDeadline) {
    link_wake w;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        w.wait_until(-1);
        woke = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(waits_in_futex(tid.load()));
    EXPECT_FALSE(woke.load());
    w.post();
    waiter.join();
    EXPECT_TRUE(woke.load());
}

// Each ring has its own pair; past the table there is none.
TEST(LinkWake, OnePairPerRing) {
    EXPECT_NE(link_rx_wake(0), link_tx_wake(0));
    EXPECT_NE(link_rx_wake(0), link_rx_wake(1));
    EXPECT_EQ(link_rx_wake(6), nullptr);
    EXPECT_EQ(link_tx_wake(6), nullptr);
    link_wake_post(nullptr);  // no ring: nothing to post
}

// A junk run is due at its quiet time only while a rejection names it.
TEST(LinkWake, JunkRunDueTime) {
    link_junk_run run;
    EXPECT_EQ(run.due_ms(), -1);
    run.drop(0x11);
    EXPECT_EQ(run.due_ms(), -1);  // skipped bytes alone are never logged
    run.rejected("bad");
    run.quiet_until_ms = 5000;
    EXPECT_EQ(run.due_ms(), 5000);
}
