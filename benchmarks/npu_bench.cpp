// One inference of the colour-key detector at 640 x 640 through the SVP
// runtime stand-in (NV21 input, container, datasets), against OpenCV's dnn
// module running the same ONNX payload directly on the same picture. The
// two take turns (the first of them changing every run), warm (a run of
// each before timing), and the direct run keeps its blob and outputs from
// run to run as the stand-in keeps its buffers; both run on one thread
// (the stand-in sets OpenCV's thread count to 1 when it loads the model).
// The counters give the median times and the stand-in's overhead as a
// ratio of them.
//   build/default/benchmarks/npu_bench
#include <benchmark/benchmark.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "npu_test.h"
#include "platform/mpi/src/color.h"
#include "svp_acl.h"

namespace {

const std::string kModel = std::string(OCULON_SOURCE_DIR) + "/tests/platform/npu/models/colour_key_yolov8_svp.om";
constexpr uint32_t kSize = 640;

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

cv::Mat scene() {
    cv::Mat img(kSize, kSize, CV_8UC3, cv::Scalar(114, 114, 114));
    cv::rectangle(img, cv::Rect(64, 96, 128, 128), cv::Scalar(0, 0, 255), cv::FILLED);
    cv::rectangle(img, cv::Rect(320, 320, 128, 96), cv::Scalar(0, 255, 0), cv::FILLED);
    cv::rectangle(img, cv::Rect(480, 64, 128, 96), cv::Scalar(255, 0, 0), cv::FILLED);
    return img;
}

// The stand-in: model loaded, datasets of runtime memory, NV21 input.
struct stand_in {
    uint32_t id = 0;
    svp_acl_mdl_desc* desc = nullptr;
    svp_acl_mdl_dataset* in = nullptr;
    svp_acl_mdl_dataset* out = nullptr;

    explicit stand_in(const cv::Mat& bgr) {
        npu_test::reset();
        svp_acl_init(nullptr);
        svp_acl_rt_set_device(0);
        const auto bytes = read_bytes(kModel);
        svp_acl_mdl_load_from_mem(bytes.data(), bytes.size(), &id);
        desc = svp_acl_mdl_create_desc();
        svp_acl_mdl_get_desc(desc, id);
        in = svp_acl_mdl_create_dataset();
        out = svp_acl_mdl_create_dataset();
        for (size_t i = 0; i < svp_acl_mdl_get_num_inputs(desc); ++i) add(in, svp_acl_mdl_get_input_size_by_index(desc, i));
        for (size_t i = 0; i < svp_acl_mdl_get_num_outputs(desc); ++i) add(out, svp_acl_mdl_get_output_size_by_index(desc, i));
        auto* y = static_cast<uint8_t*>(svp_acl_get_data_buffer_addr(svp_acl_mdl_get_dataset_buffer(in, 0)));
        ss_mpi_core::bgr_to_nv21(bgr.data, static_cast<uint32_t>(bgr.step[0]), kSize, kSize, y, kSize,
                                 y + kSize * kSize, kSize);
    }
    ~stand_in() { npu_test::reset(); }
    static void add(svp_acl_mdl_dataset* ds, size_t size) {
        void* p = nullptr;
        svp_acl_rt_malloc(&p, size, SVP_ACL_MEM_MALLOC_NORMAL_ONLY);
        std::memset(p, 0, size);
        svp_acl_mdl_add_dataset_buffer(ds, svp_acl_create_data_buffer(p, size, size));
    }
    bool run() { return svp_acl_mdl_execute(id, in, out) == SVP_ACL_SUCCESS; }
};

// OpenCV directly on the container's ONNX payload.
struct direct {
    cv::dnn::Net net;
    cv::Mat bgr;
    cv::Mat blob;
    std::vector<cv::Mat> outs;
    const std::vector<cv::String> names{"box_dist", "cls_score", "cls_idx"};
    explicit direct(const cv::Mat& picture) : bgr(picture) {
        const auto bytes = read_bytes(kModel);
        uint32_t json_len = 0;
        std::memcpy(&json_len, bytes.data() + 12, 4);
        const size_t at = 24 + json_len;
        net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data() + at), bytes.size() - at);
    }
    void run() {
        cv::dnn::blobFromImage(bgr, blob, 1.0 / 255, cv::Size(), cv::Scalar(), true, false, CV_32F);
        net.setInput(blob, "images");
        net.forward(outs, names);
        benchmark::DoNotOptimize(outs.data());
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_NpuStandInVersusOpenCv(benchmark::State& state) {
    const cv::Mat bgr = scene();
    stand_in npu(bgr);
    direct cv_direct(bgr);
    if (!npu.run()) state.SkipWithError("stand-in run failed");
    cv_direct.run();
    using clock = std::chrono::steady_clock;
    std::vector<double> npu_ms, cv_ms;
    bool stand_in_first = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const auto t0 = clock::now();
            if (stand_in_first == (k == 0)) {
                if (!npu.run()) state.SkipWithError("stand-in run failed");
                npu_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
            } else {
                cv_direct.run();
                cv_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
            }
        }
        stand_in_first = !stand_in_first;
    }
    const double npu_median = median(npu_ms), cv_median = median(cv_ms);
    state.counters["stand_in_ms"] = npu_median;
    state.counters["opencv_ms"] = cv_median;
    state.counters["overhead_ratio"] = cv_median > 0 ? npu_median / cv_median : 0;
}
BENCHMARK(BM_NpuStandInVersusOpenCv)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
