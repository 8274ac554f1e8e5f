// CPU pinning of the AI engine's threads within the CPUs the process may
// use: this process is held to fewer CPUs (sched_setaffinity), and threads
// it starts ask for CPUs inside, partly outside and wholly outside that set.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_affinity.h"
#include "tests/ai/ai_log_capture.h"

namespace {

std::vector<int> cpus_of(const cpu_set_t& s) {
    std::vector<int> v;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &s)) v.push_back(c);
    }
    return v;
}

cpu_set_t set_of(const std::vector<int>& cpus) {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int c : cpus) CPU_SET(c, &s);
    return s;
}

// The CPUs a thread started now ends up on after asking for `named`.
std::vector<int> pinned_thread(std::initializer_list<int> named) {
    std::vector<int> got;
    int result = -1;
    std::thread t([&] {
        result = ai_pin_thread(named);
        cpu_set_t s;
        CPU_ZERO(&s);
        pthread_getaffinity_np(pthread_self(), sizeof s, &s);
        got = cpus_of(s);
    });
    t.join();
    EXPECT_EQ(result, 0);
    return got;
}

size_t count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

class AiAffinityTest : public ::testing::Test {
protected:
    void SetUp() override {
        CPU_ZERO(&original_);
        ASSERT_EQ(sched_getaffinity(0, sizeof original_, &original_), 0);
        available_ = cpus_of(original_);
    }
    void TearDown() override { sched_setaffinity(0, sizeof original_, &original_); }
    // Holds this thread, and so the threads it starts, to these CPUs.
    void hold_to(const std::vector<int>& cpus) {
        const cpu_set_t s = set_of(cpus);
        ASSERT_EQ(sched_setaffinity(0, sizeof s, &s), 0);
    }
    bool has(int cpu) const { return CPU_ISSET(cpu, &original_); }

    cpu_set_t original_;
    std::vector<int> available_;
};

TEST_F(AiAffinityTest, NamedCpusOutsideTheProcessSetLeaveTheThreadOnThatSet) {
    // The post-processing worker's CPUs 0 and 1, in a process held off them.
    std::vector<int> held;
    for (int c : available_) {
        if (c != 0 && c != 1) held.push_back(c);
    }
    if (held.empty()) GTEST_SKIP() << "this machine lets the test use only CPUs 0 and 1";
    hold_to(held);
    std::string expected = "CPUs 0,1 are not among the process's CPUs (";
    ai_test::LogCapture log;
    log.start();
    EXPECT_EQ(pinned_thread({0, 1}), held);
    EXPECT_EQ(pinned_thread({0, 1}), held);
    const std::string out = log.stop();
    EXPECT_EQ(count(out, expected), 1u) << out;  // once, not per thread
}

TEST_F(AiAffinityTest, NamedCpusPartlyOutsideTheProcessSetPinToTheRest) {
    // The plate thread's CPUs 2 and 3 in a process that may use 3 but not 2
    // where the machine allows it; else one CPU of the set and one outside.
    int inside = 3, outside = 2;
    if (has(3)) {
        std::vector<int> held;
        for (int c : available_) {
            if (c != 2) held.push_back(c);
        }
        hold_to(held);
    } else {
        inside = available_.front();
        outside = 0;
        while (has(outside)) ++outside;
    }
    const std::string named = std::to_string(std::min(inside, outside)) + "," + std::to_string(std::max(inside, outside));
    ai_test::LogCapture log;
    log.start();
    EXPECT_EQ(pinned_thread({inside, outside}), std::vector<int>{inside});
    EXPECT_EQ(pinned_thread({inside, outside}), std::vector<int>{inside});
    const std::string out = log.stop();
    EXPECT_EQ(count(out, "CPUs " + named + " are partly outside the process's CPUs ("), 1u) << out;
    EXPECT_EQ(count(out, "the thread is pinned to " + std::to_string(inside)), 1u) << out;
}

TEST_F(AiAffinityTest, NamedCpusInsideTheProcessSetPinExactly) {
    if (available_.size() < 3) GTEST_SKIP() << "fewer than 3 CPUs available to the test";
    // Two CPUs of the set, with a third the thread must leave.
    const int a = available_[0], b = available_[2];
    ai_test::LogCapture log;
    log.start();
    EXPECT_EQ(pinned_thread({a, b}), (std::vector<int>{a, b}));
    const std::string out = log.stop();
    EXPECT_EQ(count(out, "process's CPUs"), 0u) << out;
}

}  // namespace
