// The process runner with real programs: exit status and output, standard
// input, a child that does not read its input, the time-out on a process
// group, descriptors seen by the child, programs that cannot be started.
#include "misc/process/process_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "misc/config_ini/test_util.h"

namespace {

using namespace std::chrono_literals;

// Polls done every 5 ms and gives up only once the limit has passed, so a condition that is
// already true returns at once; a 10 s limit allows about 2000 polls.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Some bytes that are not all the same, so that lost or reordered pieces show.
std::string payload(std::size_t size) {
    std::string s(size, '\0');
    // The i / 4096 term shifts the pattern by one letter every 4 KiB. i = 1 gives 'h', and i =
    // 4096 gives 'v' where 7 * i alone would give 'u', so swapped or repeated blocks do not
    // compare equal.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

TEST(ProcessRun, StatusAndOutputTable) {
    struct Case {
        std::vector<std::string> argv;
        bool capture_stderr;
        int status;
        std::string output;
    } cases[] = {
        {{"/usr/bin/printf", "a%sb", "x y"}, false, 0, "ax yb"},
        {{"/bin/false"}, false, 1, ""},
        {{"/bin/sh", "-c", "echo one; exit 7"}, false, 7, "one\n"},
        {{"/bin/sh", "-c", "echo out; echo err >&2"}, false, 0, "out\n"},
        {{"/bin/sh", "-c", "echo out; echo err >&2"}, true, 0, "out\nerr\n"},
        {{"printf", "%s", "$(touch x);y"}, false, 0, "$(touch x);y"},  // found in PATH, taken literally
    };
    for (const auto& c : cases) {
        // The last argument names the failing row in the report.
        SCOPED_TRACE(c.argv.back());
        process_options o;
        o.capture_stderr = c.capture_stderr;
        const process_result r = process_run(c.argv, o);
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.exited);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status);
        // ok() must agree with a zero exit status in every row, including the /bin/false and exit
        // 7 rows.
        EXPECT_EQ(r.ok(), c.status == 0);
        EXPECT_EQ(r.output, c.output);
    }
}

TEST(ProcessRun, KilledBySignalIsNotAnExit) {
    // The shell sends SIGTERM to itself, so the child ends by a signal and never exits.
    const process_result r = process_run({"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_FALSE(r.ok());
}

TEST(ProcessRun, OutputLimitKeepsTheStart) {
    process_options o;
    o.output_limit = 10;
    const process_result r = process_run({"/usr/bin/seq", "1", "100000"}, o);
    EXPECT_TRUE(r.ok());
    // Ten bytes are exactly the first five numbers with their newlines, and the run still counts
    // as ok, so cutting the output does not turn into a failure.
    EXPECT_EQ(r.output, "1\n2\n3\n4\n5\n");
}

TEST(ProcessRun, InputReachesTheChild) {
    const std::string data = payload(3 * 1024 * 1024 + 17);  // far more than a pipe holds
    process_options o;
    o.input = data;
    // One byte of headroom, so the limit cannot cut the echoed copy.
    o.output_limit = data.size() + 1;
    const process_result r = process_run({"/bin/cat"}, o);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output.size(), data.size());
    // EXPECT_TRUE rather than EXPECT_EQ keeps gtest from printing two 3 MiB strings on a mismatch;
    // the size check above already reports the length.
    EXPECT_TRUE(r.output == data);
}

TEST(ProcessRun, NoInputMeansEndOfFile) {
    const process_result r = process_run({"/bin/cat"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, "");
}

TEST(ProcessRun, ChildThatDoesNotReadItsInput) {
    struct sigaction before {};
    // SIGPIPE must start at its default disposition, so that the checks after the loop can show
    // the runner neither changed the handler nor left a SIGPIPE pending.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
    ASSERT_EQ(before.sa_handler, SIG_DFL);  // a stray SIGPIPE would end this test
    const std::string data = payload(8 * 1024 * 1024);
    // One child exits without reading, the other reads 10 bytes first; either way most of the 8
    // MiB input meets a pipe with no reader.
    for (const char* script : {"exit 3", "head -c 10 >/dev/null; exit 4"}) {
        SCOPED_TRACE(script);
        process_options o;
        o.input = data;
        o.timeout = 60s;
        const process_result r = process_run({"/bin/sh", "-c", script}, o);
        EXPECT_TRUE(r.exited);
        EXPECT_FALSE(r.timed_out);
        // The script's first letter picks the status: 3 for exit 3, 4 for the head script.
        EXPECT_EQ(r.exit_status, script[0] == 'e' ? 3 : 4);
    }
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
    process_options o;
    o.timeout = 500ms;
    const auto t0 = std::chrono::steady_clock::now();
    // The grandchild keeps the output open, the child waits for it.
    const process_result r = process_run({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, o);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(took, 20s);  // well before the sleeps would have ended
    // echo $! printed the background sleep's pid, the only line the shell writes before its wait.
    const pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
    ASSERT_GT(grandchild, 1);
    // Gone, or a zombie waiting for the sandbox's init to reap it.
    EXPECT_TRUE(wait_until(
        [grandchild] {
            // ESRCH from a null signal means the pid is gone; otherwise the third field of its
            // stat file gives the state, and Z or X counts as dead.
            if (kill(grandchild, 0) != 0 && errno == ESRCH) return true;
            std::ifstream st("/proc/" + std::to_string(grandchild) + "/stat");
            std::string pid, comm, state;
            st >> pid >> comm >> state;
            return state == "Z" || state == "X";
        },
        10s));
}

TEST(ProcessRun, ChildGetsOnlyTheStandardDescriptors) {
    ini_test::TempDir dir;
    const std::string marker = dir.file("leak-marker");
    const int inherited = open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC on purpose
    ASSERT_GE(inherited, 0);
    process_options o;
    o.input = "x";
    const process_result r = process_run({"/bin/ls", "-l", "/proc/self/fd/"}, o);
    close(inherited);
    ASSERT_TRUE(r.ok());
    std::istringstream lines(r.output);
    std::string line;
    std::vector<std::string> fds;
    while (std::getline(lines, line)) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // For a line ending in "2 -> /dev/null", the last space before the arrow precedes "2", so
        // the substring is the descriptor number.
        const auto name_end = line.rfind(' ', arrow - 1);
        const std::string fd = line.substr(name_end + 1, arrow - name_end - 1);
        // ls's own descriptor of the directory it lists.
        if (line.find("/fd", arrow) != std::string::npos && fd != "0" && fd != "1" && fd != "2") continue;
        fds.push_back(fd);
    }
    // Exactly 0, 1 and 2 must remain; the marker descriptor opened above would appear as an extra
    // number and by its file name.
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << r.output;
    EXPECT_EQ(r.output.find("leak-marker"), std::string::npos) << r.output;
}

TEST(ProcessRun, ProgramsThatCannotStart) {
    // Each row must fail before any program runs: a missing path, a name not in PATH, a directory,
    // an empty argv, an empty name, and an argument with an embedded NUL.
    const std::vector<std::vector<std::string>> table = {
        {"/nonexistent/program"},
        {"no-such-program-in-path"},
        {"/tmp"},  // a directory
        {},
        {""},
        {"/bin/echo", std::string("a\0b", 3)},
    };
    for (const auto& argv : table) {
        const process_result r = process_run(argv);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.ok());
    }
    std::string out = "stale";
    // run_captured reports a failed start as -1 and empties the string it was given.
    EXPECT_EQ(run_captured({"/nonexistent/program"}, out), -1);
    EXPECT_EQ(out, "");
}

TEST(ProcessRun, RunCapturedJoinsBothStreamsInTheCLocale) {
    std::string out;
    // run_captured returns the exit status, 2 here, sets LC_ALL to C for the child and merges
    // standard error into the same string.
    EXPECT_EQ(run_captured({"/bin/sh", "-c", "echo \"$LC_ALL\"; echo err >&2; exit 2"}, out), 2);
    EXPECT_EQ(out, "C\nerr\n");
}

TEST(ProcessRun, SeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // One counter per thread, each written only by its own thread, so the counters need no lock.
    std::vector<int> good(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 10; ++i) {
                // Sizes run from 70000 to 73009, differing per thread and per run, and the thread
                // number prefixes each payload, so output handed to the wrong caller fails the
                // comparison.
                const std::string data = std::to_string(t) + ":" + payload(70000 + t * 1000 + i);
                process_options o;
                o.input = data;
                o.timeout = 60s;
                const process_result r = process_run({"/bin/cat"}, o);
                if (r.ok() && r.output == data) ++good[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], 10) << "thread " << t;
}

}  // namespace
