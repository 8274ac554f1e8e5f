// Helpers of the housekeeping, GPIO and LED tests: whole-file reads and
// writes, captured log output.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "misc/config_ini/test_util.h"
#include "output_tap.h"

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
        tap_ = std::make_unique<OutputTap>(STDOUT_FILENO, false);
        log_file_init();
    }
    std::string stop() {
        if (!tap_) return {};
        log_file_deinit();
        std::string text = tap_->close();
        tap_.reset();
        return text;
    }
    // Waits until a line containing needle was logged (before stop()).
    bool wait_for_line(const std::string& needle, double seconds) const {
        return tap_ && tap_->wait_for_line(needle, seconds);
    }
    ~LogCapture() { stop(); }

private:
    std::unique_ptr<OutputTap> tap_;
};

}  // namespace misc_test
