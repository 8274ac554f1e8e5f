// Shared by the link tests: the logger started for the whole executable
// (log/log_started.h), captured standard output, a recording command handler and frame helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "data_struct/check.h"
#include "data_struct/queue_table.h"
#include "link/prot_msg.h"
#include "log/log_started.h"

namespace link_test {

using Bytes = std::vector<uint8_t>;

// Captures standard output (and so the log lines at ERROR, written at once)
// from construction until text() is called.
class StdoutCapture {
public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!done_) ::testing::internal::GetCapturedStdout();
    }
    const std::string& text() {
        if (!done_) {
            text_ = ::testing::internal::GetCapturedStdout();
            done_ = true;
        }
        return text_;
    }

private:
    bool done_ = false;
    std::string text_;
};

// Number of lines of text that contain needle.
inline int count_lines(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

// The first line of text that contains needle ("" when none).
inline std::string line_with(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return {};
}

// A line logged at level ERROR (tag SYS).
inline bool is_error_line(const std::string& line) {
    return line.find("[SYS-ERROR]") != std::string::npos || line.find("[SYS-1]") != std::string::npos;
}

// What a handler received.
struct Received {
    uint8_t link;
    uint8_t cmd;
    uint32_t len;
    uint8_t need_ack;
    uint8_t is_ack;
    Bytes data;
    uint16_t seq;
    uint32_t prot_type;
};

inline std::vector<Received> received;

inline void record(prot_msg* m) {
    Received r{m->link, m->cmd, m->len, m->need_ack, m->is_ack, {}, m->seq, m->prot_type};
    if (m->len > 0) r.data.assign(m->data, m->data + m->len);
    received.push_back(std::move(r));
}

// A table that takes every command.
inline link_action_func record_all(uint8_t, uint8_t) { return record; }

inline void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t crc32(const uint8_t* p, uint32_t n) {
    uint32_t c = 0;
    crc_check_32bites(p, n, &c);
    return c;
}

inline uint16_t crc16(const uint8_t* p, uint32_t n) {
    uint32_t c = 0;
    crc_check_16bites(p, n, &c);
    return static_cast<uint16_t>(c);
}

// Bytes with a repeating pattern that never holds 0x55, so that a rejected
// frame's body never looks like the start of a new frame.
inline Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t v = static_cast<uint8_t>(i * 7 + seed);
        b[i] = v == 0x55 ? 0x54 : v;
    }
    return b;
}

// A small frame built here, independently of the product's sender.
inline Bytes small_frame(uint8_t cmd, const Bytes& data, uint16_t seq = 1, uint8_t ctrl = 0) {
    const size_t n = data.size();
    Bytes f(n + 10);
    f[0] = 0x55;
    f[1] = 0x66;
    f[2] = ctrl;
    f[3] = static_cast<uint8_t>(n);
    f[4] = static_cast<uint8_t>(n >> 8);
    f[5] = static_cast<uint8_t>(seq);
    f[6] = static_cast<uint8_t>(seq >> 8);
    f[7] = cmd;
    for (size_t i = 0; i < n; ++i) f[8 + i] = data[i];
    const uint16_t crc = crc16(f.data(), static_cast<uint32_t>(n + 8));
    f[n + 8] = static_cast<uint8_t>(crc);
    f[n + 9] = static_cast<uint8_t>(crc >> 8);
    return f;
}

// Everything waiting in transmit ring `ring`.
inline Bytes drain_tx(uint32_t ring) {
    Bytes out;
    uint8_t buf[4096];
    uint32_t n;
    while ((n = read_tx_queue(ring, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace link_test
