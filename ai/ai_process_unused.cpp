// The NPU wrapper's operations no caller uses (see ai_process_unused.h).
#include "ai/ai_process_unused.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "ai/npu_backend.h"
#include "log/log.h"

int32_t ap_npu_get_scale_info(ai_model_info_t* model, const char* output_name, size_t output_index,
                              ap_scale_info_t* info) {
    // Only a loaded model with a readable, non-zero input width is described; the output's shape
    // comes from describe_output.
    if (model == nullptr || info == nullptr || model->npu.loaded.load() == 0) return -1;
    ai_resolution_t res{};
    if (ap_npu_get_input_resolution(model, 0, &res) != 0 || res.width == 0) return -1;
    const size_t index = npu_pick_index(model, output_name, output_index, false,
                                        "ap_npu_get_scale_info parm: by_name(%s) is unvaild!, use by_index(%ld)!");
    npu_tensor_info_t out;
    if (!npu_backend(model).describe_output(model, index, &out) || out.dims.size() < 2) {
        AI_LOGE("get output dims failed!");
        return -1;
    }
    info->input_width = res.width;
    info->input_height = res.height;
    // The last two dimensions are taken as the output's height and width at any rank: dims {1, 3,
    // 80, 80} give height 80 and width 80.
    info->output_height = static_cast<uint32_t>(out.dims[out.dims.size() - 2]);
    info->output_width = static_cast<uint32_t>(out.dims[out.dims.size() - 1]);
    info->height_ratio = static_cast<float>(info->output_height) / static_cast<float>(res.width);
    info->width_ratio = static_cast<float>(info->output_width) / static_cast<float>(res.width);
    return 0;
}

int32_t ap_npu_set_cfg_data(ai_model_info_t* model, const char* const* input_names, const uint32_t (*values)[4],
                            uint32_t count) {
    if (model == nullptr || input_names == nullptr || values == nullptr || model->npu.loaded.load() == 0) return -1;
    const npu_backend_t& be = npu_backend(model);
    for (uint32_t i = 0; i < count; ++i) {
        size_t index = 0;
        // Every entry must be found by input name; a null or unknown name returns -1 for the whole
        // call, and inputs written before it keep their new values.
        const int ret = input_names[i] == nullptr ? -1 : be.index_by_name(model, input_names[i], true, &index);
        if (ret != 0) {
            AI_LOGE("get roi idx failed!");
            return -1;
        }
        const npu_buffer_t buf = be.buffer(model, index, true);
        if (buf.handle == nullptr) {
            AI_LOGE("get roi data_buffer is NULL!");
            return -1;
        }
        void* data = buf.addr;
        const size_t size = buf.size;
        if (data == nullptr) {
            AI_LOGE("get roi data is NULL!");
            return -1;
        }
        // Each value row is four uint32_t, 16 bytes; a smaller buffer is refused, and in a larger
        // one the bytes past the first 16 are left as they were.
        if (size < sizeof values[i]) {
            AI_LOGE("roi buffer size %zu is less than %zu!", size, sizeof values[i]);
            return -1;
        }
        std::memcpy(data, values[i], sizeof values[i]);
    }
    return 0;
}

int32_t ap_ai_npu_dump_output_data(ai_model_info_t* model, const char* dir) {
    if (model == nullptr || dir == nullptr || model->npu.loaded.load() == 0) return -1;
    const uint32_t n = ap_get_output_count(model);
    for (uint32_t i = 0; i < n; ++i) {
        npu_tensor_info_t out;
        const ap_output_buf_t buf = ap_get_output_buf(model, i);
        if (!npu_backend(model).describe_output(model, i, &out) || buf.data == nullptr) {
            AI_LOGE("get data buffer NULL!");
            return -1;
        }
        char name[512];
        int len = std::snprintf(name, sizeof name, "%s/", dir);
        // append writes only while the name still fits. snprintf returns the length it wanted, so
        // len can pass sizeof name, after which every later append is skipped and the length check
        // below fails.
        auto append = [&](const char* fmt, auto... args) {
            if (len >= 0 && static_cast<size_t>(len) < sizeof name)
                len += std::snprintf(name + len, sizeof name - static_cast<size_t>(len), fmt, args...);
        };
        // Example: dir "out" and output 0 with dims {1, 255, 80, 80} give
        // out/Output_0_Dim_1_255_80_80_Size_<bytes>_Type_<type>.bin.
        append("%sOutput_%d_Dim", "", static_cast<int>(i));
        for (int64_t d : out.dims) append("%s_%ld", "", static_cast<long>(d));
        append("%s_Size_%d_Type_%d.bin", "", static_cast<int>(buf.size), out.type);
        if (len < 0 || static_cast<size_t>(len) >= sizeof name) {
            AI_LOGE("dump file name too long!");
            return -1;
        }
        // An existing file of the same name is overwritten; a failed write returns -1 before the
        // later outputs are written.
        std::ofstream file(name, std::ios::binary | std::ios::trunc);
        file.write(static_cast<const char*>(buf.data), static_cast<std::streamsize>(buf.size));
        if (!file) {
            AI_LOGE("write %s failed!", name);
            return -1;
        }
    }
    // Files are flushed to storage once, after every output is written.
    sync();
    return 0;
}

int32_t ap_npu_get_roi_boxs(ai_model_info_t* model, const char* const out_nodes_name[2], float threshold,
                            ai_detect_box_t* boxes, uint32_t max_count, uint32_t* box_count) {
    if (out_nodes_name == nullptr || out_nodes_name[0] == nullptr || out_nodes_name[1] == nullptr) {
        AI_LOGE("out_nodes_name is null!");
        return -1;
    }
    if (model == nullptr || boxes == nullptr || box_count == nullptr || model->npu.loaded.load() == 0) return -1;
    size_t index[2] = {};
    for (int k = 0; k < 2; ++k) {
        const int ret = npu_backend(model).index_by_name(model, out_nodes_name[k], false, &index[k]);
        if (ret != 0) {
            AI_LOGE("get roi index failed!");
            return -1;
        }
    }
    const ap_output_buf_t count_buf = ap_get_output_buf(model, static_cast<uint32_t>(index[0]));
    const ap_output_buf_t box_buf = ap_get_output_buf(model, static_cast<uint32_t>(index[1]));
    // The count output must hold at least one float, which is read as the declared number of rows.
    if (count_buf.data == nullptr || count_buf.size < sizeof(float) || box_buf.data == nullptr) {
        AI_LOGE("get data buffer NULL!");
        return -1;
    }
    const float width = static_cast<float>(model->input_width.load());
    const float height = static_cast<float>(model->input_height.load());
    if (width <= 0 || height <= 0) return -1;
    const float declared = *static_cast<const float*>(count_buf.data);
    // Each row is six floats: x1, y1, x2, y2, score, class, in input pixels.
    const size_t rows = box_buf.size / (6 * sizeof(float));
    // The count comes from the model: never more rows than the buffer holds.
    size_t n = 0;
    // Example: with a 10-row buffer, a declared 12.0 reads 10 rows and 3.9 reads 3; zero, a
    // negative value or NaN reads none.
    if (declared >= static_cast<float>(rows)) {
        n = rows;
    } else if (declared > 0) {
        n = static_cast<size_t>(declared);
    }
    const auto* row = static_cast<const float*>(box_buf.data);
    uint32_t written = 0;
    // A row whose score is not above the threshold, NaN included, uses no slot; at most max_count
    // boxes are written.
    for (size_t i = 0; i < n && written < max_count; ++i, row += 6) {
        if (!(row[4] > threshold)) continue;
        ai_detect_box_t& b = boxes[written++];
        // Coordinates become fractions of the model's input size: x1 = 320 on a 640-wide input
        // gives 0.5.
        b.x1 = row[0] / width;
        b.y1 = row[1] / height;
        b.x2 = row[2] / width;
        b.y2 = row[3] / height;
        b.score = row[4];
        b.cls = row[5];
    }
    *box_count = written;
    return 0;
}
