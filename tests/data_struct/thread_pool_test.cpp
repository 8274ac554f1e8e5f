#include "data_struct/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// Lets a test make the pool's task allocation fail.
static std::atomic<bool> fail_nothrow_new{false};

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (fail_nothrow_new.load()) return nullptr;
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

namespace {
using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it; waits are bounded so a
// fault fails the test instead of hanging it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;

    void open_gate() {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
    bool wait_open() {
        std::unique_lock<std::mutex> lk(m);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lk, 30s, [&] { return open; });
    }
    bool wait_arrived(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, 30s, [&] { return arrived >= n; });
    }
};

struct Recorder {
    std::mutex m;
    std::vector<int> order;
    Gate* gate = nullptr;
};

struct Job {
    Recorder* rec;
    int id;
};

void* record_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    std::lock_guard<std::mutex> lk(job->rec->m);
    job->rec->order.push_back(job->id);
    return nullptr;
}

void* gate_job(void* arg) {
    static_cast<Gate*>(arg)->wait_open();
    return nullptr;
}

std::atomic<int> counter{0};
void* count_job(void*) {
    counter.fetch_add(1);
    return nullptr;
}

class ThreadPool : public ::testing::Test {
protected:
    void SetUp() override { counter = 0; }
    // Joins the workers before the gate, which a task may still be leaving, goes away.
    void TearDown() override { thread_pool_destroy(); }
    Gate gate;
};

TEST_F(ThreadPool, RunningFlagFollowsTheLifecycle) {
    EXPECT_EQ(get_thread_pool_running_flag(), 0);
    EXPECT_EQ(thread_pool_add_task(count_job, nullptr), -1);  // never started
    ASSERT_EQ(thread_pool_init(2), 2);
    EXPECT_EQ(get_thread_pool_running_flag(), 1);
    EXPECT_EQ(thread_pool_init(2), -1);  // already running
    thread_pool_destroy();
    EXPECT_EQ(get_thread_pool_running_flag(), 0);
    thread_pool_destroy();  // twice is harmless
    EXPECT_EQ(counter.load(), 0);
}

TEST_F(ThreadPool, OneWorkerRunsTasksInQueueOrder) {
    ASSERT_EQ(thread_pool_init(1), 1);
    Recorder rec;
    std::vector<Job> jobs;
    for (int i = 0; i < 100; ++i) jobs.push_back({&rec, i});
    ASSERT_EQ(thread_pool_add_task(gate_job, &gate), 0);
    ASSERT_TRUE(gate.wait_arrived(1));
    for (auto& j : jobs) ASSERT_EQ(thread_pool_add_task(record_job, &j), 0);
    gate.open_gate();
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard<std::mutex> lk(rec.m);
            if (rec.order.size() == jobs.size()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lk(rec.m);
    ASSERT_EQ(rec.order.size(), jobs.size());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(rec.order[i], i);
}

TEST_F(ThreadPool, TwoWorkersRunTwoTasksAtOnce) {
    ASSERT_EQ(thread_pool_init(2), 2);
    ASSERT_EQ(thread_pool_add_task(gate_job, &gate), 0);
    ASSERT_EQ(thread_pool_add_task(gate_job, &gate), 0);
    // Both are inside their task at the same time before either may leave.
    EXPECT_TRUE(gate.wait_arrived(2));
    gate.open_gate();
}

// Destroy waits for the task in progress; what is still queued never runs,
// and tasks offered once destroy has begun are refused without harm.
TEST_F(ThreadPool, DestroyWaitsForRunningTaskAndDropsQueued) {
    ASSERT_EQ(thread_pool_init(1), 1);
    ASSERT_EQ(thread_pool_add_task(gate_job, &gate), 0);
    ASSERT_TRUE(gate.wait_arrived(1));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(thread_pool_add_task(count_job, nullptr), 0);

    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        thread_pool_destroy();
        returned = true;
    });
    // A refused task means destroy has begun (it flips the state under the lock).
    while (thread_pool_add_task(count_job, nullptr) == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(get_thread_pool_running_flag(), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());  // the long task still holds its worker

    gate.open_gate();
    stopper.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(counter.load(), 0);
    EXPECT_EQ(thread_pool_add_task(count_job, nullptr), -1);
}

TEST_F(ThreadPool, DestroyWithIdleWorkersRunsNothing) {
    ASSERT_EQ(thread_pool_init(10), 10);
    std::this_thread::sleep_for(20ms);  // let every worker reach its wait
    thread_pool_destroy();
    EXPECT_EQ(counter.load(), 0);
}

TEST_F(ThreadPool, NoWorkersMeansTasksWait) {
    ASSERT_EQ(thread_pool_init(0), 0);
    EXPECT_EQ(thread_pool_add_task(count_job, nullptr), 0);
    thread_pool_destroy();
    EXPECT_EQ(counter.load(), 0);
    EXPECT_EQ(thread_pool_init(-1), -1);
}

TEST_F(ThreadPool, PoolStartsAgainAfterDestroy) {
    ASSERT_EQ(thread_pool_init(3), 3);
    thread_pool_destroy();
    ASSERT_EQ(thread_pool_init(1), 1);
    ASSERT_EQ(thread_pool_add_task(gate_job, &gate), 0);
    EXPECT_TRUE(gate.wait_arrived(1));
    gate.open_gate();
}

TEST_F(ThreadPool, TaskThatCannotBeAllocatedIsRefused) {
    ASSERT_EQ(thread_pool_init(1), 1);
    fail_nothrow_new = true;
    const int r = thread_pool_add_task(count_job, nullptr);
    fail_nothrow_new = false;
    EXPECT_EQ(r, -1);

    ASSERT_EQ(thread_pool_add_task(gate_job, &gate), 0);
    EXPECT_TRUE(gate.wait_arrived(1));
    gate.open_gate();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Workers that cannot be started (here: no address space for their stacks)
// are left out; the pool runs on those it has and destroy joins only them.
TEST(ThreadPoolStart, WorkersThatFailToStartAreLeftOut) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            long pages = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            if (pages == 0) std::_Exit(3);
            struct rlimit rl;
            getrlimit(RLIMIT_STACK, &rl);
            const rlim_t stack = rl.rlim_cur == RLIM_INFINITY ? (8u << 20) : rl.rlim_cur;
            rl.rlim_cur = rl.rlim_max = pages * sysconf(_SC_PAGESIZE) + 3 * stack + stack / 2;
            if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(4);
            const int started = thread_pool_init(64);
            if (started <= 0 || started >= 64) std::_Exit(5);
            Gate gate;
            if (thread_pool_add_task(gate_job, &gate) != 0 || !gate.wait_arrived(1)) std::_Exit(6);
            gate.open_gate();
            thread_pool_destroy();
            std::_Exit(get_thread_pool_running_flag() == 0 ? 0 : 7);
        },
        ::testing::ExitedWithCode(0), "");
}
}  // namespace
