// Pacing of log lines that may repeat without end (noise on a link, a
// decoder that refuses every frame of a stream it cannot take): a kind of
// line gets at most LOG_PACE_LINES lines per LOG_PACE_PERIOD_MS of the
// monotonic clock, so a fault that lasts costs the log a few lines a second
// and the thread that meets it never waits for the logger line by line.
//
// `log_pace` only decides whether a line may go out now. `log_pace_count`
// also counts the lines it held back, so that the next line it lets out can
// say how many it stands for.
//
// Neither has a lock: each belongs to the thread that logs its kind of line,
// or to the caller's own lock.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <ctime>

constexpr uint64_t LOG_PACE_PERIOD_MS = 1000;
constexpr uint32_t LOG_PACE_LINES = 3;  // lines of one kind per LOG_PACE_PERIOD_MS

// The monotonic clock in milliseconds.
inline uint64_t log_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct log_pace {
    uint64_t period_end_ms = 0;  // the end of the current period of lines
    uint32_t lines_left = 0;     // lines still allowed in it

    // One line at now_ms, when one is left in the current period (a period
    // begins at the first line after the last one ended).
    bool take_line(uint64_t now_ms) {
        if (now_ms >= period_end_ms) {
            period_end_ms = now_ms + LOG_PACE_PERIOD_MS;
            lines_left = LOG_PACE_LINES;
        }
        if (lines_left == 0) return false;
        --lines_left;
        return true;
    }
};

struct log_pace_count : log_pace {
    uint64_t held = 0;  // lines held back since the last one let out

    // True when the line goes out now; *held_back is then the number of
    // lines held back before it (the line reports them). False: the line is
    // held back and counted.
    bool take(uint64_t now_ms, uint64_t* held_back) {
        if (!take_line(now_ms)) {
            ++held;
            return false;
        }
        *held_back = held;
        held = 0;
        return true;
    }
};

// Logs one line of a kind that may repeat without end through a
// log_pace_count: LOGE is a logging macro (SYS_LOGE, AI_LOGE, ...), fmt a
// string literal. A line let out after some were held back ends with
// "; <n> more since the last line".
#define LOG_PACED(pace, LOGE, fmt, ...)                                                  \
    do {                                                                                 \
        uint64_t log_paced_held_ = 0;                                                    \
        if ((pace).take(log_monotonic_ms(), &log_paced_held_)) {                         \
            if (log_paced_held_ == 0) {                                                  \
                LOGE(fmt __VA_OPT__(, ) __VA_ARGS__);                                                \
            } else {                                                                     \
                LOGE(fmt "; %" PRIu64 " more since the last line" __VA_OPT__(, ) __VA_ARGS__, log_paced_held_); \
            }                                                                            \
        }                                                                                \
    } while (0)
