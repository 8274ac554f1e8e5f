// The ACL back-end of the NPU wrapper (the NPU back-end): the ACL runtime's
// calls behind the back-end operations table (npu_backend.h), and the
// AI-CPU task thread's start and stop around the runtime's.
#include <cstring>
#include <filesystem>

#include "acl.h"
#include "ai/ai_aicpu_task.h"
#include "ai/npu_backend.h"
#include "log/log.h"

namespace {

// ---------------------------------------------------------------------------
// Start and stop.

int32_t acl_start(const char* config_path) {
    // Everything else in start depends on this call; when it fails nothing has been set up, so
    // control falls straight to the shared -1 exit at the end.
    aclError ret = aclInit(config_path);
    if (ret != ACL_SUCCESS) {
        AI_LOGE("acl init fail:%d, 0x%X.", ret, static_cast<unsigned>(ret));
    } else {
        AI_LOGI("acl init success.");
        // Binds the calling thread to device 0. This is only reached after aclInit succeeded, so
        // each failure from here on must finalize the runtime before returning.
        ret = aclrtSetDevice(0);
        // Stays true on every path except full success, so a single aclFinalize below covers both
        // the failed device open and the rejected run mode.
        bool finalize = true;
        if (ret != ACL_SUCCESS) {
            AI_LOGE("acl open device %d fail.", 0);
        } else {
            AI_LOGI("open device %d success.", 0);
            aclrtRunMode mode = ACL_HOST;
            ret = aclrtGetRunMode(&mode);
            // Only device run mode is accepted. Host mode or a failed query is treated as a start
            // failure, and the device opened above is reset before finalizing.
            if (ret == ACL_SUCCESS && mode == ACL_DEVICE) {
                AI_LOGI("get run mode success");
                finalize = false;
            } else {
                AI_LOGE("acl get run mode fail.");
                if (aclrtResetDevice(0) != ACL_SUCCESS) AI_LOGE("reset device fail");
                AI_LOGI("end to reset device is %d", 0);
            }
        }
        // The AI-CPU task thread is started only once the runtime and device are both up; acl_stop
        // stops it first, in reverse order.
        if (!finalize) {
            ai_aicpu_task_start();
            AI_LOGI("ap_svp_npu_acl_init is ok");
            return 0;
        }
        if (aclFinalize() != ACL_SUCCESS) AI_LOGE("finalize acl fail");
        AI_LOGI("end to finalize acl");
    }
    // Every failure path ends here with -1, after undoing whatever had succeeded, so a failed
    // start leaves the runtime neither initialized nor bound.
    AI_LOGE("svp_npu_acl_init failed: 0x%X", static_cast<unsigned>(-1));
    return -1;
}

void acl_stop() {
    // Teardown runs in the reverse order of acl_start: task thread, then device 0, then the
    // runtime. Reset and finalize failures are logged but do not stop the remaining steps.
    ai_aicpu_task_stop();
    if (aclrtResetDevice(0) != ACL_SUCCESS) AI_LOGE("reset device fail");
    AI_LOGI("end to reset device is %d", 0);
    if (aclFinalize() != ACL_SUCCESS) AI_LOGE("finalize acl fail");
    AI_LOGI("end to finalize acl");
}

// ---------------------------------------------------------------------------
// Load and unload.

void acl_destroy_dataset(aclmdlDataset*& ds) {
    // Null-safe, and `ds` is taken by reference and nulled at the end, so repeated calls on the
    // same record field are no-ops; acl_load_record relies on this when it destroys the input
    // dataset twice.
    if (ds == nullptr) return;
    const size_t n = aclmdlGetDatasetNumBuffers(ds);
    for (size_t i = 0; i < n; ++i) {
        aclDataBuffer* buf = aclmdlGetDatasetBuffer(ds, i);
        // A dataset left half-filled by a failed acl_create_dataset may be destroyed here, so each
        // buffer and address is checked before freeing.
        if (buf == nullptr) continue;
        void* addr = aclGetDataBufferAddr(buf);
        if (addr != nullptr) (void)aclrtFree(addr);
        (void)aclDestroyDataBuffer(buf);
    }
    (void)aclmdlDestroyDataset(ds);
    ds = nullptr;
}

// Unloads the model and frees its description and memory.
void acl_unload_model(ai_model_info_t* m) {
    auto& a = m->npu.acl;
    // With nothing loaded this returns before touching the description or memory;
    // acl_deinit_record still destroys the datasets after it.
    if (m->npu.loaded.load() == 0) {
        AI_LOGE("no model had been loaded.");
        return;
    }
    // An unload failure is logged, but freeing continues, so the record always ends up marked
    // unloaded with its memory released.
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
    // Clearing the flag is what lets acl_load_model accept this record again instead of returning
    // -2.
    m->npu.loaded.store(0);
    AI_LOGI("unload model(%s) SUCCESS, modelId is %u", m->model_path, a.model_id);
}

// One dataset with a zero-filled buffer per input or output, printing the
// IO table's lines.
bool acl_create_dataset(ai_model_info_t* m, bool input) {
    auto& a = m->npu.acl;
    // A reference into the record, so the new dataset is stored there at once; on failure a partly
    // filled dataset stays there for acl_load_record to destroy.
    aclmdlDataset*& ds = input ? a.input_dataset : a.output_dataset;
    // The description comes from acl_load_model, so the datasets can only be made after a
    // successful model load.
    if (a.desc == nullptr) {
        AI_LOGE("no model description, create output failed");
        return false;
    }
    ds = aclmdlCreateDataset();
    if (ds == nullptr) {
        AI_LOGE("can't create dataset, create output failed");
        return false;
    }
    // One buffer is made per input or per output of the description, in index order, so buffer i
    // of the dataset matches tensor i.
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
        // The loop is capped at ACL_MAX_DIM_CNT, so an out-of-range dimCount never reads past the
        // dims array.
        for (size_t d = 0; d < dims.dimCount && d < ACL_MAX_DIM_CNT; ++d)
            elog_raw_output(0, "%ld ", static_cast<long>(dims.dims[d]));
        elog_raw_output(0, "] Size[%d] Type[%d]\r\n", static_cast<int>(size), static_cast<int>(type));

        void* mem = nullptr;
        // A zero-sized tensor counts as a failure; buffers already added stay in the dataset until
        // the caller destroys it.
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

// The format is read from the AIPP info of the model's first input stage (index 0). A model
// without AIPP info gives OT_PIXEL_FORMAT_NONE without an error log.
uint32_t acl_pixel_format(const ai_model_info_t* m) {
    aclmdlAippInfo info{};
    const aclError ret = aclmdlGetFirstAippInfo(m->npu.acl.model_id, 0, &info);
    if (ret != ACL_SUCCESS) {
        if (ret != ACL_ERROR_NO_AIPP_INFO)
            AI_LOGE("npu get first aipp info failed, model id is %u, error code is %d!", m->npu.acl.model_id, ret);
        return OT_PIXEL_FORMAT_NONE;
    }
    // Only three AIPP input formats are mapped; any other logs and gives OT_PIXEL_FORMAT_NONE, the
    // same result as having no AIPP.
    switch (info.inputFormat) {
    case ACL_AIPP_YUV420SP_U8:
        return OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    case ACL_AIPP_RGB888_U8:
        return OT_PIXEL_FORMAT_RGB_888_PLANAR;
    case ACL_AIPP_XRGB8888_U8:
        return OT_PIXEL_FORMAT_ABGR_8888;
    default:
        AI_LOGE("npu aipp input format(%d) is not supported!", info.inputFormat);
        return OT_PIXEL_FORMAT_NONE;
    }
}

// Loads the model file and gets its description; 0, -1 or -2.
int32_t acl_load_model(ai_model_info_t* m) {
    auto& a = m->npu.acl;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable path from throwing; it becomes the -1
    // below.
    const auto resolved = std::filesystem::canonical(m->model_path, ec);
    if (ec || !std::filesystem::is_regular_file(resolved, ec)) {
        AI_LOGE("invalid file!.");
        return -1;
    }
    // This check comes after the file check, so a bad path reports -1 even for a record that is
    // already loaded.
    if (m->npu.loaded.load() != 0) {
        AI_LOGW("has already loaded a model");
        return -2;
    }
    size_t work = 0;
    size_t weight = 0;
    bool ok = false;
    // Each step runs only when the one before it succeeded, and `ok` is set only at the end of the
    // chain.
    if (aclmdlQuerySize(m->model_path, &work, &weight) != ACL_SUCCESS) {
        AI_LOGE("query model failed, model file is %s", m->model_path);
    } else if (aclrtMalloc(&a.work_mem, work, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS) {
        // Nulled so the cleanup below does not free a pointer a failed aclrtMalloc may have left.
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
    // On any failure both memories are freed and `loaded` stays 0, so -1 leaves nothing allocated.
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
    // Set before the description is made, so acl_unload_model on the failure path below really
    // unloads the model instead of returning early.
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
        // The description is destroyed and nulled here, so acl_unload_model's own description
        // check skips it.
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
    // -2 is passed through without the error log, so reloading a loaded record is only warned
    // about.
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
    // The input dataset is made first; the output dataset is only tried when the input dataset
    // succeeded.
    bool ok = acl_create_dataset(m, true);
    if (ok && !acl_create_dataset(m, false)) {
        // The second destroy of the input dataset below is then a no-op, because this call nulls
        // the field.
        acl_destroy_dataset(a.input_dataset);
        AI_LOGE("execute create output fail.");
        ok = false;
    }
    if (!ok) {
        AI_LOGE("ap_npu_dataset_prepare_init is error");
        // On failure nothing is left: both datasets are destroyed, whatever they hold, and the
        // model is unloaded.
        acl_destroy_dataset(a.input_dataset);
        acl_destroy_dataset(a.output_dataset);
        acl_unload_model(m);
        return -1;
    }
    elog_raw_output(0, "****************************************** End ******************************************\r\n");
    return 0;
}

// The model is unloaded before its datasets are freed. The result is always 0, even when nothing
// was loaded or the unload failed.
int32_t acl_deinit_record(ai_model_info_t* m) {
    auto& a = m->npu.acl;
    acl_unload_model(m);
    acl_destroy_dataset(a.input_dataset);
    acl_destroy_dataset(a.output_dataset);
    return 0;
}

// Every buffer in the ACL input dataset counts as a regular input, since acl_create_dataset adds
// exactly one buffer per model input.
size_t acl_regular_inputs(const ai_model_info_t* m) {
    const auto* ds = m->npu.acl.input_dataset;
    return ds != nullptr ? aclmdlGetDatasetNumBuffers(ds) : 0;
}

// ---------------------------------------------------------------------------
// Devices, buffers, runs.

int acl_set_device(int32_t id) { return aclrtSetDevice(id); }
int acl_reset_device(int32_t id) { return aclrtResetDevice(id); }
int acl_get_device(int32_t* id) { return aclrtGetDevice(id); }

uint32_t acl_model_id(const ai_model_info_t* m) { return m->npu.acl.model_id; }

// Looks the name up in the model description, so the record must be loaded.
int acl_index_by_name(const ai_model_info_t* m, const char* name, bool input, size_t* index) {
    return input ? aclmdlGetInputIndexByName(m->npu.acl.desc, name, index)
                 : aclmdlGetOutputIndexByName(m->npu.acl.desc, name, index);
}

// Returns an empty buffer (null handle) when there is no dataset or the dataset has no buffer at
// `index`.
npu_buffer_t acl_buffer(const ai_model_info_t* m, size_t index, bool input) {
    auto* ds = input ? m->npu.acl.input_dataset : m->npu.acl.output_dataset;
    aclDataBuffer* buf = ds == nullptr ? nullptr : aclmdlGetDatasetBuffer(ds, index);
    if (buf == nullptr) return {};
    // Stride is 0 because ACL data buffers carry no stride.
    return {buf, aclGetDataBufferAddr(buf), aclGetDataBufferSizeV2(buf), 0};
}

int acl_update_buffer(const npu_buffer_t& buf, void* addr) {
    // The buffer keeps its original size, so `addr` must point at memory of at least buf.size
    // bytes.
    return aclUpdateDataBuffer(static_cast<aclDataBuffer*>(buf.handle), addr, buf.size);
}

int32_t acl_execute(ai_model_info_t* m) {
    return aclmdlExecute(m->npu.acl.model_id, m->npu.acl.input_dataset, m->npu.acl.output_dataset);
}

int32_t acl_execute_async(ai_model_info_t* m) {
    // Runs on the default (null) stream, which is the stream acl_synchronize waits on.
    return aclmdlExecuteAsync(m->npu.acl.model_id, m->npu.acl.input_dataset, m->npu.acl.output_dataset, nullptr);
}

int acl_synchronize() { return aclrtSynchronizeStream(nullptr); }

// ACL inputs are N, H, W, C.
int32_t acl_input_resolution(const ai_model_info_t* m, size_t index, ai_resolution_t* resolution) {
    aclmdlIODims dims{};
    // At least three dims are required. With N, H, W, C, dims [1, 480, 640, 3] give height 480
    // (dimCount - 3) and width 640 (dimCount - 2).
    if (aclmdlGetInputDims(m->npu.acl.desc, index, &dims) != ACL_SUCCESS || dims.dimCount < 3) {
        AI_LOGE("aclmdlGetInputDims is error! ");
        return -1;
    }
    resolution->height = static_cast<uint32_t>(dims.dims[dims.dimCount - 3]);
    resolution->width = static_cast<uint32_t>(dims.dims[dims.dimCount - 2]);
    return 0;
}

uint32_t acl_output_count(const ai_model_info_t* m) {
    return static_cast<uint32_t>(aclmdlGetNumOutputs(m->npu.acl.desc));
}

int acl_output_type(const ai_model_info_t* m, size_t index) {
    return static_cast<int>(aclmdlGetOutputDataType(m->npu.acl.desc, index));
}

bool acl_describe_output(const ai_model_info_t* m, size_t index, npu_tensor_info_t* out) {
    aclmdlIODims dims{};
    if (aclmdlGetOutputDims(m->npu.acl.desc, index, &dims) != ACL_SUCCESS) return false;
    // The dimensions are copied up to ACL_MAX_DIM_CNT, so a bad dimCount cannot run past the
    // array.
    out->dims.assign(dims.dims, dims.dims + std::min<size_t>(dims.dimCount, ACL_MAX_DIM_CNT));
    out->size = aclmdlGetOutputSizeByIndex(m->npu.acl.desc, index);
    out->type = aclmdlGetOutputDataType(m->npu.acl.desc, index);
    return true;
}

}  // namespace

// labels_on_load is false, so a load through this table does not read the record's label file.
const npu_backend_t npu_acl_backend = {
    .start = acl_start,
    .stop = acl_stop,
    .load = acl_load_record,
    .unload = acl_deinit_record,
    .regular_inputs = acl_regular_inputs,
    .pixel_format = acl_pixel_format,
    .labels_on_load = false,
    .set_device = acl_set_device,
    .reset_device = acl_reset_device,
    .get_device = acl_get_device,
    .model_id = acl_model_id,
    .index_by_name = acl_index_by_name,
    .buffer = acl_buffer,
    .update_buffer = acl_update_buffer,
    .input_addr_warning = "aclmdlGetInputIndexByName parm: by_name(%s) is unvaild!, use by_index(%ld)!",
    .execute = acl_execute,
    .execute_async = acl_execute_async,
    .synchronize = acl_synchronize,
    .input_resolution = acl_input_resolution,
    .output_count = acl_output_count,
    .output_type = acl_output_type,
    .describe_output = acl_describe_output,
};
