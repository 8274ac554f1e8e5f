// Logger speed: the cost of a DEBUG call to the caller, and how many lines
// per second reach the log file (on the sandbox's tmpfs). Console output is
// off so that the terminal does not set the pace.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "log/log.h"

namespace {

// The logger writes /app/log/raw_log and a System V semaphore: only inside
// the device sandbox.
bool start_logger(benchmark::State& state) {
    if (!std::filesystem::is_directory("/app/log/raw_log")) {
        state.SkipWithError("/app/log/raw_log is missing: run inside the device sandbox");
        return false;
    }
    elog_get_dev_info(0)->console_enabled = 0;
    log_file_init();
    return true;
}

// A DEBUG line costs the caller the line build, a copy into the ring and a
// semaphore post; the output thread writes it. Lines that find the ring full
// are dropped, so this is the caller's cost whatever the file keeps up with.
void BM_DebugOutputCall(benchmark::State& state) {
    if (!start_logger(state)) return;
    int i = 0;
    for (auto _ : state) {
        elog_output(0, ELOG_LVL_DEBUG, "SYS", "benchmarks/elog_bench", "BM_DebugOutputCall", 20,
                    "frame %d decoded, %d boxes", i++, 3);
    }
    log_file_deinit();
}
BENCHMARK(BM_DebugOutputCall);

// ERROR lines are written by the calling thread: one append and flush each
// (the file rotates past 1 MiB as it would on the device).
void BM_FileLinesPerSecond(benchmark::State& state) {
    if (!start_logger(state)) return;
    int i = 0;
    for (auto _ : state) {
        elog_output(0, ELOG_LVL_ERROR, "SYS", "benchmarks/elog_bench", "BM_FileLinesPerSecond", 30,
                    "frame %d decoded, %d boxes", i++, 3);
    }
    state.SetItemsProcessed(state.iterations());
    log_file_deinit();
}
BENCHMARK(BM_FileLinesPerSecond);

}  // namespace

