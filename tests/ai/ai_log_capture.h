// Captures what the logger writes to standard output between start() and
// stop(); stop() drains the logger first.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace ai_test {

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

}  // namespace ai_test
