// The NPU runtime wrapper (see ai_process.h).
#include "ai/ai_process.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/yolo_process.h"
#include "log/log.h"

namespace {

constexpr const char* kAicpuLib = "/app/libs/libdrv_aicpu.so";
constexpr const char* kAicpuEntry = "aclextProcessAicpuTask";
constexpr const char* kBatchInput = "svp_acl_mbatch_shape_data";
constexpr int kAicpuWaitMs = 1000;
constexpr int kLabelLine = 100;

// Pixel formats a model's first input-format stage maps to.
constexpr uint32_t kFmtYvu420sp = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;  // 28
constexpr uint32_t kFmtRgb888 = OT_PIXEL_FORMAT_RGB_888_PLANAR;        // 3
constexpr uint32_t kFmtXrgb = OT_PIXEL_FORMAT_ABGR_8888;              // 18
constexpr uint32_t kFmtNone = OT_PIXEL_FORMAT_NONE;                   // 60

// The AI-CPU task thread and its stop flag (set by the NPU back-end's stop,
// never cleared).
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

bool is_svp(const ai_model_info_t* m) { return m->npu_type == SVP_NPU; }

// ---------------------------------------------------------------------------
// Back-end start.

int32_t acl_start(const char* config_path) {
    aclError ret = aclInit(config_path);
    if (ret != ACL_SUCCESS) {
        AI_LOGE("acl init fail:%d, 0x%X.", ret, static_cast<unsigned>(ret));
    } else {
        AI_LOGI("acl init success.");
        ret = aclrtSetDevice(0);
        bool finalize = true;
        if (ret != ACL_SUCCESS) {
            AI_LOGE("acl open device %d fail.", 0);
        } else {
            AI_LOGI("open device %d success.", 0);
            aclrtRunMode mode = ACL_HOST;
            ret = aclrtGetRunMode(&mode);
            if (ret == ACL_SUCCESS && mode == ACL_DEVICE) {
                AI_LOGI("get run mode success");
                finalize = false;
            } else {
                AI_LOGE("acl get run mode fail.");
                if (aclrtResetDevice(0) != ACL_SUCCESS) AI_LOGE("reset device fail");
                AI_LOGI("end to reset device is %d", 0);
            }
        }
        if (!finalize) {
            {
                std::lock_guard<std::mutex> lock(g_aicpu_mu);
                if (!g_aicpu.thread.joinable()) g_aicpu.thread = std::thread(aicpu_func_async);
            }
            AI_LOGI("ap_svp_npu_acl_init is ok");
            return 0;
        }
        if (aclFinalize() != ACL_SUCCESS) AI_LOGE("finalize acl fail");
        AI_LOGI("end to finalize acl");
    }
    AI_LOGE("svp_npu_acl_init failed: 0x%X", static_cast<unsigned>(-1));
    return -1;
}

int32_t svp_start(const char* config_path) {
    svp_acl_error ret = svp_acl_init(config_path);
    if (ret != SVP_ACL_SUCCESS) {
        AI_LOGE("svp_acl_init error:0x%X", static_cast<unsigned>(ret));
    } else if ((ret = svp_acl_rt_set_device(0)) != SVP_ACL_SUCCESS) {
        (void)svp_acl_finalize();
        AI_LOGE("svp acl open device %d failed:0x%X", 0, static_cast<unsigned>(ret));
    } else {
        svp_acl_rt_run_mode mode = SVP_ACL_HOST;
        ret = svp_acl_rt_get_run_mode(&mode);
        if (ret == SVP_ACL_SUCCESS && mode == SVP_ACL_DEVICE) {
            AI_LOGI("ap_svp_npu_acl_init is ok");
            return 0;
        }
        (void)svp_acl_rt_reset_device(0);
        (void)svp_acl_finalize();
        AI_LOGE("acl get run mode failed: 0x%X", static_cast<unsigned>(ret));
    }
    AI_LOGE("svp_npu_acl_init failed: 0x%X", static_cast<unsigned>(-1));
    return -1;
}

// ---------------------------------------------------------------------------
// Label files.

void read_labels(ai_model_info_t* m) {
    for (auto& mask : m->class_mask) mask.store(0);
    FILE* f = std::fopen(m->label_path, "r");
    if (f == nullptr) {
        AI_LOGW("open label file [%s] error", m->label_path);
        return;
    }
    char names[AI_MAX_LABELS][AI_LABEL_NAME_LEN] = {};
    uint8_t enables[AI_MAX_LABELS] = {};
    int slots = 0;
    int line_no = 0;
    char line[kLabelLine];
    while (slots < AI_MAX_LABELS && std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char name[AI_LABEL_NAME_LEN] = {};
        int enable = 0;
        const int n = std::sscanf(line, "%49s %d", name, &enable);
        if (n < 1) {
            AI_LOGW("get line[%d] is null string, ignore!", line_no);
            ++line_no;
            continue;
        }
        uint8_t on = 0;
        if (n == 2) {
            if (enable == 1) {
                on = 1;
            } else if (enable != 0) {
                AI_LOGW("this name[%s] enable val is [%d] ,is invalid, use disable", name, enable);
            }
        }
        std::memcpy(names[slots], name, sizeof name);
        enables[slots] = on;
        ++slots;
        ++line_no;
    }
    std::fclose(f);

    m->label_count.store(static_cast<uint32_t>(slots));
    elog_raw_output(0, "------- %d Labels -------\r\n", slots);
    for (int i = 0; i < slots; ++i) {
        std::memcpy(m->label_names[i], names[i], AI_LABEL_NAME_LEN);
        m->class_mask[i].store(enables[i]);
        elog_raw_output(0, "[%2d]: %d %s\r\n", i, enables[i], names[i]);
    }
    elog_raw_output(0, "---------- END ----------\r\n");
}

// ---------------------------------------------------------------------------
// The SVP back-end.

svp_acl_error svp_malloc(const ai_model_info_t* m, void** mem, size_t size) {
    return m->npu.svp.cached != 0 ? svp_acl_rt_malloc_cached(mem, size, SVP_ACL_MEM_MALLOC_NORMAL_ONLY)
                                  : svp_acl_rt_malloc(mem, size, SVP_ACL_MEM_MALLOC_NORMAL_ONLY);
}

// Frees every buffer's memory and the buffers, then the dataset; null-safe.
void svp_destroy_dataset(svp_acl_mdl_dataset*& ds) {
    if (ds == nullptr) return;
    const size_t n = svp_acl_mdl_get_dataset_num_buffers(ds);
    for (size_t i = 0; i < n; ++i) {
        svp_acl_data_buffer* buf = svp_acl_mdl_get_dataset_buffer(ds, i);
        if (buf == nullptr) continue;
        void* addr = svp_acl_get_data_buffer_addr(buf);
        if (addr != nullptr) (void)svp_acl_rt_free(addr);
        (void)svp_acl_destroy_data_buffer(buf);
    }
    (void)svp_acl_mdl_destroy_dataset(ds);
    ds = nullptr;
}

// ap_svp_npu_acl_deinit_task: the task and work buffers (inside the input
// dataset once added), the input and output datasets, the batch fields.
void svp_deinit_task(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    svp_destroy_dataset(s.input_dataset);
    svp_destroy_dataset(s.output_dataset);
    s.task_buf = {};
    s.work_buf = {};
    s.batch_num = 0;
    s.total_batch = 0;
}

// One zero-filled buffer for input or output `index`.
svp_acl_data_buffer* svp_create_buffer(ai_model_info_t* m, size_t index, bool input, ai_svp_npu_buf_t* info) {
    auto& s = m->npu.svp;
    const char* what = input ? "input" : "output";
    const auto i = static_cast<unsigned>(index);
    const size_t stride = input ? svp_acl_mdl_get_input_default_stride(s.desc, index)
                                : svp_acl_mdl_get_output_default_stride(s.desc, index);
    if (stride == 0) {
        AI_LOGE("get %u-th %s stride failed!", i, what);
        return nullptr;
    }
    const size_t size = (input ? svp_acl_mdl_get_input_size_by_index(s.desc, index)
                               : svp_acl_mdl_get_output_size_by_index(s.desc, index)) *
                        s.batch_num;
    if (size == 0 || size > UINT32_MAX) {
        AI_LOGE("buffer_size(%zu) can't be 0 and should be less than %u!", size, UINT32_MAX);
        return nullptr;
    }
    void* mem = nullptr;
    svp_acl_error ret = svp_malloc(m, &mem, size);
    if (ret != SVP_ACL_SUCCESS) {
        AI_LOGE("can't malloc buffer, size is %u, error code is %d!", static_cast<unsigned>(size), ret);
        AI_LOGE("%u-th %s malloc mem failed!", i, what);
        return nullptr;
    }
    std::memset(mem, 0, size);
    if (s.cached != 0) (void)svp_acl_rt_mem_flush(mem, size);
    svp_acl_data_buffer* buf = svp_acl_create_data_buffer(mem, size, stride);
    if (buf == nullptr) {
        AI_LOGE("can't create %u-th %s data buffer!", i, what);
        (void)svp_acl_rt_free(mem);
        return nullptr;
    }
    if (info != nullptr) *info = {mem, size, stride};
    return buf;
}

// A buffer made and appended to a dataset; on failure nothing is left.
bool svp_add_buffer(ai_model_info_t* m, svp_acl_mdl_dataset* ds, size_t index, bool input) {
    const char* what = input ? "input" : "output";
    const auto i = static_cast<unsigned>(index);
    ai_svp_npu_buf_t info;
    svp_acl_data_buffer* buf = svp_create_buffer(m, index, input, &info);
    if (buf != nullptr && svp_acl_mdl_add_dataset_buffer(ds, buf) != SVP_ACL_SUCCESS) {
        AI_LOGE("add %u-th %s data buffer failed!", i, what);
        (void)svp_acl_destroy_data_buffer(buf);
        (void)svp_acl_rt_free(info.addr);
        buf = nullptr;
    }
    if (buf == nullptr) {
        AI_LOGE("create %u-th %s data buffer failed!", i, what);
        if (!input) AI_LOGE("execute create output fail.");
        return false;
    }
    return true;
}

void svp_print_tensor(const ai_model_info_t* m, size_t index, bool input) {
    const auto& s = m->npu.svp;
    svp_acl_mdl_io_dims dims{};
    if (input) {
        (void)svp_acl_mdl_get_input_dims(s.desc, index, &dims);
    } else {
        (void)svp_acl_mdl_get_output_dims(s.desc, index, &dims);
    }
    const char* name = input ? svp_acl_mdl_get_input_name_by_index(s.desc, index)
                             : svp_acl_mdl_get_output_name_by_index(s.desc, index);
    elog_raw_output(0, input ? "Input[%d] Name[%s] Dim[ " : "Output[%d] Name[%s] Dim[ ", static_cast<int>(index),
                    name != nullptr ? name : "");
    for (size_t d = 0; d < dims.dim_count && d < SVP_ACL_MAX_DIM_CNT; ++d)
        elog_raw_output(0, "%ld ", static_cast<long>(dims.dims[d]));
    if (input) {
        elog_raw_output(0, "] Size[%d] Stride[%ld] Type[%d]\r\n",
                        static_cast<int>(svp_acl_mdl_get_input_size_by_index(s.desc, index)),
                        static_cast<long>(svp_acl_mdl_get_input_default_stride(s.desc, index)),
                        static_cast<int>(svp_acl_mdl_get_input_data_type(s.desc, index)));
    } else {
        elog_raw_output(0, "] Size[%d] Stride[%ld] Type[%d]\r\n",
                        static_cast<int>(svp_acl_mdl_get_output_size_by_index(s.desc, index)),
                        static_cast<long>(svp_acl_mdl_get_output_default_stride(s.desc, index)),
                        static_cast<int>(svp_acl_mdl_get_output_data_type(s.desc, index)));
    }
}

// ap_svp_npu_acl_dataset_init: the regular inputs and every output, with
// the IO table.
bool svp_dataset_init(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    const size_t regular = s.input_num - 2;
    elog_raw_output(0,
                    "\r\n****************************** SVP_NPU Model[%.2d] IO Info "
                    "******************************\r\n",
                    static_cast<int>(m->model_id));
    elog_raw_output(0, "Input Num: %ld\r\n", static_cast<long>(regular));
    s.input_dataset = svp_acl_mdl_create_dataset();
    if (s.input_dataset == nullptr) {
        AI_LOGE("create input dataset failed!");
        return false;
    }
    for (size_t i = 0; i < regular; ++i) {
        svp_print_tensor(m, i, true);
        if (!svp_add_buffer(m, s.input_dataset, i, true)) return false;
    }
    elog_raw_output(0, "\r\nOutput Num: %ld\r\n", static_cast<long>(s.output_num));
    s.output_dataset = svp_acl_mdl_create_dataset();
    if (s.output_dataset == nullptr) {
        AI_LOGE("create output dataset failed!");
        return false;
    }
    for (size_t i = 0; i < s.output_num; ++i) {
        svp_print_tensor(m, i, false);
        if (!svp_add_buffer(m, s.output_dataset, i, false)) return false;
    }
    elog_raw_output(0, "***************************************** End *****************************************\r\n\r\n");
    return true;
}

// The task (input count - 2) or work (input count - 1) buffer.
bool svp_create_aux_buf(ai_model_info_t* m, bool task) {
    auto& s = m->npu.svp;
    const size_t index = s.input_num - (task ? 2 : 1);
    const size_t have = svp_acl_mdl_get_dataset_num_buffers(s.input_dataset);
    if (have != index) {
        AI_LOGE(task ? "num of data buffer(%lu) should be %lu when create task buf!"
                     : "num of data buffer(%lu) should be %lu when create work buf!",
                static_cast<unsigned long>(have), static_cast<unsigned long>(index));
        if (task) return false;
    }
    ai_svp_npu_buf_t& info = task ? s.task_buf : s.work_buf;
    svp_acl_data_buffer* buf = svp_create_buffer(m, index, true, &info);
    if (buf == nullptr) {
        AI_LOGE(task ? "create task buf failed!" : "create work buf failed!");
        return false;
    }
    if (svp_acl_mdl_add_dataset_buffer(s.input_dataset, buf) != SVP_ACL_SUCCESS) {
        AI_LOGE(task ? "add task buf failed!" : "add work buf failed!");
        (void)svp_acl_destroy_data_buffer(buf);
        (void)svp_acl_rt_free(info.addr);
        info = {};
        return false;
    }
    return true;
}

// ap_svp_npu_unload_model.
int32_t svp_unload_model(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    if (m->npu.loaded.load() != 1) {
        AI_LOGW("%u-th node has not loaded a model!", static_cast<unsigned>(m->model_id));
        return -1;
    }
    const svp_acl_error ret = svp_acl_mdl_unload(s.model_id);
    if (ret != SVP_ACL_SUCCESS)
        AI_LOGE("unload model failed, model_id is %u, error code is %d!", s.model_id, ret);
    if (s.desc != nullptr) {
        (void)svp_acl_mdl_destroy_desc(s.desc);
        s.desc = nullptr;
    }
    if (s.model_mem != nullptr) {
        (void)svp_acl_rt_free(s.model_mem);
        s.model_mem = nullptr;
    }
    m->npu.loaded.store(0);
    s.model_size = 0;
    AI_LOGI("unload model ok, model_id is %u!", s.model_id);
    return ret;
}

// Reads the whole model file into runtime memory.
bool svp_read_model_file(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    FILE* f = std::fopen(m->model_path, "rb");
    if (f == nullptr) {
        AI_LOGE("open model file failed, model file is %s!", m->model_path);
        return false;
    }
    bool ok = false;
    long size = 0;
    if (std::fseek(f, 0, SEEK_END) != 0) {
        AI_LOGE("fseek is error! ");
    } else if ((size = std::ftell(f)) <= 0) {
        AI_LOGE("ftell failed! ");
    } else if (std::fseek(f, 0, SEEK_SET) != 0) {
        AI_LOGE("fseek is error! ");
    } else {
        void* mem = nullptr;
        const svp_acl_error ret = svp_acl_rt_malloc(&mem, static_cast<size_t>(size), SVP_ACL_MEM_MALLOC_NORMAL_ONLY);
        if (ret != SVP_ACL_SUCCESS) {
            AI_LOGE("malloc is error:0x%X ", static_cast<unsigned>(ret));
        } else if (std::fread(mem, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
            (void)svp_acl_rt_free(mem);
        } else {
            s.model_mem = mem;
            s.model_size = static_cast<uint64_t>(size);
            ok = true;
        }
    }
    std::fclose(f);
    if (!ok) AI_LOGE("query model failed, model file is %s!", m->model_path);
    return ok;
}

uint32_t svp_pixel_format(const ai_model_info_t* m) {
    svp_acl_mdl_aipp_info info{};
    const svp_acl_error ret = svp_acl_mdl_get_first_aipp_info(m->npu.svp.model_id, 0, &info);
    if (ret != SVP_ACL_SUCCESS) {
        if (ret != SVP_ACL_ERROR_NO_AIPP_INFO)
            AI_LOGE("svp npu get first aipp info failed, model id is %u, error code is %d!", m->npu.svp.model_id,
                    ret);
        return kFmtNone;
    }
    switch (info.input_format) {
    case SVP_ACL_AIPP_XRGB8888_U8:
        return kFmtXrgb;
    case SVP_ACL_AIPP_YVU420SP_U8:
        return kFmtYvu420sp;
    default:
        AI_LOGE("svp npu aipp input format(%d) is not supported!", info.input_format);
        return kFmtNone;
    }
}

int32_t svp_load_record(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    if (m->npu.loaded.load() == 1) {
        AI_LOGW("%u-th node has already loaded a model!", static_cast<unsigned>(m->model_id));
        return -2;
    }
    bool in_runtime = false;
    bool ok = svp_read_model_file(m);
    if (ok) {
        const svp_acl_error ret = svp_acl_mdl_load_from_mem(s.model_mem, s.model_size, &s.model_id);
        if (ret != SVP_ACL_SUCCESS) {
            AI_LOGE("svp_acl_mdl_load_from_mem is error: 0x%X", static_cast<unsigned>(ret));
            ok = false;
        } else {
            in_runtime = true;
        }
    }
    if (ok) {
        s.desc = svp_acl_mdl_create_desc();
        if (s.desc == nullptr) {
            AI_LOGE("create model description failed");
            ok = false;
        } else if (const svp_acl_error ret = svp_acl_mdl_get_desc(s.desc, s.model_id); ret != SVP_ACL_SUCCESS) {
            AI_LOGE("get model description failed, error code is %d!", ret);
            ok = false;
        }
    }
    if (ok) {
        s.input_num = svp_acl_mdl_get_num_inputs(s.desc);
        s.output_num = svp_acl_mdl_get_num_outputs(s.desc);
        size_t batch_index = 0;
        svp_acl_error ret = SVP_ACL_SUCCESS;
        if (s.input_num < 3) {
            AI_LOGE("get input num failed:%zu", static_cast<size_t>(s.input_num));
            ok = false;
        } else if (s.output_num == 0) {
            AI_LOGE("get output num failed:%zu", static_cast<size_t>(s.output_num));
            ok = false;
        } else if ((ret = svp_acl_mdl_get_input_index_by_name(s.desc, kBatchInput, &batch_index)) !=
                   SVP_ACL_SUCCESS) {
            AI_LOGE("get dynamic batch idx failed, model id is %u, error code is %d!", s.model_id, ret);
            ok = false;
        } else if (s.input_num - 2 > AI_MODEL_INPUTS) {
            // Only AI_MODEL_INPUTS input addresses can be saved and restored.
            AI_LOGE("model has %zu inputs, at most %d are supported!", static_cast<size_t>(s.input_num - 2),
                    AI_MODEL_INPUTS);
            ok = false;
        }
    }
    if (!ok) {
        if (in_runtime) (void)svp_acl_mdl_unload(s.model_id);
        if (s.desc != nullptr) {
            (void)svp_acl_mdl_destroy_desc(s.desc);
            s.desc = nullptr;
        }
        if (s.model_mem != nullptr) {
            (void)svp_acl_rt_free(s.model_mem);
            s.model_mem = nullptr;
        }
        s.model_size = 0;
        s.input_num = 0;
        s.output_num = 0;
        AI_LOGE("ap_svp_npu_load_model file:[%s] is error:0x%X", m->model_path, static_cast<unsigned>(-1));
        return -1;
    }

    m->npu.loaded.store(1);
    AI_LOGI("ap_svp_npu_load_model file:[%s] is ok ", m->model_path);
    s.batch_num = 1;
    s.total_batch = 1;
    s.cached = 0;

    bool ready = svp_dataset_init(m);
    if (ready && !svp_create_aux_buf(m, true)) {
        AI_LOGE("create task buf failed.");
        ready = false;
    }
    if (ready && !svp_create_aux_buf(m, false)) {
        AI_LOGE("create work buf failed.");
        ready = false;
    }
    if (!ready) {
        svp_deinit_task(m);
        AI_LOGE("ap_svp_npu_acl_init_task is eror:0x%X", static_cast<unsigned>(-1));
        (void)svp_unload_model(m);
        return -1;
    }

    for (size_t i = 0; i < AI_MODEL_INPUTS; ++i) {
        m->saved_input_addr[i] =
            i < s.input_num - 2 ? svp_acl_get_data_buffer_addr(svp_acl_mdl_get_dataset_buffer(s.input_dataset, i))
                                : nullptr;
    }
    m->pixel_format.store(svp_pixel_format(m));
    read_labels(m);
    ai_resolution_t res{};
    if (ap_npu_get_input_resolution(m, 0, &res) == 0) {
        m->input_width.store(res.width);
        m->input_height.store(res.height);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The ACL back-end.

void acl_destroy_dataset(aclmdlDataset*& ds) {
    if (ds == nullptr) return;
    const size_t n = aclmdlGetDatasetNumBuffers(ds);
    for (size_t i = 0; i < n; ++i) {
        aclDataBuffer* buf = aclmdlGetDatasetBuffer(ds, i);
        if (buf == nullptr) continue;
        void* addr = aclGetDataBufferAddr(buf);
        if (addr != nullptr) (void)aclrtFree(addr);
        (void)aclDestroyDataBuffer(buf);
    }
    (void)aclmdlDestroyDataset(ds);
    ds = nullptr;
}

// ap_npu_unload_model: the model, its description and memory.
void acl_unload_model(ai_model_info_t* m) {
    auto& a = m->npu.acl;
    if (m->npu.loaded.load() == 0) {
        AI_LOGE("no model had been loaded.");
        return;
    }
    if (aclmdlUnload(a.model_id) != ACL_SUCCESS) AI_LOGE("unload model failed, modelId is %u", a.model_id);
    if (a.desc != nullptr) {
        (void)aclmdlDestroyDesc(a.desc);
        a.desc = nullptr;
    }
    if (a.work_mem != nullptr) {
        (void)aclrtFree(a.work_mem);
        a.work_mem = nullptr;
    }
    if (a.weight_mem != nullptr) {
        (void)aclrtFree(a.weight_mem);
        a.weight_mem = nullptr;
    }
    a.work_size = 0;
    a.weight_size = 0;
    m->npu.loaded.store(0);
    AI_LOGI("unload model(%s) SUCCESS, modelId is %u", m->model_path, a.model_id);
}

// One dataset with a zero-filled buffer per input or output, printing the
// IO table's lines.
bool acl_create_dataset(ai_model_info_t* m, bool input) {
    auto& a = m->npu.acl;
    aclmdlDataset*& ds = input ? a.input_dataset : a.output_dataset;
    if (a.desc == nullptr) {
        AI_LOGE("no model description, create output failed");
        return false;
    }
    ds = aclmdlCreateDataset();
    if (ds == nullptr) {
        AI_LOGE("can't create dataset, create output failed");
        return false;
    }
    const size_t n = input ? aclmdlGetNumInputs(a.desc) : aclmdlGetNumOutputs(a.desc);
    elog_raw_output(0, input ? "Input Num: %d\r\n" : "\r\nOutput Num: %d\r\n", static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
        const size_t size = input ? aclmdlGetInputSizeByIndex(a.desc, i) : aclmdlGetOutputSizeByIndex(a.desc, i);
        const aclDataType type = input ? aclmdlGetInputDataType(a.desc, i) : aclmdlGetOutputDataType(a.desc, i);
        aclmdlIODims dims{};
        if (input) {
            (void)aclmdlGetInputDims(a.desc, i, &dims);
        } else {
            (void)aclmdlGetOutputDims(a.desc, i, &dims);
        }
        const char* name = input ? aclmdlGetInputNameByIndex(a.desc, i) : aclmdlGetOutputNameByIndex(a.desc, i);
        elog_raw_output(0, input ? "Input[%d] Name[%s] Dim:[ " : "Output[%d] Name[%s] Dim:[ ", static_cast<int>(i),
                        name != nullptr ? name : "");
        for (size_t d = 0; d < dims.dimCount && d < ACL_MAX_DIM_CNT; ++d)
            elog_raw_output(0, "%ld ", static_cast<long>(dims.dims[d]));
        elog_raw_output(0, "] Size[%d] Type[%d]\r\n", static_cast<int>(size), static_cast<int>(type));

        void* mem = nullptr;
        if (size == 0 || aclrtMalloc(&mem, size, ACL_MEM_MALLOC_NORMAL_ONLY) != ACL_SUCCESS) {
            AI_LOGE("can't malloc buffer, size is %u, create output failed", static_cast<unsigned>(size));
            return false;
        }
        std::memset(mem, 0, size);
        aclDataBuffer* buf = aclCreateDataBuffer(mem, size);
        if (buf == nullptr) {
            AI_LOGE("can't create data buffer, create output failed");
            (void)aclrtFree(mem);
            return false;
        }
        if (aclmdlAddDatasetBuffer(ds, buf) != ACL_SUCCESS) {
            AI_LOGE("can't add data buffer, create output failed");
            (void)aclDestroyDataBuffer(buf);
            (void)aclrtFree(mem);
            return false;
        }
    }
    return true;
}

uint32_t acl_pixel_format(const ai_model_info_t* m) {
    aclmdlAippInfo info{};
    const aclError ret = aclmdlGetFirstAippInfo(m->npu.acl.model_id, 0, &info);
    if (ret != ACL_SUCCESS) {
        if (ret != ACL_ERROR_NO_AIPP_INFO)
            AI_LOGE("npu get first aipp info failed, model id is %u, error code is %d!", m->npu.acl.model_id, ret);
        return kFmtNone;
    }
    switch (info.inputFormat) {
    case ACL_AIPP_YUV420SP_U8:
        return kFmtYvu420sp;
    case ACL_AIPP_RGB888_U8:
        return kFmtRgb888;
    case ACL_AIPP_XRGB8888_U8:
        return kFmtXrgb;
    default:
        AI_LOGE("npu aipp input format(%d) is not supported!", info.inputFormat);
        return kFmtNone;
    }
}

// ap_npu_load_model: steps up to the description; 0, -1 or -2.
int32_t acl_load_model(ai_model_info_t* m) {
    auto& a = m->npu.acl;
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(m->model_path, ec);
    if (ec || !std::filesystem::is_regular_file(resolved, ec)) {
        AI_LOGE("invalid file!.");
        return -1;
    }
    if (m->npu.loaded.load() != 0) {
        AI_LOGW("has already loaded a model");
        return -2;
    }
    size_t work = 0;
    size_t weight = 0;
    bool ok = false;
    if (aclmdlQuerySize(m->model_path, &work, &weight) != ACL_SUCCESS) {
        AI_LOGE("query model failed, model file is %s", m->model_path);
    } else if (aclrtMalloc(&a.work_mem, work, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS) {
        a.work_mem = nullptr;
        AI_LOGE("malloc buffer for mem failed, require size is %lu", static_cast<unsigned long>(work));
    } else if (aclrtMalloc(&a.weight_mem, weight, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS) {
        a.weight_mem = nullptr;
        AI_LOGE("malloc buffer for weight fail, require size is %lu", static_cast<unsigned long>(weight));
    } else if (aclmdlLoadFromFileWithMem(m->model_path, &a.model_id, a.work_mem, work, a.weight_mem, weight) !=
               ACL_SUCCESS) {
        AI_LOGE("load model from file failed, model file is %s", m->model_path);
    } else {
        ok = true;
    }
    if (!ok) {
        AI_LOGE("execute load model fail, model_index is:%d.", static_cast<int>(m->model_id));
        if (a.work_mem != nullptr) (void)aclrtFree(a.work_mem);
        if (a.weight_mem != nullptr) (void)aclrtFree(a.weight_mem);
        a.work_mem = nullptr;
        a.weight_mem = nullptr;
        return -1;
    }
    a.work_size = work;
    a.weight_size = weight;
    AI_LOGI("load mem_size:%lu weight_size:%lu id:%d", static_cast<unsigned long>(work),
            static_cast<unsigned long>(weight), static_cast<int>(a.model_id));
    m->npu.loaded.store(1);
    AI_LOGI("load model %s success", m->model_path);

    a.desc = aclmdlCreateDesc();
    bool desc_ok = false;
    if (a.desc == nullptr) {
        AI_LOGE("create model description failed");
    } else if (aclmdlGetDesc(a.desc, a.model_id) != ACL_SUCCESS) {
        AI_LOGE("get model description failed");
    } else if (aclmdlGetNumInputs(a.desc) > static_cast<size_t>(AI_MODEL_INPUTS)) {
        // Only AI_MODEL_INPUTS input addresses can be saved and restored.
        AI_LOGE("model has %zu inputs, at most %d are supported!", aclmdlGetNumInputs(a.desc), AI_MODEL_INPUTS);
    } else {
        desc_ok = true;
    }
    if (!desc_ok) {
        AI_LOGE("execute create desc fail.");
        if (a.desc != nullptr) {
            (void)aclmdlDestroyDesc(a.desc);
            a.desc = nullptr;
            AI_LOGI("destroy model description success");
        }
        acl_unload_model(m);
        return -1;
    }
    return 0;
}

int32_t acl_load_record(ai_model_info_t* m) {
    auto& a = m->npu.acl;
    const int32_t status = acl_load_model(m);
    if (status == -2) return -2;
    if (status != 0) {
        AI_LOGE("ap_npu_load_model file:[%s] is error:0x%X", m->model_path, static_cast<unsigned>(status));
        return status;
    }
    AI_LOGI("ap_npu_load_model file:[%s] is ok ", m->model_path);

    elog_raw_output(0,
                    "\r\n********************************* NPU Model[%.2d] IO Info "
                    "*********************************\r\n",
                    static_cast<int>(m->model_id));
    bool ok = acl_create_dataset(m, true);
    if (ok && !acl_create_dataset(m, false)) {
        acl_destroy_dataset(a.input_dataset);
        AI_LOGE("execute create output fail.");
        ok = false;
    }
    if (!ok) {
        AI_LOGE("ap_npu_dataset_prepare_init is error");
        acl_destroy_dataset(a.input_dataset);
        acl_destroy_dataset(a.output_dataset);
        acl_unload_model(m);
        return -1;
    }
    elog_raw_output(0, "****************************************** End ******************************************\r\n");

    const size_t inputs = aclmdlGetDatasetNumBuffers(a.input_dataset);
    for (size_t i = 0; i < AI_MODEL_INPUTS; ++i) {
        m->saved_input_addr[i] =
            i < inputs ? aclGetDataBufferAddr(aclmdlGetDatasetBuffer(a.input_dataset, i)) : nullptr;
    }
    m->pixel_format.store(acl_pixel_format(m));
    ai_resolution_t res{};
    if (ap_npu_get_input_resolution(m, 0, &res) == 0) {
        m->input_width.store(res.width);
        m->input_height.store(res.height);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Unloading a record.

// Points every regular input back at the model's own buffer, so that the
// runtime frees only its own memory.
void restore_inputs(ai_model_info_t* m, size_t regular) {
    for (size_t i = 0; i < regular && i < static_cast<size_t>(AI_MODEL_INPUTS); ++i) {
        if (m->saved_input_addr[i] != nullptr) (void)ap_updata_input_data(m, nullptr, i, m->saved_input_addr[i]);
    }
}

int32_t svp_deinit_record(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    if (m->npu.loaded.load() == 1 && s.input_dataset != nullptr) restore_inputs(m, s.input_num - 2);
    const int32_t ret = svp_unload_model(m);
    if (ret != 0) {
        AI_LOGE("ap_svp_npu_unload_model file:[%s] is error:0x%X", m->model_path, static_cast<unsigned>(ret));
    } else {
        AI_LOGI("ap_svp_npu_unload_model file:[%s] is ok ", m->model_path);
    }
    svp_deinit_task(m);
    s.input_num = 0;
    s.output_num = 0;
    std::fill(std::begin(m->saved_input_addr), std::end(m->saved_input_addr), nullptr);
    return ret;
}

void acl_deinit_record(ai_model_info_t* m) {
    auto& a = m->npu.acl;
    if (m->npu.loaded.load() != 0 && a.input_dataset != nullptr)
        restore_inputs(m, aclmdlGetDatasetNumBuffers(a.input_dataset));
    acl_unload_model(m);
    acl_destroy_dataset(a.input_dataset);
    acl_destroy_dataset(a.output_dataset);
    std::fill(std::begin(m->saved_input_addr), std::end(m->saved_input_addr), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t ap_npu_init(npu_type_t npu_type, const char* acl_config_path) {
    return npu_type == NPU ? acl_start(acl_config_path) : svp_start(acl_config_path);
}

void ap_npu_deinit(npu_type_t npu_type, ai_model_info_t* models, uint32_t count) {
    for (uint32_t i = 0; models != nullptr && i < count; ++i) {
        ai_model_info_t* m = &models[i];
        if (m->npu_type != npu_type || m->npu.loaded.load() == 0) continue;
        if (npu_type == NPU) {
            acl_deinit_record(m);
        } else {
            (void)svp_deinit_record(m);
        }
    }
    if (npu_type == NPU) {
        g_aicpu_stop.store(1);
        {
            std::lock_guard<std::mutex> lock(g_aicpu_mu);
            if (g_aicpu.thread.joinable()) g_aicpu.thread.join();
        }
        if (aclrtResetDevice(0) != ACL_SUCCESS) AI_LOGE("reset device fail");
        AI_LOGI("end to reset device is %d", 0);
        if (aclFinalize() != ACL_SUCCESS) AI_LOGE("finalize acl fail");
        AI_LOGI("end to finalize acl");
    } else {
        if (svp_acl_rt_reset_device(0) != SVP_ACL_SUCCESS) AI_LOGE("reset device fail");
        if (svp_acl_finalize() != SVP_ACL_SUCCESS) AI_LOGE("finalize acl fail");
    }
}

int32_t ap_init_models(ai_model_info_t* models, uint32_t count) {
    if (models == nullptr) {
        AI_LOGE("input model ptr is NULL!");
        return -1;
    }
    int32_t result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ai_model_info_t* m = &models[i];
        if (m->is_use.load() == TD_FALSE) continue;
        const int32_t status = is_svp(m) ? svp_load_record(m) : acl_load_record(m);
        result = status == -2 ? 0 : status;
    }
    return result;
}

int32_t ap_deinit_models(ai_model_info_t* models, uint32_t count) {
    if (models == nullptr) {
        AI_LOGE("input model ptr is NULL!");
        return -1;
    }
    int32_t result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ai_model_info_t* m = &models[i];
        if (m->is_use.load() == TD_FALSE) continue;
        if (is_svp(m)) {
            result = svp_deinit_record(m);
        } else {
            acl_deinit_record(m);
        }
    }
    return result;
}

int32_t ap_npu_set_device(ai_model_info_t* model, int32_t device_id) {
    if (model == nullptr) return -1;
    return is_svp(model) ? svp_acl_rt_set_device(device_id) : aclrtSetDevice(device_id);
}

int32_t ap_npu_reset_device(ai_model_info_t* model, int32_t device_id) {
    if (model == nullptr) return -1;
    return is_svp(model) ? svp_acl_rt_reset_device(device_id) : aclrtResetDevice(device_id);
}

int32_t ap_is_set_npu_device(ai_model_info_t* model) {
    if (model == nullptr) return 0;
    int32_t device = -1;
    const int ret = is_svp(model) ? svp_acl_rt_get_device(&device) : aclrtGetDevice(&device);
    return ret == 0 && device == 0 ? 1 : 0;
}

namespace {

// The input or output index by name (a warning and `index` when the name is
// unknown), or `index` without a name.
size_t pick_index(ai_model_info_t* m, const char* name, size_t index, bool input, const char* warning) {
    if (name == nullptr) return index;
    size_t found = 0;
    int ret;
    if (is_svp(m)) {
        ret = input ? svp_acl_mdl_get_input_index_by_name(m->npu.svp.desc, name, &found)
                    : svp_acl_mdl_get_output_index_by_name(m->npu.svp.desc, name, &found);
    } else {
        ret = input ? aclmdlGetInputIndexByName(m->npu.acl.desc, name, &found)
                    : aclmdlGetOutputIndexByName(m->npu.acl.desc, name, &found);
    }
    if (ret != 0) {
        AI_LOGW(warning, name, static_cast<long>(index));
        return index;
    }
    return found;
}

void* buffer_addr(ai_model_info_t* m, size_t index, bool input) {
    if (is_svp(m)) {
        auto* ds = input ? m->npu.svp.input_dataset : m->npu.svp.output_dataset;
        svp_acl_data_buffer* buf = ds == nullptr ? nullptr : svp_acl_mdl_get_dataset_buffer(ds, index);
        return buf == nullptr ? nullptr : svp_acl_get_data_buffer_addr(buf);
    }
    auto* ds = input ? m->npu.acl.input_dataset : m->npu.acl.output_dataset;
    aclDataBuffer* buf = ds == nullptr ? nullptr : aclmdlGetDatasetBuffer(ds, index);
    return buf == nullptr ? nullptr : aclGetDataBufferAddr(buf);
}

}  // namespace

int32_t ap_updata_input_data(ai_model_info_t* model, const char* name, size_t index, void* addr) {
    if (model == nullptr) return -1;
    index = pick_index(model, name, index, true, "ap_updata_input_data parm: by_name(%s) is unvaild!, use by_index(%ld)!");
    if (is_svp(model)) {
        auto* ds = model->npu.svp.input_dataset;
        svp_acl_data_buffer* buf = ds == nullptr ? nullptr : svp_acl_mdl_get_dataset_buffer(ds, index);
        if (buf == nullptr) {
            AI_LOGE("get data buffer NULL!");
            return -1;
        }
        const size_t size = svp_acl_get_data_buffer_size(buf);
        if (size == 0) {
            AI_LOGE("get input data size is 0!");
            return -1;
        }
        return svp_acl_update_data_buffer(buf, addr, size, svp_acl_get_data_buffer_stride(buf));
    }
    auto* ds = model->npu.acl.input_dataset;
    aclDataBuffer* buf = ds == nullptr ? nullptr : aclmdlGetDatasetBuffer(ds, index);
    if (buf == nullptr) {
        AI_LOGE("get data buffer NULL!");
        return -1;
    }
    const size_t size = aclGetDataBufferSizeV2(buf);
    if (size == 0) {
        AI_LOGE("get input data size is 0!");
        return -1;
    }
    return aclUpdateDataBuffer(buf, addr, size);
}

void* ap_get_input_data_addr(ai_model_info_t* model, const char* name, size_t index) {
    if (model == nullptr) return nullptr;
    index = pick_index(model, name, index, true,
                       is_svp(model) ? "ap_get_input_data_addr parm: by_name(%s) is unvaild!, use by_index(%ld)!"
                                     : "aclmdlGetInputIndexByName parm: by_name(%s) is unvaild!, use by_index(%ld)!");
    void* addr = buffer_addr(model, index, true);
    if (addr == nullptr) AI_LOGE("get data buffer NULL!");
    return addr;
}

void* ap_get_output_data_addr(ai_model_info_t* model, const char* name, size_t index) {
    if (model == nullptr) return nullptr;
    index = pick_index(model, name, index, false,
                       "ap_get_output_data_addr parm: by_name(%s) is unvaild!, use by_index(%ld)!");
    void* addr = buffer_addr(model, index, false);
    if (addr == nullptr) AI_LOGE("get data buffer NULL!");
    return addr;
}

int32_t ap_ai_npu_model_execute(ai_model_info_t* model) {
    if (model == nullptr) return -1;
    // A record whose load failed has no datasets: never run it.
    if (model->npu.loaded.load() == 0) {
        AI_LOGE("model %d is not loaded, not run", static_cast<int>(model->model_id));
        return -1;
    }
    if (!is_svp(model)) {
        return aclmdlExecute(model->npu.acl.model_id, model->npu.acl.input_dataset, model->npu.acl.output_dataset);
    }
    auto& s = model->npu.svp;
    const svp_acl_error ret = svp_acl_mdl_execute(s.model_id, s.input_dataset, s.output_dataset);
    if (ret != SVP_ACL_SUCCESS) {
        AI_LOGE("svp_acl_mdl_execute failed, model_id is %u, error code is %d!", s.model_id, ret);
        return -1;
    }
    if (s.cached != 0) {
        for (size_t i = 0; i < s.output_num; ++i) {
            svp_acl_data_buffer* buf = svp_acl_mdl_get_dataset_buffer(s.output_dataset, i);
            (void)svp_acl_rt_mem_flush(svp_acl_get_data_buffer_addr(buf), svp_acl_get_data_buffer_size(buf));
        }
    }
    return 0;
}

int32_t ap_ai_npu_model_execute_async(ai_model_info_t* model) {
    if (model == nullptr || model->npu.loaded.load() == 0) return -1;
    if (!is_svp(model))
        return aclmdlExecuteAsync(model->npu.acl.model_id, model->npu.acl.input_dataset,
                                  model->npu.acl.output_dataset, nullptr);
    return svp_acl_mdl_execute_async(model->npu.svp.model_id, model->npu.svp.input_dataset,
                                     model->npu.svp.output_dataset, nullptr);
}

int32_t ap_ai_npu_model_synchronize_stream(ai_model_info_t* model) {
    if (model == nullptr) return -1;
    return is_svp(model) ? svp_acl_rt_synchronize_stream(nullptr) : aclrtSynchronizeStream(nullptr);
}

int32_t ap_npu_get_input_resolution(ai_model_info_t* model, size_t index, ai_resolution_t* resolution) {
    if (model == nullptr || resolution == nullptr) return -1;
    if (is_svp(model)) {
        svp_acl_mdl_io_dims dims{};
        if (svp_acl_mdl_get_input_dims(model->npu.svp.desc, index, &dims) != SVP_ACL_SUCCESS || dims.dim_count < 2) {
            AI_LOGE("svp_acl_mdl_get_input_dims is error! ");
            return -1;
        }
        resolution->height = static_cast<uint32_t>(dims.dims[dims.dim_count - 2]);
        resolution->width = static_cast<uint32_t>(dims.dims[dims.dim_count - 1]);
        AI_LOGI("mode_id: %d, input_idx:%d, width:%d, height:%d", static_cast<int>(model->npu.svp.model_id),
                static_cast<int>(index), static_cast<int>(resolution->width), static_cast<int>(resolution->height));
        return 0;
    }
    aclmdlIODims dims{};
    if (aclmdlGetInputDims(model->npu.acl.desc, index, &dims) != ACL_SUCCESS || dims.dimCount < 3) {
        AI_LOGE("aclmdlGetInputDims is error! ");
        return -1;
    }
    resolution->height = static_cast<uint32_t>(dims.dims[dims.dimCount - 3]);
    resolution->width = static_cast<uint32_t>(dims.dims[dims.dimCount - 2]);
    AI_LOGI("mode_id: %d, input_idx:%d, width:%d, height:%d", static_cast<int>(model->npu.acl.model_id),
            static_cast<int>(index), static_cast<int>(resolution->width), static_cast<int>(resolution->height));
    return 0;
}

int32_t ap_get_ai_detect_names_with_file(ai_model_info_t* models, uint32_t count) {
    for (uint32_t i = 0; models != nullptr && i < count; ++i) {
        if (models[i].is_use.load() != TD_FALSE) read_labels(&models[i]);
    }
    return 0;
}

int32_t ap_get_ai_detect_names_model_info(ai_model_info_t* model, char** names) {
    if (names == nullptr || model == nullptr) {
        AI_LOGE("names is NULL!");
        return -1;
    }
    const uint32_t count = std::min<uint32_t>(model->label_count.load(), AI_MAX_LABELS);
    size_t total = 1;
    for (uint32_t i = 0; i < count; ++i) total += strnlen(model->label_names[i], AI_LABEL_NAME_LEN) + 1;
    auto* text = static_cast<char*>(std::calloc(total, 1));
    if (text == nullptr) {
        AI_LOGE("malloc names failed!");
        return -1;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i != 0) text[at++] = ',';
        const size_t len = strnlen(model->label_names[i], AI_LABEL_NAME_LEN);
        std::memcpy(text + at, model->label_names[i], len);
        at += len;
    }
    *names = text;
    return 0;
}

uint32_t ap_get_output_count(const ai_model_info_t* model) {
    if (model == nullptr || model->npu.loaded.load() == 0) return 0;
    if (model->npu_type == SVP_NPU) return static_cast<uint32_t>(model->npu.svp.output_num);
    return static_cast<uint32_t>(aclmdlGetNumOutputs(model->npu.acl.desc));
}

ap_output_buf_t ap_get_output_buf(const ai_model_info_t* model, uint32_t index) {
    if (index >= ap_get_output_count(model)) return {nullptr, 0};
    if (model->npu_type == SVP_NPU) {
        svp_acl_data_buffer* buf = svp_acl_mdl_get_dataset_buffer(model->npu.svp.output_dataset, index);
        return {svp_acl_get_data_buffer_addr(buf), svp_acl_get_data_buffer_size(buf)};
    }
    aclDataBuffer* buf = aclmdlGetDatasetBuffer(model->npu.acl.output_dataset, index);
    return {aclGetDataBufferAddr(buf), aclGetDataBufferSizeV2(buf)};
}

// ---------------------------------------------------------------------------
// Operations no caller uses.

namespace {

// An output's dimensions, size and data type; false when it has none.
struct output_info {
    std::vector<int64_t> dims;
    size_t size = 0;
    int type = 0;
};

bool describe_output(const ai_model_info_t* m, size_t index, output_info* out) {
    if (m->npu_type == SVP_NPU) {
        svp_acl_mdl_io_dims dims{};
        if (svp_acl_mdl_get_output_dims(m->npu.svp.desc, index, &dims) != SVP_ACL_SUCCESS) return false;
        out->dims.assign(dims.dims, dims.dims + std::min<size_t>(dims.dim_count, SVP_ACL_MAX_DIM_CNT));
        out->size = svp_acl_mdl_get_output_size_by_index(m->npu.svp.desc, index);
        out->type = svp_acl_mdl_get_output_data_type(m->npu.svp.desc, index);
        return true;
    }
    aclmdlIODims dims{};
    if (aclmdlGetOutputDims(m->npu.acl.desc, index, &dims) != ACL_SUCCESS) return false;
    out->dims.assign(dims.dims, dims.dims + std::min<size_t>(dims.dimCount, ACL_MAX_DIM_CNT));
    out->size = aclmdlGetOutputSizeByIndex(m->npu.acl.desc, index);
    out->type = aclmdlGetOutputDataType(m->npu.acl.desc, index);
    return true;
}

}  // namespace

int32_t ap_npu_get_scale_info(ai_model_info_t* model, const char* output_name, size_t output_index,
                              ap_scale_info_t* info) {
    if (model == nullptr || info == nullptr || model->npu.loaded.load() == 0) return -1;
    ai_resolution_t res{};
    if (ap_npu_get_input_resolution(model, 0, &res) != 0 || res.width == 0) return -1;
    const size_t index = pick_index(model, output_name, output_index, false,
                                    "ap_npu_get_scale_info parm: by_name(%s) is unvaild!, use by_index(%ld)!");
    output_info out;
    if (!describe_output(model, index, &out) || out.dims.size() < 2) {
        AI_LOGE("get output dims failed!");
        return -1;
    }
    info->input_width = res.width;
    info->input_height = res.height;
    info->output_height = static_cast<uint32_t>(out.dims[out.dims.size() - 2]);
    info->output_width = static_cast<uint32_t>(out.dims[out.dims.size() - 1]);
    info->height_ratio = static_cast<float>(info->output_height) / static_cast<float>(res.width);
    info->width_ratio = static_cast<float>(info->output_width) / static_cast<float>(res.width);
    return 0;
}

int32_t ap_npu_set_cfg_data(ai_model_info_t* model, const char* const* input_names, const uint32_t (*values)[4],
                            uint32_t count) {
    if (model == nullptr || input_names == nullptr || values == nullptr || model->npu.loaded.load() == 0) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        size_t index = 0;
        const int ret = input_names[i] == nullptr ? -1
                        : is_svp(model) ? svp_acl_mdl_get_input_index_by_name(model->npu.svp.desc, input_names[i], &index)
                                        : aclmdlGetInputIndexByName(model->npu.acl.desc, input_names[i], &index);
        if (ret != 0) {
            AI_LOGE("get roi idx failed!");
            return -1;
        }
        size_t size = 0;
        void* data = nullptr;
        if (is_svp(model)) {
            svp_acl_data_buffer* buf = svp_acl_mdl_get_dataset_buffer(model->npu.svp.input_dataset, index);
            if (buf == nullptr) {
                AI_LOGE("get roi data_buffer is NULL!");
                return -1;
            }
            data = svp_acl_get_data_buffer_addr(buf);
            size = svp_acl_get_data_buffer_size(buf);
        } else {
            aclDataBuffer* buf = aclmdlGetDatasetBuffer(model->npu.acl.input_dataset, index);
            if (buf == nullptr) {
                AI_LOGE("get roi data_buffer is NULL!");
                return -1;
            }
            data = aclGetDataBufferAddr(buf);
            size = aclGetDataBufferSizeV2(buf);
        }
        if (data == nullptr) {
            AI_LOGE("get roi data is NULL!");
            return -1;
        }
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
        output_info out;
        const ap_output_buf_t buf = ap_get_output_buf(model, i);
        if (!describe_output(model, i, &out) || buf.data == nullptr) {
            AI_LOGE("get data buffer NULL!");
            return -1;
        }
        char name[512];
        int len = std::snprintf(name, sizeof name, "%s/", dir);
        auto append = [&](const char* fmt, auto... args) {
            if (len >= 0 && static_cast<size_t>(len) < sizeof name)
                len += std::snprintf(name + len, sizeof name - static_cast<size_t>(len), fmt, args...);
        };
        append("%sOutput_%d_Dim", "", static_cast<int>(i));
        for (int64_t d : out.dims) append("%s_%ld", "", static_cast<long>(d));
        append("%s_Size_%d_Type_%d.bin", "", static_cast<int>(buf.size), out.type);
        if (len < 0 || static_cast<size_t>(len) >= sizeof name) {
            AI_LOGE("dump file name too long!");
            return -1;
        }
        std::ofstream file(name, std::ios::binary | std::ios::trunc);
        file.write(static_cast<const char*>(buf.data), static_cast<std::streamsize>(buf.size));
        if (!file) {
            AI_LOGE("write %s failed!", name);
            return -1;
        }
    }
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
        const int ret = is_svp(model)
                            ? svp_acl_mdl_get_output_index_by_name(model->npu.svp.desc, out_nodes_name[k], &index[k])
                            : aclmdlGetOutputIndexByName(model->npu.acl.desc, out_nodes_name[k], &index[k]);
        if (ret != 0) {
            AI_LOGE("get roi index failed!");
            return -1;
        }
    }
    const ap_output_buf_t count_buf = ap_get_output_buf(model, static_cast<uint32_t>(index[0]));
    const ap_output_buf_t box_buf = ap_get_output_buf(model, static_cast<uint32_t>(index[1]));
    if (count_buf.data == nullptr || count_buf.size < sizeof(float) || box_buf.data == nullptr) {
        AI_LOGE("get data buffer NULL!");
        return -1;
    }
    const float width = static_cast<float>(model->input_width.load());
    const float height = static_cast<float>(model->input_height.load());
    if (width <= 0 || height <= 0) return -1;
    const float declared = *static_cast<const float*>(count_buf.data);
    const size_t rows = box_buf.size / (6 * sizeof(float));
    // The count comes from the model: never more rows than the buffer holds.
    size_t n = 0;
    if (declared >= static_cast<float>(rows)) {
        n = rows;
    } else if (declared > 0) {
        n = static_cast<size_t>(declared);
    }
    const auto* row = static_cast<const float*>(box_buf.data);
    uint32_t written = 0;
    for (size_t i = 0; i < n && written < max_count; ++i, row += 6) {
        if (!(row[4] > threshold)) continue;
        ai_detect_box_t& b = boxes[written++];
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

// ---------------------------------------------------------------------------
// Output decoding: the buffers of the last run, typed for the decoders.

namespace {

yp_data_type_e decoder_type(int type) {
    if (type == NPU_DT_FLOAT) return YP_DATA_F32;
    if (type == NPU_DT_INT32) return YP_DATA_I32;
    return YP_DATA_OTHER;
}

// The model's outputs; none for a model not loaded, or (acl_only) one not
// on the NPU back-end.
std::vector<yp_output_t> collect_outputs(const ai_model_info_t* model, bool acl_only) {
    std::vector<yp_output_t> outs;
    if (model == nullptr || model->npu.loaded.load() == 0) {
        AI_LOGE("model is not loaded, no output to decode!");
        return outs;
    }
    if (acl_only && model->npu_type != NPU) {
        AI_LOGE("model %d is not on the NPU back-end, no output to decode!", static_cast<int>(model->model_id));
        return outs;
    }
    const uint32_t n = ap_get_output_count(model);
    for (uint32_t i = 0; i < n; ++i) {
        const ap_output_buf_t buf = ap_get_output_buf(model, i);
        const int type = model->npu_type == SVP_NPU
                             ? static_cast<int>(svp_acl_mdl_get_output_data_type(model->npu.svp.desc, i))
                             : static_cast<int>(aclmdlGetOutputDataType(model->npu.acl.desc, i));
        outs.push_back({buf.data, buf.size, decoder_type(type)});
    }
    return outs;
}

using detect_decoder = int (*)(const yp_output_t*, size_t, uint32_t, uint32_t, yp_class_mask_t, float,
                               ai_detect_box_t*, uint32_t, uint32_t*);

int32_t decode_detections(detect_decoder decode, ai_model_info_t* model, ai_detect_box_t* boxes,
                          uint32_t max_count, uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                          float threshold) {
    if (out_count != nullptr) *out_count = 0;
    const std::vector<yp_output_t> outs = collect_outputs(model, false);
    if (outs.empty()) return -1;
    return decode(outs.data(), outs.size(), model->input_width.load(), model->input_height.load(), class_mask,
                  threshold, boxes, max_count, out_count);
}

}  // namespace

int32_t ap_npu_output_onnx_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                  uint32_t* out_count, const std::atomic<uint8_t>* class_mask, float threshold) {
    return decode_detections(yp_onnx_result, model, boxes, max_count, out_count, class_mask, threshold);
}

int32_t ap_npu_output_onnx_yolov8_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                         uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                                         float threshold) {
    return decode_detections(yp_onnx_yolov8_result, model, boxes, max_count, out_count, class_mask, threshold);
}

int32_t ap_npu_output_onnx_yolov6_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                         uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                                         float threshold) {
    return decode_detections(yp_onnx_yolov6_result, model, boxes, max_count, out_count, class_mask, threshold);
}

int32_t ap_npu_output_onnx_plate_detect_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                               uint32_t* out_count, char* plate_text, int32_t* plate_info,
                                               float threshold) {
    if (out_count != nullptr) *out_count = 0;
    const std::vector<yp_output_t> outs = collect_outputs(model, true);
    if (outs.empty()) return -1;
    return yp_onnx_plate_detect_result(outs.data(), outs.size(), boxes, max_count, out_count, plate_text,
                                       plate_info, threshold);
}

int32_t ap_npu_output_onnx_plate_recognize_result(ai_model_info_t* model, char* plate_text, int32_t* plate_info) {
    const std::vector<yp_output_t> outs = collect_outputs(model, true);
    if (outs.empty()) return -1;
    return yp_onnx_plate_recognize_result(outs.data(), outs.size(), plate_text, plate_info);
}
