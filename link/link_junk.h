// The bytes a receive state machine dropped since the last frame it
// delivered: a run of junk. A parser logs one line per run, not one per
// rejection, so a peer that sends noise costs the log a few lines and the
// parser never waits for the logger byte by byte. The line is the parser's
// own message for the run's first rejection, then the number of bytes
// dropped and the first of them.
//
// A run ends at the next frame that passes the parser's checks (one line per
// run between two frames) or at the end of a parsing pass (the parser's
// tick, when the bytes at hand are parsed): a run still open is then logged
// unless a pass of that link logged one less than LINK_JUNK_REPORT_MS ago,
// so that noise that never stops shows at most once per period, and an
// isolated rejection at once. A parser reset (a new peer) does not end the
// run: peers that come and go cost no line of their own.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "log/log.h"

constexpr uint64_t LINK_JUNK_REPORT_MS = 1000;
constexpr uint32_t LINK_JUNK_HEAD_BYTES = 8;  // bytes of a run shown in its line

// The monotonic clock in milliseconds, for the ticks.
inline uint64_t link_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct link_junk_run {
    uint64_t count = 0;                    // bytes dropped in this run
    uint8_t head[LINK_JUNK_HEAD_BYTES] = {};  // its first bytes
    uint32_t head_len = 0;
    char first[64] = {};  // the first rejection's message; empty while the run holds only skipped bytes
    uint64_t quiet_until_ms = 0;  // no line at a tick before this time

    // n more bytes dropped, in stream order.
    void drop(const uint8_t* bytes, uint32_t n) {
        count += n;
        for (uint32_t i = 0; i < n && head_len < LINK_JUNK_HEAD_BYTES; ++i) head[head_len++] = bytes[i];
    }
    void drop(uint8_t byte) { drop(&byte, 1); }

    // Names the run by its first rejection; later rejections only count.
    __attribute__((format(printf, 2, 3))) void rejected(const char* fmt, ...) {
        if (first[0] != '\0') return;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(first, sizeof first, fmt, ap);
        va_end(ap);
        if (first[0] == '\0') first[0] = '?';  // named even when the message is empty
    }

    // True when the run holds a rejection the parser names (it is then logged).
    bool named() const { return first[0] != '\0'; }

    // The first bytes as " 55 66 aa" into out (at least 3 x LINK_JUNK_HEAD_BYTES + 1 bytes).
    void head_text(char* out, size_t size) const {
        size_t pos = 0;
        out[0] = '\0';
        for (uint32_t i = 0; i < head_len && pos + 4 <= size; ++i) {
            pos += static_cast<size_t>(std::snprintf(out + pos, size - pos, " %02x", head[i]));
        }
    }

    // Ends the run: logs it when a rejection named it, and starts a new one.
    void end() {
        if (named()) {
            char text[3 * LINK_JUNK_HEAD_BYTES + 1];
            head_text(text, sizeof text);
            SYS_LOGE("%s; junk bytes: %" PRIu64 ", first:%s", first, count, text);
        }
        clear();
    }

    // A new, empty run (the pacing stays).
    void clear() {
        count = 0;
        head_len = 0;
        first[0] = '\0';
    }

    // When a tick would log the run still open, on the monotonic clock in
    // ms; -1 when none would. A parse thread that waits for input still
    // ticks by then.
    int64_t due_ms() const { return named() ? static_cast<int64_t>(quiet_until_ms) : -1; }

    // The end of a parsing pass at now_ms: true when the run is to be logged
    // now (the next pass may log again LINK_JUNK_REPORT_MS later).
    bool due(uint64_t now_ms) {
        if (!named() || now_ms < quiet_until_ms) return false;
        quiet_until_ms = now_ms + LINK_JUNK_REPORT_MS;
        return true;
    }
};
