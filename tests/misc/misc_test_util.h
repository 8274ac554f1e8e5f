// Helpers of the housekeeping, GPIO and LED tests: whole-file reads and
// writes, captured log output.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "log/log.h"

namespace misc_test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string gpio_file(int line, const char* name) {
    return "/sys/class/gpio/gpio" + std::to_string(line) + "/" + name;
}

// Captures what the logger writes to standard output between start() and
// stop(); stop() drains the logger first.
class LogCapture {
public:
    void start() {
        ::testing::internal::CaptureStdout();
        active_ = true;
        log_file_init();
    }
    std::string stop() {
        if (!active_) return {};
        log_file_deinit();
        active_ = false;
        return ::testing::internal::GetCapturedStdout();
    }
    ~LogCapture() { stop(); }

private:
    bool active_ = false;
};

}  // namespace misc_test
