// The one way this process runs an outside command: an argument vector
// started with posix_spawn (never through a shell), optional data on the
// child's standard input, its standard output captured, its exit status
// reported and an optional time-out after which the child's whole process
// group is killed and reaped. Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct process_options {
    // Written to the child's standard input, which is then closed; without
    // it standard input is /dev/null. A child that exits without reading
    // is not an error (the rest of the data is dropped).
    std::optional<std::string_view> input;
    // false: standard output goes to /dev/null instead of `output`.
    bool capture_stdout = true;
    // true: standard error joins standard output in `output`; false: it goes
    // to /dev/null.
    bool capture_stderr = false;
    // Bytes of output kept; the rest is read and dropped.
    std::size_t output_limit = 1 << 20;
    // Zero: wait without bound. Otherwise, when the child has not exited and
    // closed its output within this time, its process group is killed.
    std::chrono::milliseconds timeout{0};
    // The child's environment; unset: this process's environment.
    std::optional<std::vector<std::string>> env;
};

struct process_result {
    bool started = false;    // the program could be started
    bool exited = false;     // it ended by exit (exit_status is valid)
    int exit_status = -1;
    int term_signal = 0;     // the signal that ended it, else 0
    bool timed_out = false;  // killed because the time-out passed
    std::string output;

    // Started, exited with status 0, within the time-out.
    bool ok() const { return started && exited && exit_status == 0 && !timed_out; }
};

// Runs argv[0] with the arguments argv. A name without '/' is looked up in
// PATH. The child gets only descriptors 0, 1 and 2, default signal
// dispositions, an empty signal mask and a process group of its own.
process_result process_run(const std::vector<std::string>& argv, const process_options& options = {});

// Runs a network tool with standard input on /dev/null in the fixed C locale,
// standard output and error captured together (the first 1,024 bytes kept).
// Returns the exit status, or -1 when it could not be run or did not exit.
int run_captured(const std::vector<std::string>& args, std::string& output);
