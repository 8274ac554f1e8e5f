// Shared by the logger tests: a clean log directory, a fixed clock, captured
// standard output and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/elog/elog.h"
#include "log/elog/elog_port.h"
#include "log/elog/file/elog_file.h"
#include "log/log.h"

namespace elog_test {

inline const std::filesystem::path kLogDir = "/app/log/raw_log";
inline const std::string kLogPath = "/app/log/raw_log/ai.log";
inline const std::string kTime = "2025-01-07 10:00:00";

inline void fixed_time(struct tm* out) {
    *out = {};
    out->tm_year = 2025 - 1900;
    out->tm_mon = 0;
    out->tm_mday = 7;
    out->tm_hour = 10;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline uintmax_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

// Waits until the file holds at least size bytes (the output thread writes
// on its own schedule); false after 30 s.
inline bool wait_for_size(const std::filesystem::path& path, uintmax_t size) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (file_size_or_zero(path) < size) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    return lines;
}

// Checks that text holds exactly the expected lines, each whole and once, and
// that each writer's lines (per_writer[w]) keep their order.
inline void expect_whole_lines(const std::string& text, const std::vector<std::vector<std::string>>& per_writer) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> where;  // line -> (writer, index)
    std::size_t total = 0;
    for (std::size_t w = 0; w < per_writer.size(); ++w) {
        for (std::size_t i = 0; i < per_writer[w].size(); ++i) where[per_writer[w][i]] = {w, i};
        total += per_writer[w].size();
    }
    std::vector<std::size_t> next(per_writer.size(), 0);
    std::size_t seen = 0;
    for (const std::string& l : split_lines(text)) {
        auto it = where.find(l);
        ASSERT_NE(it, where.end()) << "broken or unknown line: " << l;
        auto [w, i] = it->second;
        ASSERT_EQ(i, next[w]) << "writer " << w << ": line out of order or twice";
        ++next[w];
        ++seen;
    }
    EXPECT_EQ(seen, total);
}

inline void clear_log_dir() {
    for (const auto& e : std::filesystem::directory_iterator(kLogDir)) {
        std::filesystem::remove_all(e.path());
    }
}

// Each test starts with an empty log directory and the fixed clock; start()
// captures standard output and starts the logger, stop() stops it (the ring
// is drained) and returns what went to standard output.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The device root has /app/log/raw_log; never make it on a host.
        if (!std::filesystem::is_directory(kLogDir)) {
            FAIL() << kLogDir << " is missing: run inside the device sandbox";
        }
        clear_log_dir();
        saved_time_ = elog_port_time_source;
        elog_port_time_source = fixed_time;
    }

    void TearDown() override {
        if (capturing_) stop();
        log_file_deinit();
        elog_port_time_source = saved_time_;
    }

    void start() {
        ::testing::internal::CaptureStdout();
        capturing_ = true;
        log_file_init();
    }

    std::string stop() {
        log_file_deinit();
        if (!capturing_) return {};
        capturing_ = false;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    void (*saved_time_)(struct tm*) = nullptr;
    bool capturing_ = false;
};

}  // namespace elog_test
