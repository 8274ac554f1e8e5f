// The AI engine's hand-offs between threads: queue order and blocking,
// binary and counting semaphores, id reuse and wrap. Run the tsan preset to
// have ThreadSanitizer check the stress cases.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "ai/utils.h"
#include "thread_state.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

// Whether the thread whose id `tid` holds (0 until it starts) waits in the
// kernel: the queue's and the semaphore's waits sleep on a futex, and in
// these tests no lock is contended, so that is the wait under test.
bool blocked(const std::atomic<pid_t>& tid) {
    return tid.load() != 0 && thread_state::blocked_in(tid.load(), {SYS_futex});
}

TEST(TSQueue, PopBlocksUntilAnotherThreadPushes) {
    TSQueue<int> q;
    std::atomic<bool> popped{false};
    int value = 0;
    std::atomic<pid_t> tid{0};
    std::thread consumer([&] {
        tid = gettid();
        value = q.pop();
        popped = true;
    });
    const bool waited = wait_until([&] { return blocked(tid); }, 10.0);
    EXPECT_TRUE(waited) << "the consumer never waited on the empty queue";
    EXPECT_FALSE(popped.load());  // still waiting on the empty queue
    q.push(42);
    consumer.join();
    EXPECT_TRUE(popped.load());
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(q.empty());
}

TEST(TSQueue, ElementsAreCopiesInFirstInFirstOutOrder) {
    TSQueue<std::vector<int>> q;
    std::vector<int> v{1, 2};
    q.push(v);
    v.push_back(3);  // the queued copy does not change
    q.push(v);
    EXPECT_EQ(q.pop(), (std::vector<int>{1, 2}));
    EXPECT_EQ(q.pop(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(q.empty());
}

// Several producers, one consumer: everything arrives once, and each
// producer's elements keep their order.
TEST(TSQueue, ManyProducersKeepEachOnesOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    TSQueue<std::pair<int, int>> q;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kPerProducer; ++i) q.push({p, i});
        });
    }
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kPerProducer; ++n) {
        auto [p, i] = q.pop();
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(q.empty());
}

TEST(TSSemaphore, BinaryKeepsOnePostCountingKeepsAll) {
    TSSemaphore binary(0, true);
    TSSemaphore counting(0, false);
    binary.post();
    binary.post();
    counting.post();
    counting.post();
    EXPECT_TRUE(binary.try_wait());
    EXPECT_FALSE(binary.try_wait());  // the second post did not count
    EXPECT_TRUE(counting.try_wait());
    EXPECT_TRUE(counting.try_wait());
    EXPECT_FALSE(counting.try_wait());
}

TEST(TSSemaphore, TryWaitAtZeroChangesNothing) {
    TSSemaphore s;
    EXPECT_FALSE(s.try_wait());
    EXPECT_FALSE(s.try_wait());
    s.post();
    EXPECT_TRUE(s.try_wait());  // the failed tries did not take a count away
}

// The model lock is taken on one thread and given back on another; a second
// taker waits until then.
TEST(TSSemaphore, WaitReleasedByPostFromAnotherThread) {
    TSSemaphore lock(1, true);
    lock.wait();
    std::atomic<bool> taken{false};
    std::atomic<pid_t> tid{0};
    std::thread other([&] {
        tid = gettid();
        lock.wait();
        taken = true;
    });
    const bool waited = wait_until([&] { return blocked(tid); }, 10.0);
    EXPECT_TRUE(waited) << "the second taker never waited for the lock";
    EXPECT_FALSE(taken.load());
    std::thread giver([&] { lock.post(); });
    giver.join();
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(TSSemaphore, CountingStressBalances) {
    constexpr int kPosts = 50000;
    TSSemaphore s;
    std::thread poster([&] {
        for (int i = 0; i < kPosts; ++i) s.post();
    });
    for (int i = 0; i < kPosts; ++i) s.wait();
    poster.join();
    EXPECT_FALSE(s.try_wait());
}

// Ids go round the whole range: an id given back comes again only after
// every other id had its turn, whatever the order of the releases.
TEST(TSIDManager, AReleasedIdIsHandedOutLast) {
    TSIDManager<unsigned short> ids(1);
    EXPECT_EQ(ids.acquire(), 1);
    EXPECT_EQ(ids.acquire(), 2);
    EXPECT_EQ(ids.acquire(), 3);
    ids.release(2);
    ids.release(1);
    for (int i = 4; i <= 65535; ++i) ASSERT_EQ(ids.acquire(), i);
    ids.release(100);
    EXPECT_EQ(ids.acquire(), 1);
    EXPECT_EQ(ids.acquire(), 2);
    EXPECT_EQ(ids.acquire(), 100);  // 3 to 99 are still in use: skipped
    EXPECT_EQ(ids.acquire(), 0);    // and so is every other id
}

TEST(TSIDManager, ReleaseOfAnIdNotInUseIsIgnored) {
    TSIDManager<unsigned char> ids(1);
    EXPECT_EQ(ids.acquire(), 1);
    ids.release(7);  // never acquired
    ids.release(1);
    ids.release(1);  // twice
    for (int i = 2; i <= 255; ++i) ASSERT_EQ(ids.acquire(), i);  // 7 in its turn, once
    EXPECT_EQ(ids.acquire(), 1);                                  // once
    EXPECT_EQ(ids.acquire(), 0);
}

TEST(TSIDManager, CounterWrapsToOneNeverZero) {
    TSIDManager<unsigned short> ids(65535);
    EXPECT_EQ(ids.acquire(), 65535);
    EXPECT_EQ(ids.acquire(), 1);
    EXPECT_EQ(ids.acquire(), 2);
    TSIDManager<unsigned short> from_zero(0);  // 0 is no id: the counter starts at 1
    EXPECT_EQ(from_zero.acquire(), 1);
}

// Ids in use are skipped; 0 comes only when every id is in use, and the id
// found after a release is the first free one from where the turn stopped.
TEST(TSIDManager, IdsInUseAreSkippedAndZeroMeansNoneIsFree) {
    // {ids to release before the call, the id acquire gives}, in order,
    // starting with 1..255 all in use and the turn back at 1.
    TSIDManager<unsigned char> ids(1);
    for (int i = 1; i <= 255; ++i) ASSERT_EQ(ids.acquire(), i);
    struct Step {
        std::vector<unsigned char> release;
        int want;
    };
    const Step steps[] = {
        {{}, 0},
        {{200}, 200},
        {{}, 0},
        {{4, 3}, 3},  // from 201 on round to 3: the turn, not the order of release
        {{}, 4},
        {{250, 10}, 10},
        {{}, 250},
        {{}, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        for (unsigned char r : steps[i].release) ids.release(r);
        EXPECT_EQ(ids.acquire(), steps[i].want);
    }

    // The full 16-bit range behaves the same.
    TSIDManager<unsigned short> wide(1);
    for (int i = 1; i <= 65535; ++i) ASSERT_EQ(wide.acquire(), i);
    EXPECT_EQ(wide.acquire(), 0);
    wide.release(1);
    EXPECT_EQ(wide.acquire(), 1);
    EXPECT_EQ(wide.acquire(), 0);
}

TEST(TSIDManager, ConcurrentAcquireGivesDistinctIds) {
    TSIDManager<unsigned short> ids(1);
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<unsigned short>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                unsigned short id = ids.acquire();
                got[t].push_back(id);
                if (i % 2 == 0) ids.release(id);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<int> held(65536, 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_NE(got[t][i], 0);
            if (i % 2 == 1) ++held[got[t][i]];
        }
    }
    for (int n : held) EXPECT_LE(n, 1);
}

// True once thread tid sleeps on a futex (a condition variable's wait), at
// most 10 s.
bool waits_on_futex(const std::atomic<pid_t>& tid) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (tid.load() != 0 && thread_state::blocked_in(tid.load(), {SYS_futex})) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The producer's wait for room: it sleeps while the queue is full and is
// woken by the pop that makes room; a full queue nobody takes from gives
// false after the limit.
TEST(TSQueue, WaitBelowWakesOnThePopThatMakesRoom) {
    TSQueue<int> q;
    q.push(1);
    q.push(2);
    EXPECT_TRUE(q.wait_below(3, 0ms));
    EXPECT_FALSE(q.wait_below(2, 30ms));
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1};
    std::thread producer([&] {
        tid = gettid();
        result = q.wait_below(2, 60s) ? 1 : 0;
    });
    ASSERT_TRUE(waits_on_futex(tid));
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(q.pop(), 1);
    producer.join();
    EXPECT_EQ(result.load(), 1);
}

// A timed wait takes a post made while it sleeps (and only one), or gives
// false after the limit with the count unchanged.
TEST(TSSemaphore, WaitForTakesAPostMadeWhileItSleeps) {
    TSSemaphore s(0, true);
    EXPECT_FALSE(s.wait_for(30ms));
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        tid = gettid();
        result = s.wait_for(60s) ? 1 : 0;
    });
    ASSERT_TRUE(waits_on_futex(tid));
    EXPECT_EQ(result.load(), -1);
    s.post();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_FALSE(s.try_wait());
}

}  // namespace
