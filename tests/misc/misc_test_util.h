// Helpers of the housekeeping, GPIO and LED tests: whole-file reads and
// writes, captured log output.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"
#include "misc/config_ini/test_util.h"

namespace misc_test {

using ini_test::read_file;
using ini_test::write_file;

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
