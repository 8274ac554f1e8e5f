// The media SDK stand-in's video engines against ffmpeg: one clip decoded,
// scaled and encoded again (VDEC -> VPSS -> VENC, bound as the media graph
// binds them), then the same transcode by the ffmpeg command, both on two
// cores. Reported per case: frames per second and CPU milliseconds per
// frame of each, and their ratios (stand-in / ffmpeg).
//   build/default/benchmarks/media_engines_bench
// Needs ffmpeg on the PATH; makes its clips in a directory under /tmp.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ss_mpi_sys.h"
#include "ss_mpi_vb.h"
#include "ss_mpi_vdec.h"
#include "ss_mpi_venc.h"
#include "ss_mpi_vpss.h"

extern char** environ;

namespace {

constexpr int kFrames = 150;  // five seconds at 30 fps
constexpr td_u32 kKbps = 1536;
constexpr td_u32 kGop = 30;

using clock_type = std::chrono::steady_clock;

struct transcode_case {
    ot_payload_type type;
    int width;
    int height;
};

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs a command; its CPU time goes to *cpu. True on exit 0.
bool run(std::vector<std::string> args, double* cpu) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) return false;
    if (cpu != nullptr) *cpu = cpu_seconds(ru);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string codec_name(ot_payload_type t) { return t == OT_PT_H264 ? "libx264" : "libx265"; }

// The clip, made once per process with every core.
std::string make_clip(const transcode_case& c, const std::string& dir) {
    const std::string path = dir + "/" + std::to_string(c.width) + (c.type == OT_PT_H264 ? ".h264" : ".hevc");
    if (std::filesystem::exists(path)) return path;
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                     "-i", "testsrc2=size=" + std::to_string(c.width) + "x" +
                                               std::to_string(c.height) + ":rate=30",
                                     "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p", "-g", "30",
                                     "-bf", "0", "-c:v", codec_name(c.type), "-preset", "veryfast", "-b:v", "4M",
                                     "-f", c.type == OT_PT_H264 ? "h264" : "hevc", path};
    if (c.type == OT_PT_H265) args.insert(args.end() - 3, {"-x265-params", "log-level=none"});
    return run(args, nullptr) ? path : std::string();
}

// The clip's access units, as the camera link delivers them (libavcodec's
// parser finds the boundaries).
std::vector<std::vector<uint8_t>> access_units(const std::string& path, ot_payload_type type) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> aus;
    const AVCodecID id = type == OT_PT_H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    AVCodecParserContext* parser = av_parser_init(id);
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(id));
    const uint8_t* p = es.data();
    int left = static_cast<int>(es.size());
    for (;;) {
        uint8_t* out = nullptr;
        int out_len = 0;
        int used = av_parser_parse2(parser, ctx, &out, &out_len, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (out_len > 0) aus.emplace_back(out, out + out_len);
        if (left == 0) break;
        p += used;
        left -= used;
    }
    avcodec_free_context(&ctx);
    av_parser_close(parser);
    return aus;
}

// Keeps this thread, and every thread it starts, on two cores.
class two_cores {
public:
    two_cores() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &two);
                ++n;
            }
        }
        sched_setaffinity(0, sizeof two, &two);
    }
    ~two_cores() { sched_setaffinity(0, sizeof saved_, &saved_); }
    two_cores(const two_cores&) = delete;
    two_cores& operator=(const two_cores&) = delete;

private:
    cpu_set_t saved_{};
};

struct result {
    double seconds = 0;
    double cpu = 0;
    int frames = 0;
};

// VDEC -> VPSS -> VENC on the stand-in; a reader takes the streams as the
// RTSP source does. At most a few pictures are in flight, so no stage drops.
bool run_engines(const transcode_case& c, const std::vector<std::vector<uint8_t>>& aus, result* out) {
    const td_u32 w = static_cast<td_u32>(c.width), h = static_cast<td_u32>(c.height);
    const td_u64 frame_size = static_cast<td_u64>((w + 31) / 32 * 32) * h * 3 / 2;
    ot_vb_cfg cfg{};
    cfg.max_pool_cnt = 4;
    cfg.common_pool[0] = {frame_size, 16, OT_VB_REMAP_MODE_NONE, ""};
    if (ss_mpi_vb_set_conf(&cfg) != 0 || ss_mpi_vb_init() != 0 || ss_mpi_sys_init() != 0) return false;
    ot_vb_cfg dec{};
    dec.max_pool_cnt = 1;
    dec.common_pool[0] = {frame_size, 5, OT_VB_REMAP_MODE_NONE, ""};
    ss_mpi_vb_set_mod_pool_cfg(OT_VB_UID_VDEC, &dec);
    ss_mpi_vb_init_mod_common_pool(OT_VB_UID_VDEC);
    ot_vdec_mod_param mod{};
    ss_mpi_vdec_get_mod_param(&mod);
    mod.vb_src = OT_VB_SRC_MOD;
    ss_mpi_vdec_set_mod_param(&mod);

    ot_vdec_chn_attr da{c.type, OT_VDEC_SEND_MODE_COMPAT, w, h, w * h, static_cast<td_u32>(frame_size), 5, {2, TD_TRUE}};
    ot_low_delay_info ld{TD_TRUE, 16, TD_FALSE};
    ot_vpss_grp_attr ga{TD_FALSE, w, h, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, 0, OT_DYNAMIC_RANGE_SDR8, {-1, -1}};
    ot_vpss_chn_attr ca{};
    ca.width = w;
    ca.height = h;
    ca.chn_mode = OT_VPSS_CHN_MODE_USER;
    ca.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    ca.frame_rate = {-1, -1};
    ot_venc_chn_attr ea{};
    ea.venc_attr = {c.type, w, h, (w * h * 3 / 4 + 63) / 64 * 64, 0, TD_TRUE, w, h, {}};
    ea.rc_attr.rc_mode = c.type == OT_PT_H264 ? OT_VENC_RC_MODE_H264_CBR : OT_VENC_RC_MODE_H265_CBR;
    ea.rc_attr.h264_cbr = {kGop, 1, 30, 30, kKbps};
    ea.gop_attr.gop_mode = OT_VENC_GOP_MODE_NORMAL_P;
    ot_venc_start_param start{-1};
    const ot_mpp_chn vdec{OT_ID_VDEC, 0, 0}, vpss{OT_ID_VPSS, 0, 0}, venc{OT_ID_VENC, 0, 0};
    bool ok = ss_mpi_vdec_create_chn(0, &da) == 0 && ss_mpi_vdec_set_low_delay_attr(0, &ld) == 0 &&
              ss_mpi_vdec_start_recv_stream(0) == 0 && ss_mpi_vpss_create_grp(0, &ga) == 0 &&
              ss_mpi_vpss_set_chn_attr(0, 0, &ca) == 0 && ss_mpi_vpss_enable_chn(0, 0) == 0 &&
              ss_mpi_vpss_start_grp(0) == 0 && ss_mpi_venc_create_chn(0, &ea) == 0 &&
              ss_mpi_venc_start_recv_pic(0, &start) == 0 && ss_mpi_sys_bind(&vdec, &vpss) == 0 &&
              ss_mpi_sys_bind(&vpss, &venc) == 0;

    std::atomic<int> encoded{0};
    std::atomic<bool> stop{false};
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = clock_type::now();
    std::thread reader([&] {
        ot_venc_pack packs[64];
        while (!stop) {
            ot_venc_stream s{packs, 64, 0};
            if (ss_mpi_venc_get_stream(0, &s, 10) != 0) continue;
            ss_mpi_venc_release_stream(0, &s);
            ++encoded;
        }
    });
    for (std::size_t i = 0; ok && i < aus.size(); ++i) {
        while (static_cast<int>(i) - encoded > 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ot_vdec_stream s{TD_TRUE, TD_FALSE, TD_TRUE, i, static_cast<td_u32>(aus[i].size()),
                         const_cast<td_u8*>(aus[i].data())};
        ok = ss_mpi_vdec_send_stream(0, &s, 1000) == 0;
    }
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (ok && encoded < static_cast<int>(aus.size()) && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto t1 = clock_type::now();
    getrusage(RUSAGE_SELF, &r1);
    stop = true;
    reader.join();
    out->seconds = std::chrono::duration<double>(t1 - t0).count();
    out->cpu = cpu_seconds(r1) - cpu_seconds(r0);
    out->frames = encoded;
    ss_mpi_sys_exit();
    ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC);
    ss_mpi_vb_exit();
    return ok && encoded == static_cast<int>(aus.size());
}

// The same transcode by the ffmpeg command.
bool run_ffmpeg(const transcode_case& c, const std::string& clip, result* out) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", clip, "-vf",
                                     "scale=" + std::to_string(c.width) + ":" + std::to_string(c.height), "-c:v",
                                     codec_name(c.type), "-preset", "ultrafast", "-tune", "zerolatency", "-b:v",
                                     std::to_string(kKbps) + "k", "-maxrate", std::to_string(kKbps) + "k",
                                     "-bufsize", std::to_string(kKbps) + "k", "-g", std::to_string(kGop), "-bf", "0",
                                     "-f", "null", "-"};
    if (c.type == OT_PT_H265) args.insert(args.end() - 3, {"-x265-params", "log-level=none"});
    const auto t0 = clock_type::now();
    bool ok = run(args, &out->cpu);
    out->seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    out->frames = kFrames;
    return ok;
}

// Clips of this run, in a directory removed at exit.
struct clip_store {
    std::string dir;
    clip_store() {
        char tmpl[] = "/tmp/media_bench.XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        dir = d != nullptr ? d : "";
    }
    ~clip_store() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

const std::string& clip_dir() {
    static clip_store store;
    return store.dir;
}

void BM_Transcode(benchmark::State& state, transcode_case c) {
    const std::string clip = clip_dir().empty() ? std::string() : make_clip(c, clip_dir());
    if (clip.empty()) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    const auto aus = access_units(clip, c.type);
    for (auto _ : state) {
        two_cores cores;
        result engines, reference;
        if (!run_engines(c, aus, &engines)) {
            state.SkipWithError("the stand-in's transcode did not complete");
            return;
        }
        if (!run_ffmpeg(c, clip, &reference)) {
            state.SkipWithError("ffmpeg's transcode failed");
            return;
        }
        state.SetIterationTime(engines.seconds);
        const double fps = engines.frames / engines.seconds;
        const double ffmpeg_fps = reference.frames / reference.seconds;
        const double cpu_ms = 1000.0 * engines.cpu / engines.frames;
        const double ffmpeg_cpu_ms = 1000.0 * reference.cpu / reference.frames;
        state.counters["fps"] = fps;
        state.counters["cpu_ms_per_frame"] = cpu_ms;
        state.counters["ffmpeg_fps"] = ffmpeg_fps;
        state.counters["ffmpeg_cpu_ms_per_frame"] = ffmpeg_cpu_ms;
        state.counters["fps_ratio"] = fps / ffmpeg_fps;
        state.counters["cpu_ratio"] = cpu_ms / ffmpeg_cpu_ms;
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Transcode, h264_1080p30, transcode_case{OT_PT_H264, 1920, 1080})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transcode, h265_720p30, transcode_case{OT_PT_H265, 1280, 720})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
