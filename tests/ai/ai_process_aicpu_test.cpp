// The NPU back-end's AI-CPU task thread and the task library every device
// root offers at /app/libs/libdrv_aicpu.so. The thread's stop flag is never
// cleared, so these tests have an executable of their own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ai/ai_process.h"
#include "log/log_started.h"
#include "npu_test.h"
#include "ss_mpi_test.h"

namespace {

constexpr const char* kLib = "/app/libs/libdrv_aicpu.so";

using counter_fn = long (*)();

TEST(ApAicpuTest, StoppingTheBackEndWaitsForTheCallInProgress) {
    npu_test::reset();
    ASSERT_EQ(ap_npu_init(NPU, nullptr), 0);
    // The same library the thread opened (one instance per process).
    void* lib = dlopen(kLib, RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto started = reinterpret_cast<counter_fn>(dlsym(lib, "drv_aicpu_calls_started"));
    auto finished = reinterpret_cast<counter_fn>(dlsym(lib, "drv_aicpu_calls_finished"));
    ASSERT_NE(started, nullptr);
    ASSERT_NE(finished, nullptr);
    // Every call blocks for up to 50 ms: wait until the thread is inside one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(started(), 2);

    ::testing::internal::CaptureStdout();
    ap_npu_deinit(NPU, nullptr, 0);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(started(), finished()) << "a call was still running after the stop";
    EXPECT_NE(log.find("thread return ... [ok]"), std::string::npos);
    EXPECT_NE(log.find("end to finalize acl"), std::string::npos);
    dlclose(lib);
}

TEST(ApAicpuTest, MissingLibraryEndsTheThreadAndTheBackEndStaysUp) {
    npu_test::reset();
    ASSERT_EQ(std::rename(kLib, "/app/libs/moved.so"), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ap_npu_init(NPU, nullptr), 0);
    ap_npu_deinit(NPU, nullptr, 0);  // joins the thread, which logged on its way out
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("dlopen /app/libs/libdrv_aicpu.so not found"), std::string::npos);
    EXPECT_NE(log.find("ap_svp_npu_acl_init is ok"), std::string::npos);
    ASSERT_EQ(std::rename("/app/libs/moved.so", kLib), 0);
}

}  // namespace
