// The SVP back-end of the NPU wrapper: the SVP runtime's calls behind the
// back-end operations table (npu_backend.h).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ai/npu_backend.h"
#include "log/log.h"
#include "svp_acl.h"

namespace {

// The name of the model's batch-shape input; svp_load_record rejects a model that lacks it.
constexpr const char* kBatchInput = "svp_acl_mbatch_shape_data";

// `cached` selects cached runtime memory. svp_load_record sets it to 0, so buffers made after a
// load use normal memory.
svp_acl_error svp_malloc(const ai_model_info_t* m, void** mem, size_t size) {
    return m->npu.svp.cached != 0 ? svp_acl_rt_malloc_cached(mem, size, SVP_ACL_MEM_MALLOC_NORMAL_ONLY)
                                  : svp_acl_rt_malloc(mem, size, SVP_ACL_MEM_MALLOC_NORMAL_ONLY);
}

// Frees every buffer's memory and the buffers, then the dataset; null-safe.
void svp_destroy_dataset(svp_acl_mdl_dataset*& ds) {
    // `ds` is nulled through the reference, so repeated calls are no-ops.
    if (ds == nullptr) return;
    const size_t n = svp_acl_mdl_get_dataset_num_buffers(ds);
    for (size_t i = 0; i < n; ++i) {
        svp_acl_data_buffer* buf = svp_acl_mdl_get_dataset_buffer(ds, i);
        if (buf == nullptr) continue;
        void* addr = svp_acl_get_data_buffer_addr(buf);
        // This also frees the task and work buffers' memory, since those are added to the input
        // dataset.
        if (addr != nullptr) (void)svp_acl_rt_free(addr);
        (void)svp_acl_destroy_data_buffer(buf);
    }
    (void)svp_acl_mdl_destroy_dataset(ds);
    ds = nullptr;
}

// Frees the task and work buffers (inside the input dataset once added),
// the input and output datasets, and clears the batch fields.
void svp_deinit_task(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    // The task and work memory is freed through the input dataset here; their record entries are
    // only cleared afterwards.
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
    // A zero stride is treated as a failure, before any memory is allocated.
    const size_t stride = input ? svp_acl_mdl_get_input_default_stride(s.desc, index)
                                : svp_acl_mdl_get_output_default_stride(s.desc, index);
    if (stride == 0) {
        AI_LOGE("get %u-th %s stride failed!", i, what);
        return nullptr;
    }
    // The per-batch size times batch_num. batch_num is 1 after a load, so a 1000-byte tensor gets
    // a 1000-byte buffer.
    const size_t size = (input ? svp_acl_mdl_get_input_size_by_index(s.desc, index)
                               : svp_acl_mdl_get_output_size_by_index(s.desc, index)) *
                        s.batch_num;
    // Sizes of 0 or above UINT32_MAX are refused, which keeps the later 32-bit size logs exact.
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
    // With cached memory, the zeroes are flushed so the device does not read stale cache lines.
    if (s.cached != 0) (void)svp_acl_rt_mem_flush(mem, size);
    svp_acl_data_buffer* buf = svp_acl_create_data_buffer(mem, size, stride);
    if (buf == nullptr) {
        AI_LOGE("can't create %u-th %s data buffer!", i, what);
        (void)svp_acl_rt_free(mem);
        return nullptr;
    }
    // Gives the caller the address, size and stride, so it can free the memory itself when adding
    // the buffer fails.
    if (info != nullptr) *info = {mem, size, stride};
    return buf;
}

// A buffer made and appended to a dataset; on failure nothing is left.
bool svp_add_buffer(ai_model_info_t* m, svp_acl_mdl_dataset* ds, size_t index, bool input) {
    const char* what = input ? "input" : "output";
    const auto i = static_cast<unsigned>(index);
    ai_svp_npu_buf_t info;
    svp_acl_data_buffer* buf = svp_create_buffer(m, index, input, &info);
    // The dataset add is only tried for a buffer that was created; when the add fails, the buffer
    // and its memory are freed here.
    if (buf != nullptr && svp_acl_mdl_add_dataset_buffer(ds, buf) != SVP_ACL_SUCCESS) {
        AI_LOGE("add %u-th %s data buffer failed!", i, what);
        (void)svp_acl_destroy_data_buffer(buf);
        (void)svp_acl_rt_free(info.addr);
        buf = nullptr;
    }
    // Covers both a failed create and a failed add with a single log.
    if (buf == nullptr) {
        AI_LOGE("create %u-th %s data buffer failed!", i, what);
        if (!input) AI_LOGE("execute create output fail.");
        return false;
    }
    return true;
}

// Prints one IO-table row for a tensor; the description queries here are separate from those in
// svp_create_buffer.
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
    // The dims are capped at SVP_ACL_MAX_DIM_CNT, so a bad dim_count cannot read past the array.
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

// The datasets of the regular inputs and of every output, printing the IO
// table.
bool svp_dataset_init(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    // The last two model inputs are the task and work buffers added later by svp_create_aux_buf.
    // svp_load_record ensures input_num is at least 3, so at least one regular input exists.
    const size_t regular = s.input_num - 2;
    elog_raw_output(0,
                    "\r\n****************************** SVP_NPU Model[%.2d] IO Info "
                    "******************************\r\n",
                    static_cast<int>(m->model_id));
    elog_raw_output(0, "Input Num: %ld\r\n", static_cast<long>(regular));
    // Stored directly in the record. On a partial failure, the caller's svp_deinit_task frees
    // whatever was added.
    s.input_dataset = svp_acl_mdl_create_dataset();
    if (s.input_dataset == nullptr) {
        AI_LOGE("create input dataset failed!");
        return false;
    }
    for (size_t i = 0; i < regular; ++i) {
        svp_print_tensor(m, i, true);
        // Stops at the first failure; buffers already added stay in the dataset for
        // svp_deinit_task.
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
    // The task buffer goes at input_num - 2 and the work buffer at input_num - 1. For example,
    // input_num 4 gives 2 regular inputs, the task buffer at 2 and the work buffer at 3.
    const size_t index = s.input_num - (task ? 2 : 1);
    const size_t have = svp_acl_mdl_get_dataset_num_buffers(s.input_dataset);
    // Buffers are appended in index order, so the dataset must already hold exactly `index`
    // buffers.
    if (have != index) {
        AI_LOGE(task ? "num of data buffer(%lu) should be %lu when create task buf!"
                     : "num of data buffer(%lu) should be %lu when create work buf!",
                static_cast<unsigned long>(have), static_cast<unsigned long>(index));
        // A count mismatch is fatal only for the task buffer; for the work buffer it is logged and
        // the buffer is still made.
        if (task) return false;
    }
    // A reference into the record, so svp_create_buffer fills s.task_buf or s.work_buf directly.
    ai_svp_npu_buf_t& info = task ? s.task_buf : s.work_buf;
    svp_acl_data_buffer* buf = svp_create_buffer(m, index, true, &info);
    if (buf == nullptr) {
        AI_LOGE(task ? "create task buf failed!" : "create work buf failed!");
        return false;
    }
    // If the add fails, the buffer and memory are freed and the record entry is cleared, so the
    // record keeps no freed address.
    if (svp_acl_mdl_add_dataset_buffer(s.input_dataset, buf) != SVP_ACL_SUCCESS) {
        AI_LOGE(task ? "add task buf failed!" : "add work buf failed!");
        (void)svp_acl_destroy_data_buffer(buf);
        (void)svp_acl_rt_free(info.addr);
        info = {};
        return false;
    }
    return true;
}

// Frees the model's description and the memory of its file.
void svp_free_model(ai_svp_npu_state_t& s) {
    // Frees only what the record holds; it does not unload the model from the runtime.
    if (s.desc != nullptr) {
        (void)svp_acl_mdl_destroy_desc(s.desc);
        s.desc = nullptr;
    }
    if (s.model_mem != nullptr) {
        (void)svp_acl_rt_free(s.model_mem);
        s.model_mem = nullptr;
    }
    s.model_size = 0;
}

// Unloads the model and frees its description and memory.
int32_t svp_unload_model(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    // Only a `loaded` value of exactly 1 proceeds; otherwise this returns -1 without touching the
    // description or memory.
    if (m->npu.loaded.load() != 1) {
        AI_LOGW("%u-th node has not loaded a model!", static_cast<unsigned>(m->model_id));
        return -1;
    }
    // Even when the unload fails, the description and memory are freed and the record is marked
    // unloaded; the runtime's status is still returned.
    const svp_acl_error ret = svp_acl_mdl_unload(s.model_id);
    if (ret != SVP_ACL_SUCCESS)
        AI_LOGE("unload model failed, model_id is %u, error code is %d!", s.model_id, ret);
    svp_free_model(s);
    m->npu.loaded.store(0);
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
    // The file size is taken by seeking to the end; a zero or negative size counts as a failure.
    long size = 0;
    if (std::fseek(f, 0, SEEK_END) != 0) {
        AI_LOGE("fseek is error! ");
    } else if ((size = std::ftell(f)) <= 0) {
        AI_LOGE("ftell failed! ");
    } else if (std::fseek(f, 0, SEEK_SET) != 0) {
        AI_LOGE("fseek is error! ");
    } else {
        void* mem = nullptr;
        // The model memory always uses normal memory, whatever `cached` holds.
        const svp_acl_error ret = svp_acl_rt_malloc(&mem, static_cast<size_t>(size), SVP_ACL_MEM_MALLOC_NORMAL_ONLY);
        if (ret != SVP_ACL_SUCCESS) {
            AI_LOGE("malloc is error:0x%X ", static_cast<unsigned>(ret));
        } else if (std::fread(mem, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
            (void)svp_acl_rt_free(mem);
        } else {
            // The runtime loads the model from this memory, so it stays in the record until
            // svp_free_model frees it.
            s.model_mem = mem;
            s.model_size = static_cast<uint64_t>(size);
            ok = true;
        }
    }
    // The file is closed on every path once it has been opened.
    std::fclose(f);
    if (!ok) AI_LOGE("query model failed, model file is %s!", m->model_path);
    return ok;
}

// The format is read from the AIPP info of input 0. A model without AIPP info gives
// OT_PIXEL_FORMAT_NONE without an error log.
uint32_t svp_pixel_format(const ai_model_info_t* m) {
    svp_acl_mdl_aipp_info info{};
    const svp_acl_error ret = svp_acl_mdl_get_first_aipp_info(m->npu.svp.model_id, 0, &info);
    if (ret != SVP_ACL_SUCCESS) {
        if (ret != SVP_ACL_ERROR_NO_AIPP_INFO)
            AI_LOGE("svp npu get first aipp info failed, model id is %u, error code is %d!", m->npu.svp.model_id,
                    ret);
        return OT_PIXEL_FORMAT_NONE;
    }
    // Only two formats are mapped on SVP; RGB888, which ACL accepts, falls to the default here.
    switch (info.input_format) {
    case SVP_ACL_AIPP_XRGB8888_U8:
        return OT_PIXEL_FORMAT_ABGR_8888;
    case SVP_ACL_AIPP_YVU420SP_U8:
        return OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    default:
        AI_LOGE("svp npu aipp input format(%d) is not supported!", info.input_format);
        return OT_PIXEL_FORMAT_NONE;
    }
}

int32_t svp_load_record(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    // An already loaded record gives -2 before the file is read.
    if (m->npu.loaded.load() == 1) {
        AI_LOGW("%u-th node has already loaded a model!", static_cast<unsigned>(m->model_id));
        return -2;
    }
    // Tracks whether the runtime holds the model, so the failure path calls svp_acl_mdl_unload
    // only after a successful load from memory.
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
        // At least three inputs are required: one or more regular inputs plus the task and work
        // buffers.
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
    // On failure the model is unloaded if needed, its memory and description are freed, the counts
    // are zeroed, and `loaded` is never set.
    if (!ok) {
        if (in_runtime) (void)svp_acl_mdl_unload(s.model_id);
        svp_free_model(s);
        s.input_num = 0;
        s.output_num = 0;
        AI_LOGE("ap_svp_npu_load_model file:[%s] is error:0x%X", m->model_path, static_cast<unsigned>(-1));
        return -1;
    }

    // Set before the datasets are made, so svp_unload_model on the failure path below passes its
    // loaded check.
    m->npu.loaded.store(1);
    AI_LOGI("ap_svp_npu_load_model file:[%s] is ok ", m->model_path);
    // One batch with normal memory; svp_create_buffer and svp_execute depend on these values.
    s.batch_num = 1;
    s.total_batch = 1;
    s.cached = 0;

    // The order matters: regular inputs and outputs first, then the task buffer, then the work
    // buffer, because each aux buffer's index is checked against the input dataset's count.
    bool ready = svp_dataset_init(m);
    if (ready && !svp_create_aux_buf(m, true)) {
        AI_LOGE("create task buf failed.");
        ready = false;
    }
    if (ready && !svp_create_aux_buf(m, false)) {
        AI_LOGE("create work buf failed.");
        ready = false;
    }
    // Datasets are freed before the model is unloaded, so a failed load leaves nothing allocated.
    if (!ready) {
        svp_deinit_task(m);
        AI_LOGE("ap_svp_npu_acl_init_task is eror:0x%X", static_cast<unsigned>(-1));
        (void)svp_unload_model(m);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Start and stop.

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
        // Only device run mode is accepted; otherwise the device is reset and the runtime
        // finalized.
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

// Unlike the ACL back-end, there is no AI-CPU task thread to stop here.
void svp_stop() {
    if (svp_acl_rt_reset_device(0) != SVP_ACL_SUCCESS) AI_LOGE("reset device fail");
    if (svp_acl_finalize() != SVP_ACL_SUCCESS) AI_LOGE("finalize acl fail");
}

// ---------------------------------------------------------------------------
// A record's unload.

int32_t svp_deinit_record(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    // A record that was not loaded gives -1 here, but its datasets are still freed below.
    const int32_t ret = svp_unload_model(m);
    if (ret != 0) {
        AI_LOGE("ap_svp_npu_unload_model file:[%s] is error:0x%X", m->model_path, static_cast<unsigned>(ret));
    } else {
        AI_LOGI("ap_svp_npu_unload_model file:[%s] is ok ", m->model_path);
    }
    // The datasets are freed whether or not the unload succeeded; the unload's status is what gets
    // returned.
    svp_deinit_task(m);
    s.input_num = 0;
    s.output_num = 0;
    return ret;
}

size_t svp_regular_inputs(const ai_model_info_t* m) {
    const auto& s = m->npu.svp;
    // The task and work buffers are excluded from the count; the input_num guard keeps the
    // subtraction from wrapping.
    return s.input_dataset != nullptr && s.input_num >= 2 ? static_cast<size_t>(s.input_num - 2) : 0;
}

// ---------------------------------------------------------------------------
// Devices, buffers, runs.

int svp_set_device(int32_t id) { return svp_acl_rt_set_device(id); }
int svp_reset_device(int32_t id) { return svp_acl_rt_reset_device(id); }
int svp_get_device(int32_t* id) { return svp_acl_rt_get_device(id); }

uint32_t svp_model_id(const ai_model_info_t* m) { return m->npu.svp.model_id; }

int svp_index_by_name(const ai_model_info_t* m, const char* name, bool input, size_t* index) {
    return input ? svp_acl_mdl_get_input_index_by_name(m->npu.svp.desc, name, index)
                 : svp_acl_mdl_get_output_index_by_name(m->npu.svp.desc, name, index);
}

npu_buffer_t svp_buffer(const ai_model_info_t* m, size_t index, bool input) {
    auto* ds = input ? m->npu.svp.input_dataset : m->npu.svp.output_dataset;
    svp_acl_data_buffer* buf = ds == nullptr ? nullptr : svp_acl_mdl_get_dataset_buffer(ds, index);
    if (buf == nullptr) return {};
    // SVP buffers carry a stride, which svp_update_buffer passes back to the runtime.
    return {buf, svp_acl_get_data_buffer_addr(buf), svp_acl_get_data_buffer_size(buf),
            svp_acl_get_data_buffer_stride(buf)};
}

int svp_update_buffer(const npu_buffer_t& buf, void* addr) {
    // Keeps the buffer's size and stride, so `addr` must cover at least buf.size bytes laid out
    // with that stride.
    return svp_acl_update_data_buffer(static_cast<svp_acl_data_buffer*>(buf.handle), addr, buf.size, buf.stride);
}

int32_t svp_execute(ai_model_info_t* m) {
    auto& s = m->npu.svp;
    const svp_acl_error ret = svp_acl_mdl_execute(s.model_id, s.input_dataset, s.output_dataset);
    if (ret != SVP_ACL_SUCCESS) {
        AI_LOGE("svp_acl_mdl_execute failed, model_id is %u, error code is %d!", s.model_id, ret);
        return -1;
    }
    // With cached memory, each output is flushed after the run; `cached` is 0 after a load, so
    // this step is skipped unless something sets it.
    if (s.cached != 0) {
        for (size_t i = 0; i < s.output_num; ++i) {
            svp_acl_data_buffer* buf = svp_acl_mdl_get_dataset_buffer(s.output_dataset, i);
            (void)svp_acl_rt_mem_flush(svp_acl_get_data_buffer_addr(buf), svp_acl_get_data_buffer_size(buf));
        }
    }
    return 0;
}

int32_t svp_execute_async(ai_model_info_t* m) {
    // Runs on the default (null) stream, which is the stream svp_synchronize waits on.
    return svp_acl_mdl_execute_async(m->npu.svp.model_id, m->npu.svp.input_dataset, m->npu.svp.output_dataset,
                                     nullptr);
}

int svp_synchronize() { return svp_acl_rt_synchronize_stream(nullptr); }

// SVP inputs are N, C, H, W.
int32_t svp_input_resolution(const ai_model_info_t* m, size_t index, ai_resolution_t* resolution) {
    svp_acl_mdl_io_dims dims{};
    // At least two dims are required. With N, C, H, W, dims [1, 3, 416, 640] give height 416
    // (dim_count - 2) and width 640 (dim_count - 1).
    if (svp_acl_mdl_get_input_dims(m->npu.svp.desc, index, &dims) != SVP_ACL_SUCCESS || dims.dim_count < 2) {
        AI_LOGE("svp_acl_mdl_get_input_dims is error! ");
        return -1;
    }
    resolution->height = static_cast<uint32_t>(dims.dims[dims.dim_count - 2]);
    resolution->width = static_cast<uint32_t>(dims.dims[dims.dim_count - 1]);
    return 0;
}

// Gives the count saved at load, which is 0 after svp_deinit_record.
uint32_t svp_output_count(const ai_model_info_t* m) { return static_cast<uint32_t>(m->npu.svp.output_num); }

int svp_output_type(const ai_model_info_t* m, size_t index) {
    return static_cast<int>(svp_acl_mdl_get_output_data_type(m->npu.svp.desc, index));
}

bool svp_describe_output(const ai_model_info_t* m, size_t index, npu_tensor_info_t* out) {
    svp_acl_mdl_io_dims dims{};
    if (svp_acl_mdl_get_output_dims(m->npu.svp.desc, index, &dims) != SVP_ACL_SUCCESS) return false;
    // The dimensions are copied up to SVP_ACL_MAX_DIM_CNT, so a bad dim_count cannot run past the
    // array.
    out->dims.assign(dims.dims, dims.dims + std::min<size_t>(dims.dim_count, SVP_ACL_MAX_DIM_CNT));
    out->size = svp_acl_mdl_get_output_size_by_index(m->npu.svp.desc, index);
    out->type = svp_acl_mdl_get_output_data_type(m->npu.svp.desc, index);
    return true;
}

}  // namespace

// labels_on_load is true, so a load through this table also reads the record's label file.
const npu_backend_t npu_svp_backend = {
    .start = svp_start,
    .stop = svp_stop,
    .load = svp_load_record,
    .unload = svp_deinit_record,
    .regular_inputs = svp_regular_inputs,
    .pixel_format = svp_pixel_format,
    .labels_on_load = true,
    .set_device = svp_set_device,
    .reset_device = svp_reset_device,
    .get_device = svp_get_device,
    .model_id = svp_model_id,
    .index_by_name = svp_index_by_name,
    .buffer = svp_buffer,
    .update_buffer = svp_update_buffer,
    .input_addr_warning = "ap_get_input_data_addr parm: by_name(%s) is unvaild!, use by_index(%ld)!",
    .execute = svp_execute,
    .execute_async = svp_execute_async,
    .synchronize = svp_synchronize,
    .input_resolution = svp_input_resolution,
    .output_count = svp_output_count,
    .output_type = svp_output_type,
    .describe_output = svp_describe_output,
};
