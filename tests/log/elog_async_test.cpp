// The ring and its output thread: overflow, wrap-around, and many threads
// logging at once (run under ThreadSanitizer in the tsan preset).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/log/elog_test_util.h"

using namespace elog_test;

namespace {

const std::string kDebugHead = "\033[0;37m[SYS-DEBUG][2025-01-07 10:00:00][t][f][1] ";
const std::string kErrorHead = "\033[1;31m[SYS-ERROR][2025-01-07 10:00:00][t][f][1] ";
const std::string kEnd = "\033[0m\n";

// Logs msg at level and returns the line the logger is expected to write.
std::string log_line(uint8_t level, const std::string& msg) {
    elog_output(0, level, "SYS", "t", "f", 1, "%s", msg.c_str());
    return (level == ELOG_LVL_ERROR ? kErrorHead : kDebugHead) + msg + kEnd;
}

class ElogAsync : public LoggerTest {};

TEST_F(ElogAsync, FullRingCutsTheEdgeLineDropsLaterOnesAndKeepsErrors) {
    start();
    elog_async_hold(true);
    std::string errors, debugs;
    for (int i = 0; i < 400; ++i) {
        if (i % 10 == 5) {
            errors += log_line(ELOG_LVL_ERROR, "error " + std::to_string(i));
        } else {
            debugs += log_line(ELOG_LVL_DEBUG, "debug " + std::to_string(i) + std::string(33, '.'));
        }
    }
    ASSERT_GT(debugs.size(), ELOG_ASYNC_BUF_SIZE);
    ASSERT_NE(debugs[ELOG_ASYNC_BUF_SIZE - 1], '\n') << "the burst must reach the end mid-line";
    // Errors are written at once, while the output thread is held back.
    EXPECT_EQ(read_file(kLogPath), errors);
    elog_async_hold(false);
    ASSERT_TRUE(wait_for_size(kLogPath, errors.size() + ELOG_ASYNC_BUF_SIZE));
    // The ring has drained: lines are taken again.
    std::string after = log_line(ELOG_LVL_DEBUG, "after the drain");
    std::string out = stop();
    const std::string expected = errors + debugs.substr(0, ELOG_ASYNC_BUF_SIZE) + after;
    EXPECT_EQ(read_file(kLogPath), expected);
    EXPECT_EQ(out, expected);
}

TEST_F(ElogAsync, BurstsOfOddSizesAcrossManyWrapsArriveExactlyOnce) {
    std::mt19937 rng(20250107);
    std::uniform_int_distribution<std::size_t> msg_len(1, 400);
    std::uniform_int_distribution<std::size_t> burst_len(1, ELOG_ASYNC_BUF_SIZE - 1);
    start();
    std::string expected;
    int n = 0;
    while (expected.size() < 900 * 1024) {  // below the 1 MiB rotation
        const std::size_t target = burst_len(rng);
        std::string burst;
        elog_async_hold(true);
        for (;;) {
            ++n;
            std::string msg = std::to_string(n) + ":" + std::string(msg_len(rng), static_cast<char>('a' + n % 26));
            if (burst.size() + kDebugHead.size() + msg.size() + kEnd.size() > target) break;
            burst += log_line(ELOG_LVL_DEBUG, msg);
        }
        elog_async_hold(false);
        expected += burst;
        ASSERT_TRUE(wait_for_size(kLogPath, expected.size()));
        ASSERT_EQ(file_size_or_zero(kLogPath), expected.size()) << "bytes written twice or stale";
    }
    ASSERT_GT(expected.size() / ELOG_ASYNC_BUF_SIZE, 30u) << "the ring must wrap many times";
    std::string out = stop();
    EXPECT_TRUE(read_file(kLogPath) == expected);
    EXPECT_TRUE(out == expected);
}

constexpr int kThreads = 8;

TEST_F(ElogAsync, EightThreadsAtErrorEveryLineArrivesWhole) {
    constexpr int kLines = 1000;
    std::vector<std::vector<std::string>> lines(kThreads);
    start();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &lines] {
            for (int i = 0; i < kLines; ++i) {
                lines[t].push_back(log_line(ELOG_LVL_ERROR, "thread " + std::to_string(t) + " line " +
                                                                std::to_string(i) + " " + std::string(t * 7, '=')));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string out = stop();
    expect_whole_lines(read_file(kLogPath), lines);
    expect_whole_lines(out, lines);
}

TEST_F(ElogAsync, EightThreadsAtDebugPacedBelowTheRingEveryLineArrivesWhole) {
    constexpr int kRounds = 150;
    std::vector<std::vector<std::string>> lines(kThreads);
    std::atomic<std::size_t> expected_size{0};
    std::atomic<bool> drained{true};
    // After each round (one line per thread, far below the ring's size) wait
    // until the output thread has written it, so nothing is dropped.
    std::barrier round(kThreads, [&]() noexcept {
        if (!wait_for_size(kLogPath, expected_size.load())) drained = false;
    });
    start();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::string l = log_line(ELOG_LVL_DEBUG, "thread " + std::to_string(t) + " round " +
                                                             std::to_string(i) + std::string(t * 11, '-'));
                expected_size += l.size();
                lines[t].push_back(std::move(l));
                round.arrive_and_wait();
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string out = stop();
    EXPECT_TRUE(drained.load());
    expect_whole_lines(read_file(kLogPath), lines);
    expect_whole_lines(out, lines);
}

TEST_F(ElogAsync, DeinitWhileThreadsKeepLogging) {
    // Threads that are never stopped log on through the logger's shut-down:
    // nothing breaks, every line in the file is whole, and once the logger
    // is de-initialised nothing more is written.
    std::atomic<bool> run{true};
    start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; run.load(); ++i) {
                elog_output(0, t % 2 ? ELOG_LVL_ERROR : ELOG_LVL_DEBUG, "SYS", "t", "f", 1, "thread %d line %d",
                            t, i);
                elog_raw_output(0, "raw %d\n", t);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string out = stop();
    const std::string file = read_file(kLogPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(kLogPath), file);
    run = false;
    for (auto& th : threads) th.join();
    EXPECT_FALSE(file.empty());
    // The ring may cut a DEBUG line when it overflows (the cut piece runs on
    // into the next write); every ERROR and raw line is whole.
    auto count = [&](const std::string& re) {
        const std::regex r(re);
        return std::distance(std::sregex_iterator(file.begin(), file.end(), r), std::sregex_iterator());
    };
    auto esc = [](const std::string& text) { return std::regex_replace(text, std::regex(R"([\[\]])"), R"(\$&)"); };
    const std::string error_head = esc(kErrorHead);
    EXPECT_EQ(count(error_head), count(error_head + "thread [13] line [0-9]+" + esc(kEnd)));
    EXPECT_EQ(count("raw"), count("raw [0-3]\n"));
    EXPECT_GT(count(error_head), 0);
}

}  // namespace
