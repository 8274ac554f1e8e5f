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
//
// Each link logs at most LINK_JUNK_LINES lines per LINK_JUNK_REPORT_MS of
// the monotonic clock, so that junk interleaved with good frames (many
// short runs) cannot flood the log either. A run that a frame ends once the
// link has used its lines is held: it stays open, the junk after the frame
// joins it, and the next line counts it (", runs: <n>", the runs the line
// covers). That line comes at the first frame or tick after the period, and
// a parse thread that waits for input still ticks by then (due_ms).
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "log/log.h"
#include "log/log_pace.h"

constexpr uint64_t LINK_JUNK_REPORT_MS = LOG_PACE_PERIOD_MS;
constexpr uint32_t LINK_JUNK_LINES = LOG_PACE_LINES;  // lines a link may log per LINK_JUNK_REPORT_MS
constexpr uint32_t LINK_JUNK_HEAD_BYTES = 8;          // bytes of a run shown in its line

// The monotonic clock in milliseconds, for the ticks.
inline uint64_t link_monotonic_ms() { return log_monotonic_ms(); }

// The link's lines are paced by the base (log/log_pace.h): take_line(),
// period_end_ms, lines_left.
struct link_junk_run : log_pace {
    uint64_t count = 0;                    // bytes dropped in this run
    uint8_t head[LINK_JUNK_HEAD_BYTES] = {};  // its first bytes
    uint32_t head_len = 0;
    char first[64] = {};  // the first rejection's message; empty while the run holds only skipped bytes
    uint64_t held = 0;        // runs ended by a frame while the link had no line left, counted in this one
    bool since_frame = false;  // a rejection since the last frame
    uint64_t quiet_until_ms = 0;  // no line at a tick before this time

    // n more bytes dropped, in stream order.
    void drop(const uint8_t* bytes, uint32_t n) {
        count += n;
        for (uint32_t i = 0; i < n && head_len < LINK_JUNK_HEAD_BYTES; ++i) head[head_len++] = bytes[i];
    }
    void drop(uint8_t byte) { drop(&byte, 1); }

    // Names the run by its first rejection; later rejections only count.
    __attribute__((format(printf, 2, 3))) void rejected(const char* fmt, ...) {
        since_frame = true;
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

    // The runs the run's line covers: those held, and the one since the
    // last frame when a rejection named it.
    uint64_t runs() const { return held + (since_frame ? 1 : 0); }

    // Ends the run: logs it when a rejection named it, and starts a new one.
    void end() {
        if (named()) {
            char text[3 * LINK_JUNK_HEAD_BYTES + 1];
            head_text(text, sizeof text);
            const uint64_t n = runs();
            if (n > 1) {
                SYS_LOGE("%s; junk bytes: %" PRIu64 ", first:%s, runs: %" PRIu64, first, count, text, n);
            } else {
                SYS_LOGE("%s; junk bytes: %" PRIu64 ", first:%s", first, count, text);
            }
        }
        clear();
    }

    // A new, empty run (the pacing stays).
    void clear() {
        count = 0;
        head_len = 0;
        first[0] = '\0';
        held = 0;
        since_frame = false;
    }

    // A frame passed the parser's checks: the run before it ends, and is
    // logged now when the link has a line left; otherwise it is held for
    // the next line. Reads the monotonic clock only when there is a run to log.
    void frame_passed() {
        if (!named()) {
            clear();
            return;
        }
        if (take_line(link_monotonic_ms())) {
            end();
            return;
        }
        if (since_frame) ++held;
        since_frame = false;
    }

    // When a tick would log the run still open, on the monotonic clock in
    // ms; -1 when none would. A parse thread that waits for input still
    // ticks by then.
    int64_t due_ms() const {
        if (!named()) return -1;
        uint64_t at = quiet_until_ms;
        if (lines_left == 0 && period_end_ms > at) at = period_end_ms;
        return static_cast<int64_t>(at);
    }

    // The end of a parsing pass at now_ms: true when the run is to be logged
    // now (the next pass may log again LINK_JUNK_REPORT_MS later).
    bool due(uint64_t now_ms) {
        if (!named() || now_ms < quiet_until_ms || !take_line(now_ms)) return false;
        quiet_until_ms = now_ms + LINK_JUNK_REPORT_MS;
        return true;
    }
};
