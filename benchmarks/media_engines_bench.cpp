// The media SDK stand-in's video engines against ffmpeg: one clip decoded,
// scaled and encoded again (VDEC -> VPSS -> VENC, bound as the media graph
// binds them), then the same transcode by the ffmpeg command, both on two
// cores. Reported per case: frames per second and CPU milliseconds per
// frame of each, and their ratios (stand-in / ffmpeg).
//   build/default/benchmarks/media_engines_bench
// Needs ffmpeg on the PATH; makes its clips in a directory under /tmp.
//
// Also the stand-ins' frame kernels, one frame per iteration at 720p and
// 1080p (Kernel_*): the image engine's NV21 -> BGR and BGR -> NV21, the
// pixel-by-pixel BGR -> NV21 it replaced, and scaling a camera frame to the
// letterbox's 640-wide model picture on VGS (area means) against the
// bicubic scaling VGS used before. On a shared machine compare CPU times
// over many alternated repetitions, one OpenCV thread, and read the medians:
//   OPENCV_FOR_THREADS_NUM=1 build/default/benchmarks/media_engines_bench --benchmark_filter=Kernel_
//     --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
// (valgrind cannot run these executables: a library FFmpeg loads stops it
// with an illegal instruction at start.)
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

#include "platform/mpi/src/frames.h"
#include "ss_mpi_ive.h"
#include "ss_mpi_sys.h"
#include "ss_mpi_vb.h"
#include "ss_mpi_vgs.h"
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

// ---------------------------------------------------------------------------
// Frame kernels.

// An MMZ block (registered memory the engines accept), freed at the end.
struct mmz_block {
    td_phys_addr_t phys = 0;
    td_u8* virt = nullptr;
    explicit mmz_block(td_u64 size) {
        void* v = nullptr;
        if (ss_mpi_sys_mmz_alloc(&phys, &v, nullptr, nullptr, static_cast<td_u32>(size)) == TD_SUCCESS) {
            virt = static_cast<td_u8*>(v);
            // Content of no pattern a shortcut could use.
            td_u32 x = 2463534242u;
            for (td_u64 i = 0; i < size; ++i) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                virt[i] = static_cast<td_u8>(x);
            }
        }
    }
    ~mmz_block() {
        if (virt != nullptr) ss_mpi_sys_mmz_free(phys, virt);
    }
    mmz_block(const mmz_block&) = delete;
    mmz_block& operator=(const mmz_block&) = delete;
};

// An NV21 picture of w x h in one block (stride = w) and its image records.
struct nv21_picture {
    td_u32 w, h;
    mmz_block mem;
    nv21_picture(td_u32 width, td_u32 height)
        : w(width), h(height), mem(static_cast<td_u64>(width) * height * 3 / 2) {}
    ot_svp_img image() const {
        ot_svp_img i{};
        i.type = OT_SVP_IMG_TYPE_YUV420SP;
        i.width = w;
        i.height = h;
        i.phys_addr[0] = mem.phys;
        i.phys_addr[1] = mem.phys + static_cast<td_u64>(w) * h;
        i.virt_addr[0] = reinterpret_cast<td_u64>(mem.virt);
        i.virt_addr[1] = i.virt_addr[0] + static_cast<td_u64>(w) * h;
        i.stride[0] = i.stride[1] = w;
        return i;
    }
    ot_video_frame_info frame() const {
        ot_video_frame_info f{};
        ot_video_frame& v = f.video_frame;
        v.width = w;
        v.height = h;
        v.field = OT_VIDEO_FIELD_FRAME;
        v.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        v.stride[0] = v.stride[1] = w;
        v.phys_addr[0] = mem.phys;
        v.phys_addr[1] = mem.phys + static_cast<td_u64>(w) * h;
        v.virt_addr[0] = mem.virt;
        v.virt_addr[1] = mem.virt + static_cast<td_u64>(w) * h;
        return f;
    }
};

// A packed BGR picture of w x h (stride = w pixels).
struct bgr_picture {
    td_u32 w, h;
    mmz_block mem;
    bgr_picture(td_u32 width, td_u32 height) : w(width), h(height), mem(static_cast<td_u64>(width) * height * 3) {}
    ot_svp_img image() const {
        ot_svp_img i{};
        i.type = OT_SVP_IMG_TYPE_U8C3_PACKAGE;
        i.width = w;
        i.height = h;
        for (int p = 0; p < 3; ++p) {
            i.phys_addr[p] = mem.phys + static_cast<td_u64>(p);
            i.virt_addr[p] = reinterpret_cast<td_u64>(mem.virt) + static_cast<td_u64>(p);
            i.stride[p] = w;
        }
        return i;
    }
};

[[gnu::noinline]] bool frame_csc(const ot_svp_img& src, const ot_svp_img& dst, ot_ive_csc_mode mode) {
    ot_ive_handle h = -1;
    const ot_ive_csc_ctrl ctrl{mode};
    return ss_mpi_ive_csc(&h, &src, &dst, &ctrl, TD_TRUE) == TD_SUCCESS;
}

void Kernel_CscNv21ToBgr(benchmark::State& state) {
    const auto w = static_cast<td_u32>(state.range(0)), h = static_cast<td_u32>(state.range(1));
    nv21_picture yuv(w, h);
    bgr_picture bgr(w, h);
    for (auto _ : state) {
        if (!frame_csc(yuv.image(), bgr.image(), OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_RGB)) state.SkipWithError("csc failed");
    }
}

void Kernel_CscBgrToNv21(benchmark::State& state) {
    const auto w = static_cast<td_u32>(state.range(0)), h = static_cast<td_u32>(state.range(1));
    nv21_picture yuv(w, h);
    bgr_picture bgr(w, h);
    for (auto _ : state) {
        if (!frame_csc(bgr.image(), yuv.image(), OT_IVE_CSC_MODE_PIC_BT601_RGB_TO_YUV)) state.SkipWithError("csc failed");
    }
}

// The conversion back as the image engine did it before, one pixel at a
// time (kept here as the reference of the figures).
[[gnu::noinline]] void frame_bgr_to_nv21_by_pixel(const td_u8* bgr, td_u32 bgr_stride, td_u32 width, td_u32 height, td_u8* y,
                          td_u32 y_stride, td_u8* vu, td_u32 vu_stride) {
    auto clamp8 = [](int v) { return static_cast<td_u8>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
    for (td_u32 r = 0; r < height; ++r) {
        const td_u8* s = bgr + static_cast<std::size_t>(r) * bgr_stride;
        td_u8* d = y + static_cast<std::size_t>(r) * y_stride;
        for (td_u32 c = 0; c < width; ++c, s += 3) d[c] = clamp8(((66 * s[2] + 129 * s[1] + 25 * s[0] + 128) >> 8) + 16);
    }
    for (td_u32 r = 0; r + 1 < height; r += 2) {
        const td_u8* s0 = bgr + static_cast<std::size_t>(r) * bgr_stride;
        const td_u8* s1 = s0 + bgr_stride;
        td_u8* d = vu + static_cast<std::size_t>(r / 2) * vu_stride;
        for (td_u32 c = 0; c + 1 < width; c += 2) {
            const td_u8* a = s0 + 3 * c;
            const td_u8* b = s1 + 3 * c;
            const int bb = (a[0] + a[3] + b[0] + b[3] + 2) >> 2;
            const int gg = (a[1] + a[4] + b[1] + b[4] + 2) >> 2;
            const int rr = (a[2] + a[5] + b[2] + b[5] + 2) >> 2;
            d[c] = clamp8(((112 * rr - 94 * gg - 18 * bb + 128) >> 8) + 128);
            d[c + 1] = clamp8(((-38 * rr - 74 * gg + 112 * bb + 128) >> 8) + 128);
        }
    }
}

void Kernel_BgrToNv21PixelByPixel(benchmark::State& state) {
    const auto w = static_cast<td_u32>(state.range(0)), h = static_cast<td_u32>(state.range(1));
    nv21_picture yuv(w, h);
    bgr_picture bgr(w, h);
    for (auto _ : state) {
        frame_bgr_to_nv21_by_pixel(bgr.mem.virt, 3 * w, w, h, yuv.mem.virt, w, yuv.mem.virt + static_cast<std::size_t>(w) * h,
                             w);
        benchmark::DoNotOptimize(yuv.mem.virt);
        benchmark::ClobberMemory();
    }
}

// The letterbox's scaled picture: the frame's width to 640, height by ratio.
td_u32 letterbox_height(td_u32 w, td_u32 h) { return h * 640 / w / 2 * 2; }

// One VGS job scaling the frame into the model picture.
[[gnu::noinline]] bool frame_vgs_scale(const ot_video_frame_info& in, const ot_video_frame_info& out) {
    ot_vgs_handle job = -1;
    ot_vgs_task_attr task{};
    task.img_in = in;
    task.img_out = out;
    return ss_mpi_vgs_begin_job(&job) == TD_SUCCESS &&
           ss_mpi_vgs_add_scale_task(job, &task, OT_VGS_SCALE_COEF_NORM) == TD_SUCCESS &&
           ss_mpi_vgs_end_job(job) == TD_SUCCESS;
}

void Kernel_VgsScaleToModel(benchmark::State& state) {
    const auto w = static_cast<td_u32>(state.range(0)), h = static_cast<td_u32>(state.range(1));
    nv21_picture src(w, h), dst(640, letterbox_height(w, h));
    for (auto _ : state) {
        if (!frame_vgs_scale(src.frame(), dst.frame())) state.SkipWithError("VGS job failed");
    }
}

// The method VGS scaled with before: libswscale's bicubic filter, a new
// context per job as the job made it.
[[gnu::noinline]] bool frame_bicubic_scale(const ss_mpi_core::frame_planes& in, const ss_mpi_core::frame_planes& out) {
    ss_mpi_core::scaler sc;
    return sc.run(in, out);
}

void Kernel_BicubicScaleToModel(benchmark::State& state) {
    const auto w = static_cast<td_u32>(state.range(0)), h = static_cast<td_u32>(state.range(1));
    nv21_picture src(w, h), dst(640, letterbox_height(w, h));
    const auto in = ss_mpi_core::planes_of(src.frame().video_frame);
    const auto out = ss_mpi_core::planes_of(dst.frame().video_frame);
    if (!in || !out) {
        state.SkipWithError("no planes");
        return;
    }
    for (auto _ : state) {
        if (!frame_bicubic_scale(*in, *out)) state.SkipWithError("scaling failed");
    }
}

void frame_sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(Kernel_CscNv21ToBgr)->Apply(frame_sizes);
BENCHMARK(Kernel_CscBgrToNv21)->Apply(frame_sizes);
BENCHMARK(Kernel_BgrToNv21PixelByPixel)->Apply(frame_sizes);
BENCHMARK(Kernel_VgsScaleToModel)->Apply(frame_sizes);
BENCHMARK(Kernel_BicubicScaleToModel)->Apply(frame_sizes);

BENCHMARK_CAPTURE(BM_Transcode, h264_1080p30, transcode_case{OT_PT_H264, 1920, 1080})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transcode, h265_720p30, transcode_case{OT_PT_H265, 1280, 720})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
