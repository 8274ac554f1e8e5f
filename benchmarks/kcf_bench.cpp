// The image engine's KCF work for one frame at 1280 x 720 with one object
// (the tracker's share of the frame budget): one kcf_proc on the frame's
// luma and the box read-out, with a textured object moving 2 pixels a frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "ai/kcf_process.h"
#include "ss_mpi_ive.h"
#include "ss_mpi_sys.h"
#include "ss_mpi_test.h"

namespace {

constexpr td_u32 kW = 1280;
constexpr td_u32 kH = 720;
// Side of the square textured object painted into the frame, in pixels.
constexpr int kObj = 120;

void BM_KcfFrame(benchmark::State& state) {
    ss_mpi_test::reset();
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    // One block for a 4:2:0 semi-planar frame: 1280 * 720 = 921600 luma bytes, then half as many
    // again for chroma, 1382400 in all.
    ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, kW * kH * 3 / 2);
    auto* luma = static_cast<td_u8*>(virt);
    std::memset(luma, 128, kW * kH * 3 / 2);
    std::mt19937 gen(1);
    std::vector<td_u8> tex(kObj * kObj);
    for (auto& v : tex) v = static_cast<td_u8>(gen());
    auto paint = [&](int x0, int y0) {
        // Only the luma plane is reset to grey each time; the chroma stays at the 128 set once
        // above.
        std::memset(luma, 128, kW * kH);
        for (int y = 0; y < kObj; ++y) std::memcpy(luma + (y0 + y) * kW + x0, &tex[y * kObj], kObj);
    };
    ot_svp_img img{};
    img.type = OT_SVP_IMG_TYPE_YUV420SP;
    img.width = kW;
    img.height = kH;
    img.stride[0] = img.stride[1] = kW;
    img.phys_addr[0] = phys;
    // The chroma plane starts right after the luma plane in the same block.
    img.phys_addr[1] = phys + kW * kH;

    kcf_context_t ctx{};
    if (kp_kcf_init(&ctx) != TD_SUCCESS) {
        state.SkipWithError("kp_kcf_init failed");
        return;
    }
    int x = 200, y = 200;
    paint(x, y);
    kp_bbox_to_kcf_input(x, y, kObj, kObj, &ctx);
    ss_mpi_ive_kcf_get_train_obj(ctx.padding, &ctx.roi_info, 1, &ctx.cos_win_x, &ctx.cos_win_y, &ctx.gauss_peak,
                                 &ctx.obj_list);
    ot_ive_handle handle = 0;
    // The first proc runs before the timed loop, so every timed proc follows a trained object.
    ss_mpi_ive_kcf_proc(&handle, &img, &ctx.obj_list, &ctx.proc_ctrl, TD_TRUE);
    int dx = 2;
    for (auto _ : state) {
        state.PauseTiming();
        // Bounces between x = 100 and x = 1060 (1280 - 100 - 120): at x = 1060 the next step would
        // end at 1182 > 1180, so dx turns to -2.
        if (x + dx < 100 || x + dx + kObj > static_cast<int>(kW) - 100) dx = -dx;
        x += dx;
        paint(x, y);
        state.ResumeTiming();
        ss_mpi_ive_kcf_proc(&handle, &img, &ctx.obj_list, &ctx.proc_ctrl, TD_TRUE);
        ot_ive_kcf_bbox bbox{};
        td_u32 n = 0;
        ss_mpi_ive_kcf_get_obj_bbox(&ctx.obj_list, &bbox, &n, &ctx.bbox_ctrl);
        benchmark::DoNotOptimize(bbox);
        // An empty read-out means the object was lost; the case is marked failed and stops.
        if (n == 0) {
            state.SkipWithError("object lost");
            break;
        }
    }
    kp_kcf_deinit(&ctx);
    ss_mpi_sys_mmz_free(phys, virt);
    ss_mpi_test::reset();
}
BENCHMARK(BM_KcfFrame)->Unit(benchmark::kMillisecond);

}  // namespace
