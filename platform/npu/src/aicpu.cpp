// The AI-CPU task library: a shared library that the NPU back-end opens at
// run time ("/app/libs/libdrv_aicpu.so" in every device root). Its entry
// processes AI-CPU tasks; here there are none, so a call waits for work for
// at most 50 ms (less when asked for less) and returns 0.
#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<long> g_started{0};
std::atomic<long> g_finished{0};
constexpr int kMaxWaitMs = 50;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int aclextProcessAicpuTask(int timeout_ms) {
    g_started.fetch_add(1);
    const int wait = timeout_ms < 0 || timeout_ms > kMaxWaitMs ? kMaxWaitMs : timeout_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    g_finished.fetch_add(1);
    return 0;
}

// For tests: calls begun and calls returned since the library was loaded.
__attribute__((visibility("default"))) long drv_aicpu_calls_started(void) { return g_started.load(); }
__attribute__((visibility("default"))) long drv_aicpu_calls_finished(void) { return g_finished.load(); }

}  // extern "C"
