// The annotated road against the plain one: camera pictures at 30 fps into
// the scaler, out of the streaming encoder, once with the AI engine's three
// workers between them (fixture detector on the SVP back-end, boxes drawn)
// and once with the scaler bound to the encoder. The two roads take turns
// (the order turning each round), warm (a short run of each first), 3
// rounds. Counters: encoded frames per second and mean latency from the
// scaler to the encoder's output (medians of the rounds), and the ratios of
// the annotated road to the plain one. Run by hand, held to two cores:
// taskset -c 0,1 build/default/benchmarks/ai_pipeline_bench
//
// Also the post-processing step's frame kernels, one frame per iteration at
// 720p and 1080p (Kernel_*): three detection boxes drawn on the BGR copy and
// written back into the frame, once with the whole-frame conversion and
// once with only the rows drawn on; the BGR copy's conversion from the
// frame into a kept image (the copies' pool) and into a fresh one made and
// freed for the frame (before). On a shared machine compare CPU times over
// many alternated repetitions, one OpenCV thread, and read the medians:
//   OPENCV_FOR_THREADS_NUM=1 build/default/benchmarks/ai_pipeline_bench --benchmark_filter=Kernel_
//     --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
// (valgrind cannot run these executables: a library FFmpeg loads stops it
// with an illegal instruction at start.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_process.h"
#include "ai/img_opencv_process.h"
#include "ai/img_process.h"
#include "media/oculon/ai_media_misc.h"
#include "media/oculon/ai_media_video.h"
#include "ss_mpi_sys.h"
#include "ss_mpi_test.h"
#include "ss_mpi_venc.h"
#include "ss_mpi_vpss.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kFrames = 150;
constexpr uint32_t kPicW = 1920, kPicH = 1080;

struct road_result {
    double fps = 0;
    double latency_ms = 0;
};

// One NV21 picture: grey, a red square moving along the width.
void paint(ot_video_frame_info& f, int i) {
    const ot_video_frame& v = f.video_frame;
    auto* y = static_cast<uint8_t*>(v.virt_addr[0]);
    auto* vu = static_cast<uint8_t*>(v.virt_addr[1]);
    for (uint32_t r = 0; r < kPicH; ++r) std::memset(y + r * v.stride[0], 114, kPicW);
    for (uint32_t r = 0; r < kPicH / 2; ++r) std::memset(vu + r * v.stride[1], 128, kPicW);
    const uint32_t x0 = static_cast<uint32_t>(i * 8) % (kPicW - 300) & ~1u, y0 = 300;
    for (uint32_t r = y0; r < y0 + 256; ++r) std::memset(y + r * v.stride[0] + x0, 76, 256);  // red: Y 76, V 255, U 84
    for (uint32_t r = y0 / 2; r < (y0 + 256) / 2; ++r) {
        for (uint32_t c = x0; c < x0 + 256; c += 2) {
            vu[r * v.stride[1] + c] = 255;
            vu[r * v.stride[1] + c + 1] = 84;
        }
    }
}

road_result run_road(uint16_t width, uint16_t height, bool ai_on, int frames = kFrames) {
    ss_mpi_test::reset();
    *get_ai_media_video_info() = ai_media_video_info_t{};
    ai_info_t* ai = get_ai_info();
    ai->ai_switch = ai_on ? 3 : 0;
    road_result out;
    if (ai_media_video_init() != 0) return out;
    ai_set_rtsp_venc_encode_param({1, 0, width, height});

    ai_image_queue_t tracker;
    ai_frame_queue_t output, input;
    TSSemaphore result(0, false);
    std::vector<std::thread> workers;
    if (ai_on) {
        for (auto& m : ai->model_info) m.is_use = TD_FALSE;
        ai_model_info_t& m = ai->model_info[0];
        m.is_use = TD_TRUE;
        m.npu_type = SVP_NPU;
        std::snprintf(m.model_path, sizeof m.model_path, "%s/tests/platform/npu/models/colour_key_yolov8_svp.om",
                      OCULON_SOURCE_DIR);
        std::snprintf(m.label_path, sizeof m.label_path, "%s/tests/platform/npu/models/colour_key.name",
                      OCULON_SOURCE_DIR);
        if (ap_npu_init(SVP_NPU, nullptr) != 0 || ap_init_models(ai->model_info, AI_MODEL_NUM) != 0) return out;
        ai->work_model_id = 0;
        ai->ai_model_id = 0;
        ai->models_ready = 1;
        ai->ai_run = 1;
        workers.emplace_back(thread_data_preprocess, std::ref(tracker), std::ref(output), std::ref(input));
        workers.emplace_back(thread_npu_process, std::ref(input), std::ref(result));
        workers.emplace_back(thread_data_postprocess_and_track, std::ref(tracker), std::ref(output), std::ref(result));
    }

    std::mutex mu;
    std::map<uint64_t, clock_type::time_point> sent;
    double latency_sum = 0;
    int encoded = 0;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        ot_venc_pack packs[64];
        while (!stop) {
            ot_venc_stream s{packs, 64, 0};
            if (ss_mpi_venc_get_stream(0, &s, 10) != 0) continue;
            const auto now = clock_type::now();
            {
                std::lock_guard<std::mutex> lock(mu);
                auto it = s.pack_cnt > 0 ? sent.find(packs[0].pts) : sent.end();
                if (it != sent.end()) {
                    latency_sum += std::chrono::duration<double, std::milli>(now - it->second).count();
                    ++encoded;
                }
            }
            ss_mpi_venc_release_stream(0, &s);
        }
    });

    const auto t0 = clock_type::now();
    for (int i = 0; i < frames; ++i) {
        ot_video_frame_info f{};
        ot_vb_blk blk = OT_VB_INVALID_HANDLE;
        if (ip_get_video_frame_vb_blk(&f, ot_size{kPicW, kPicH}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk) != 0) break;
        paint(f, i);
        f.video_frame.pts = static_cast<td_u64>(i + 1) * 33333;
        {
            std::lock_guard<std::mutex> lock(mu);
            sent[f.video_frame.pts] = clock_type::now();
        }
        ss_mpi_vpss_send_frame(0, &f, 1000);
        ip_release_video_frame_vb_blk(&f, blk);
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(33333) * (i + 1));
    }
    // Let the last pictures through.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count() - 0.5;
    stop = true;
    reader.join();

    if (ai_on) {
        ai->ai_switch = 0;
        ai->ai_run = 0;
        workers[0].join();
        video_status_t marker{};
        marker.vb_blk = OT_VB_INVALID_HANDLE;
        input.push({marker, ot_video_frame_info{}});
        workers[1].join();
        output.push({video_status_t{}, ot_video_frame_info{}});
        workers[2].join();
        ap_npu_deinit(SVP_NPU, ai->model_info, AI_MODEL_NUM);
        ai->models_ready = 0;
    }
    ai->ai_switch = 0;
    ai_media_video_deinit();
    ss_mpi_test::reset();
    out.fps = encoded / seconds;
    out.latency_ms = encoded > 0 ? latency_sum / encoded : 0;
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_AnnotatedRoad(benchmark::State& state) {
    const auto width = static_cast<uint16_t>(state.range(0));
    const auto height = static_cast<uint16_t>(state.range(1));
    std::vector<double> on_fps, on_latency, off_fps, off_latency;
    for (auto _ : state) {
        run_road(width, height, false, kFrames / 5);
        run_road(width, height, true, kFrames / 5);
        for (int round = 0; round < 3; ++round) {
            for (int k = 0; k < 2; ++k) {
                const bool ai_on = (round + k) % 2 == 1;
                const road_result r = run_road(width, height, ai_on);
                (ai_on ? on_fps : off_fps).push_back(r.fps);
                (ai_on ? on_latency : off_latency).push_back(r.latency_ms);
            }
        }
    }
    const double on = median(on_fps), off = median(off_fps);
    const double on_ms = median(on_latency), off_ms = median(off_latency);
    state.counters["ai_fps"] = on;
    state.counters["ai_latency_ms"] = on_ms;
    state.counters["plain_fps"] = off;
    state.counters["plain_latency_ms"] = off_ms;
    state.counters["fps_ratio"] = off > 0 ? on / off : 0;
    state.counters["latency_ratio"] = off_ms > 0 ? on_ms / off_ms : 0;
}

BENCHMARK(BM_AnnotatedRoad)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// Post-processing kernels.

// An NV21 frame of w x h in an MMZ block (stride = w), grey with a texture.
struct mmz_frame {
    ot_video_frame_info info{};
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    mmz_frame(uint32_t w, uint32_t h) {
        const uint32_t size = w * h * 3 / 2;
        if (ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, size) != TD_SUCCESS) return;
        auto* p = static_cast<uint8_t*>(virt);
        for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i < w * h ? 100 + i * 7919 % 31 : 128);
        ot_video_frame& v = info.video_frame;
        v.width = w;
        v.height = h;
        v.field = OT_VIDEO_FIELD_FRAME;
        v.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        v.stride[0] = v.stride[1] = w;
        v.phys_addr[0] = phys;
        v.phys_addr[1] = phys + static_cast<td_u64>(w) * h;
        v.virt_addr[0] = p;
        v.virt_addr[1] = p + static_cast<std::size_t>(w) * h;
    }
    ~mmz_frame() {
        if (virt != nullptr) ss_mpi_sys_mmz_free(phys, virt);
    }
    mmz_frame(const mmz_frame&) = delete;
    mmz_frame& operator=(const mmz_frame&) = delete;
};

// Three detections of a sixth of the frame's width, as the idle state draws
// them.
void draw_detections(cv::Mat& view) {
    const int w = view.cols, h = view.rows;
    const cv::Rect boxes[] = {{w / 10, h / 5, w / 6, h / 4}, {w * 2 / 5, h / 2, w / 6, h / 3}, {w * 7 / 10, h / 10, w / 6, h / 4}};
    for (const cv::Rect& b : boxes) iop_rounded_rectangle(view, b.tl(), b.br(), IOP_DETECTION_COLOR, 2, 8);
}

cv::Mat view_of(const ot_svp_img& img) {
    return cv::Mat(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC3,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(img.virt_addr[0])),
                   static_cast<size_t>(img.stride[0]) * 3);
}

struct post_fixture {
    mmz_frame frame;
    ot_svp_img bgr{};
    bool ok = false;
    post_fixture(uint32_t w, uint32_t h) : frame(w, h) {
        ok = frame.virt != nullptr && ip_create_image(&bgr, OT_SVP_IMG_TYPE_U8C3_PACKAGE, w, h) == 0 &&
             ip_yuv420sp_nv21_to_bgr(&frame.info, &bgr) == 0;
    }
    ~post_fixture() {
        if (bgr.virt_addr[0] != 0) ip_release_image(&bgr);
    }
};

// Before: the boxes drawn, then the whole copy converted back.
[[gnu::noinline]] bool frame_draw_back_whole(post_fixture& f, cv::Mat& view) {
    draw_detections(view);
    return ip_bgr_to_yuv420sp_nv21(&f.bgr, &f.frame.info) == 0;
}

void Kernel_DrawBackWholeFrame(benchmark::State& state) {
    post_fixture f(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    if (!f.ok) return state.SkipWithError("no frame");
    cv::Mat view = view_of(f.bgr);
    for (auto _ : state) {
        if (!frame_draw_back_whole(f, view)) state.SkipWithError("conversion failed");
    }
}

// Now: the boxes drawn under the recorder, then only the rows drawn on.
[[gnu::noinline]] bool frame_draw_back_rows(post_fixture& f, cv::Mat& view, int64_t* rows) {
    iop_draw_recorder drawn(view);
    draw_detections(view);
    for (const cv::Range& band : drawn.rows(2)) {
        *rows += band.size();
        if (ip_bgr_rows_to_yuv420sp_nv21(&f.bgr, &f.frame.info, static_cast<uint32_t>(band.start),
                                         static_cast<uint32_t>(band.size())) != 0) {
            return false;
        }
    }
    return true;
}

void Kernel_DrawBackDrawnRows(benchmark::State& state) {
    post_fixture f(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    if (!f.ok) return state.SkipWithError("no frame");
    cv::Mat view = view_of(f.bgr);
    int64_t rows = 0;
    for (auto _ : state) {
        if (!frame_draw_back_rows(f, view, &rows)) state.SkipWithError("conversion failed");
    }
    state.counters["rows_per_frame"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}

// The BGR copy of the frame (the same before and now).
[[gnu::noinline]] bool frame_bgr_copy(post_fixture& f) { return ip_yuv420sp_nv21_to_bgr(&f.frame.info, &f.bgr) == 0; }

void Kernel_BgrCopyConvert(benchmark::State& state) {
    post_fixture f(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    if (!f.ok) return state.SkipWithError("no frame");
    for (auto _ : state) {
        if (!frame_bgr_copy(f)) state.SkipWithError("conversion failed");
    }
}

// Before the copies' pool: every frame's copy made, written (its fresh
// memory faulted in page by page) and freed.
[[gnu::noinline]] bool frame_fresh_copy(post_fixture& f) {
    ot_svp_img img{};
    const ot_video_frame& v = f.frame.info.video_frame;
    if (ip_create_image(&img, OT_SVP_IMG_TYPE_U8C3_PACKAGE, v.width, v.height) != 0) return false;
    const bool ok = ip_yuv420sp_nv21_to_bgr(&f.frame.info, &img) == 0;
    return ip_release_image(&img) == 0 && ok;
}

void Kernel_BgrCopyFreshImage(benchmark::State& state) {
    post_fixture f(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    if (!f.ok) return state.SkipWithError("no frame");
    for (auto _ : state) {
        if (!frame_fresh_copy(f)) state.SkipWithError("no image");
    }
}

void frame_sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(Kernel_DrawBackWholeFrame)->Apply(frame_sizes);
BENCHMARK(Kernel_DrawBackDrawnRows)->Apply(frame_sizes);
BENCHMARK(Kernel_BgrCopyConvert)->Apply(frame_sizes);
BENCHMARK(Kernel_BgrCopyFreshImage)->Apply(frame_sizes);
