// Checks, byte rings and the video stream queue.
//   build/default/benchmarks/data_struct_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "data_struct/block_queue.h"
#include "data_struct/check.h"
#include "data_struct/queue_stream.h"

namespace {
// Shared by the CRC-32, memcpy and video-queue cases, so their bytes-per-second figures are for
// the same 512000 bytes (500 KiB).
constexpr size_t kFrame = 512000;  // one camera video frame at most

// Seeded with 1 on every call, so each case gets the same bytes for a given n; only the low 8 bits
// of each 32-bit draw are kept.
std::vector<uint8_t> random_bytes(size_t n) {
    std::mt19937 rng(1);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_Crc32(benchmark::State& state) {
    const auto buf = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(CRC32_cal(buf.data(), static_cast<uint32_t>(buf.size()), 0));
    // Iterations times the buffer size gives throughput; the sizes show how a fixed per-call cost
    // weighs against the per-byte cost.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(kFrame)->Arg(4096)->Arg(64);

// One table lookup per byte, for comparison with the sliced CRC-32 above.
void BM_Crc32Bytewise(benchmark::State& state) {
    const auto buf = random_bytes(kFrame);
    for (auto _ : state) {
        uint32_t crc = 0;
        // The top byte of crc, mixed with the next input byte, picks the table entry while the low
        // 24 bits shift up; the register starts at 0 and the result is not inverted.
        for (uint8_t b : buf) crc = crc32_tab[(crc >> 24) ^ b] ^ (crc << 8);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}
BENCHMARK(BM_Crc32Bytewise);

void BM_Memcpy(benchmark::State& state) {
    const auto src = random_bytes(kFrame);
    std::vector<uint8_t> dst(kFrame);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kFrame);
        // dst is never read, so ClobberMemory keeps the copy from being dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}
BENCHMARK(BM_Memcpy);

void BM_Crc16(benchmark::State& state) {
    const auto buf = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(CRC16_cal(buf.data(), static_cast<uint32_t>(buf.size()), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(kFrame)->Arg(256);

// One write and one read of a piece through a ring, on one thread.
void BM_RingWriteRead(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint32_t piece = static_cast<uint32_t>(state.range(1));
    std::vector<uint8_t> storage(size), src = random_bytes(piece), dst(piece);
    block_queue_t q;
    init_queue(&q, storage.data(), size);
    for (auto _ : state) {
        // Each write is read straight back, so the ring never fills; with 4000-byte pieces in 4096
        // bytes of storage the offsets drift and most pieces cross the storage's end.
        write_block_queue(&q, src.data(), piece);
        benchmark::DoNotOptimize(read_block_queue(dst.data(), &q, piece));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}
BENCHMARK(BM_RingWriteRead)->Args({4096, 256})->Args({4096, 4000})->Args({204800, 256})->Args({204800, 4096});

// A writer and a reader thread moving 64 MiB through a ring.
void BM_RingTwoThreads(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint32_t piece = static_cast<uint32_t>(state.range(1));
    constexpr uint64_t kTotal = 64u << 20;
    std::vector<uint8_t> storage(size), src = random_bytes(piece), dst(piece);
    block_queue_t q;
    for (auto _ : state) {
        // Reset inside the loop so each iteration starts with an empty ring.
        init_queue(&q, storage.data(), size);
        std::thread writer([&] {
            // The return value is added, so a call that moves fewer bytes than piece, or none,
            // just leads to another call until 64 MiB (67108864 bytes) are written.
            for (uint64_t done = 0; done < kTotal;) done += write_block_queue(&q, src.data(), piece);
        });
        for (uint64_t done = 0; done < kTotal;) done += read_block_queue(dst.data(), &q, piece);
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
// Real time, because the writer thread's work would not show in the timing thread's CPU time.
BENCHMARK(BM_RingTwoThreads)->Args({4096, 1024})->Args({204800, 4096})->UseRealTime();

// One 512 KB frame into the video stream queue and out again.
void BM_VideoQueueFrame(benchmark::State& state) {
    // Initialised once, outside the timed loop; each write to channel 0 is followed by its read.
    queue_stream_init();
    const auto frame = random_bytes(kFrame);
    std::vector<uint8_t> out(kFrame);
    for (auto _ : state) {
        write_queue_stream(0, frame.data(), kFrame);
        benchmark::DoNotOptimize(read_queue_stream(0, out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}
BENCHMARK(BM_VideoQueueFrame);
}  // namespace
