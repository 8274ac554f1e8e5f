// Long-protocol parser throughput on the camera link for video frames
// (cmd 0x90, 512,000 bytes of data), against a plain memcpy of the same
// bytes. Run by hand: build/default/benchmarks/long_parser_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "data_struct/queue_table.h"
#include "link/long_protocol_tcp_client.h"

namespace {

constexpr uint32_t kVideoBytes = 512000;

// Counts callbacks whose message carries exactly kVideoBytes; the comparison adds 1 or 0.
uint32_t frames_seen;
void on_video(prot_msg* m) { frames_seen += m->len == kVideoBytes; }
// Lookup for the parser: only command 0x90 has a handler, and the first argument is ignored.
link_action_func video_table(uint8_t, uint8_t cmd) { return cmd == 0x90 ? on_video : nullptr; }

std::vector<uint8_t> video_frame() {
    std::vector<uint8_t> data(kVideoBytes);
    // A non-constant byte pattern; for example i = 1 gives 131.
    for (uint32_t i = 0; i < kVideoBytes; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    // 20 bytes beyond the data for what long_prot_build adds around it.
    std::vector<uint8_t> frame(kVideoBytes + 20);
    long_prot_build(frame.data(), 0, 0, 0x90, data.data(), kVideoBytes);
    return frame;
}

void BM_LongParserVideo(benchmark::State& state) {
    queue_table_init();
    get_long_link_tcp_client_tab(0)->lookup = video_table;
    const std::vector<uint8_t> frame = video_frame();
    frames_seen = 0;
    for (auto _ : state) {
        // Fed one byte per call, a whole built frame per iteration.
        for (uint8_t b : frame) long_protocol_tcp_client_parse_char_ontick(0, b);
    }
    // Each iteration fed exactly one frame, so any shortfall means a frame was not delivered with
    // its full length.
    if (frames_seen != state.iterations()) state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
    // Clears the handler installed above so client 0 is left with no lookup.
    get_long_link_tcp_client_tab(0)->lookup = nullptr;
}
BENCHMARK(BM_LongParserVideo)->Unit(benchmark::kMicrosecond);

// The same bytes copied in one call, as the baseline for the parser's throughput.
void BM_MemcpyVideo(benchmark::State& state) {
    const std::vector<uint8_t> frame = video_frame();
    std::vector<uint8_t> out(frame.size());
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_MemcpyVideo)->Unit(benchmark::kMicrosecond);

}  // namespace
