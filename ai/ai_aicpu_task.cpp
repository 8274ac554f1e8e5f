// The AI-CPU task thread (see ai_aicpu_task.h).
#include "ai/ai_aicpu_task.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "log/log.h"

namespace {

constexpr const char* kAicpuLib = "/app/libs/libdrv_aicpu.so";
constexpr const char* kAicpuEntry = "aclextProcessAicpuTask";
constexpr int kAicpuWaitMs = 1000;

// The stop flag (set by the back-end's stop, never cleared).
std::atomic<int32_t> g_aicpu_stop{0};
std::mutex g_aicpu_mu;

// The thread's handle; a process that ends without stopping the back-end
// stops the thread on the way out instead of terminating on a joinable one.
struct aicpu_thread_holder {
    std::thread thread;
    ~aicpu_thread_holder() {
        if (thread.joinable()) {
            g_aicpu_stop.store(1);
            thread.join();
        }
    }
};
aicpu_thread_holder g_aicpu;

void aicpu_func_async() {
    void* lib = dlopen(kAicpuLib, RTLD_LAZY);
    if (lib == nullptr) {
        AI_LOGE("dlopen %s not found", kAicpuLib);
        return;
    }
    using entry_fn = int (*)(int);
    auto entry = reinterpret_cast<entry_fn>(dlsym(lib, kAicpuEntry));
    if (entry == nullptr) {
        AI_LOGE("%s not found", kAicpuEntry);
        dlclose(lib);
        return;
    }
    while (g_aicpu_stop.load() == 0) (void)entry(kAicpuWaitMs);
    dlclose(lib);
    AI_LOGX("thread return ... [ok]");
}

}  // namespace

void ai_aicpu_task_start(void) {
    std::lock_guard<std::mutex> lock(g_aicpu_mu);
    if (!g_aicpu.thread.joinable()) g_aicpu.thread = std::thread(aicpu_func_async);
}

void ai_aicpu_task_stop(void) {
    g_aicpu_stop.store(1);
    std::lock_guard<std::mutex> lock(g_aicpu_mu);
    if (g_aicpu.thread.joinable()) g_aicpu.thread.join();
}
