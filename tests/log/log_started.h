// For tests of other modules that check what their code logs: including this
// header starts the logger for the whole test executable (console and
// /app/log/raw_log/ai.log, so only inside the device sandbox) and writes
// every level at once on the calling thread, so that a line is on standard
// output (testing::internal::CaptureStdout) as soon as the call returns.
#pragma once

#include <gtest/gtest.h>

#include "log/elog/elog.h"
#include "log/log.h"

namespace elog_test {

class LogStarted : public ::testing::Environment {
public:
    void SetUp() override {
        log_file_init();
        elog_async_enabled(0);
    }
    void TearDown() override { log_file_deinit(); }
};

inline ::testing::Environment* const log_started = ::testing::AddGlobalTestEnvironment(new LogStarted);

}  // namespace elog_test
