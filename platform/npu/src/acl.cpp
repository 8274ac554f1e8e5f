// The ACL runtime stand-in: the acl, aclrt and aclmdl calls over the shared
// engine.
#include <cstring>

#include "acl.h"
#include "engine.h"
#include "mpi_core.h"

using npu_core::buffer_obj;
using npu_core::dataset_obj;
using npu_core::desc_obj;
using ss_mpi_core::call;
using ss_mpi_core::call_value;

namespace {

// Each entry point below reaches the engine's state (models, allocations, descriptions, datasets,
// buffers) through this ACL runtime accessor.
npu_core::runtime& rt() { return npu_core::acl_runtime(); }

// The call log records a returned handle only as 1 (non-null) or 0 (null), never as an address.
long long logged_ptr(void* p) { return p != nullptr ? 1 : 0; }

// The caller's opaque handles are the engine's objects.
desc_obj* obj(const aclmdlDesc* p) { return reinterpret_cast<desc_obj*>(const_cast<aclmdlDesc*>(p)); }
// The casts drop const so that handles from const parameters of the C API can reach engine methods
// taking plain pointers; a null handle passes through as null.
dataset_obj* obj(const aclmdlDataset* p) { return reinterpret_cast<dataset_obj*>(const_cast<aclmdlDataset*>(p)); }
buffer_obj* obj(const aclDataBuffer* p) { return reinterpret_cast<buffer_obj*>(const_cast<aclDataBuffer*>(p)); }
// The reverse of obj(): an engine object pointer becomes the caller's opaque handle type, with no
// check.
template <class T, class U>
T* handle(U* p) {
    return reinterpret_cast<T*>(p);
}

// Picks input or output tensor number index; callers below treat a null result as a bad handle or
// index and return 0, null or an error.
const npu_core::tensor_desc* tensor(const aclmdlDesc* desc, size_t index, bool input) {
    return rt().tensor(obj(desc), index, input);
}

aclError dims_of(const aclmdlDesc* desc, size_t index, aclmdlIODims* dims, bool input) {
    const auto* t = tensor(desc, index, input);
    if (t == nullptr || dims == nullptr) return ACL_ERROR_INVALID_PARAM;
    *dims = {};
    std::strncpy(dims->name, t->name.c_str(), sizeof dims->name - 1);
    dims->dimCount = t->dims.size();
    for (size_t i = 0; i < t->dims.size(); ++i) dims->dims[i] = t->dims[i];
    return ACL_SUCCESS;
}

// The engine's int status passes through unchanged as the ACL error code.
aclError index_by_name(const aclmdlDesc* desc, const char* name, size_t* index, bool input) {
    return static_cast<aclError>(rt().index_of(obj(desc), name, input, index));
}

}  // namespace

extern "C" {

// Each call() wrapper logs the call under its name and listed arguments, and a test can inject a
// fault under that name; the config path is ignored.
aclError aclInit(const char*) {
    return call("aclInit", {}, [] { return rt().init(); });
}

aclError aclFinalize(void) {
    return call("aclFinalize", {}, [] { return rt().finalize(); });
}

aclError aclrtSetDevice(int32_t deviceId) {
    return call("aclrtSetDevice", {deviceId}, [&] { return rt().set_device(deviceId); });
}

aclError aclrtResetDevice(int32_t deviceId) {
    return call("aclrtResetDevice", {deviceId}, [&] { return rt().reset_device(deviceId); });
}

// Not wrapped in call(), so this query is neither logged nor open to fault injection.
aclError aclrtGetDevice(int32_t* deviceId) { return rt().get_device(deviceId); }

aclError aclrtGetRunMode(aclrtRunMode* runMode) {
    return call("aclrtGetRunMode", {}, [&] {
        // The null check comes before the init check, so a null runMode gives INVALID_PARAM even
        // before aclInit.
        if (runMode == nullptr) return ACL_ERROR_INVALID_PARAM;
        if (!rt().ready()) return ACL_ERROR_UNINITIALIZE;
        *runMode = ACL_DEVICE;
        return ACL_SUCCESS;
    });
}

aclError aclrtMalloc(void** devPtr, size_t size, aclrtMemMallocPolicy policy) {
    // The policy is logged but not passed on: every policy allocates the same way.
    return call("aclrtMalloc", {static_cast<long long>(size), policy}, [&] { return rt().malloc(devPtr, size); });
}

aclError aclrtFree(void* devPtr) {
    // Logged without the address; freeing memory this runtime did not allocate is reported by the
    // engine, not here.
    return call("aclrtFree", {}, [&] { return rt().free(devPtr); });
}

aclError aclmdlQuerySize(const char* fileName, size_t* workSize, size_t* weightSize) {
    return call("aclmdlQuerySize", {}, [&] {
        if (workSize == nullptr || weightSize == nullptr) return ACL_ERROR_INVALID_PARAM;
        int status = 0;
        auto c = rt().read_file(fileName, &status);
        // A missing or unreadable file returns whatever status read_file set.
        if (!c) return status;
        // A container built for the other runtime is refused, so an SVP model file gives
        // INVALID_FILE here.
        if (c->desc.back != npu_core::backend::acl) return ACL_ERROR_INVALID_FILE;
        *workSize = c->desc.work_size;
        *weightSize = c->desc.weight_size;
        return ACL_SUCCESS;
    });
}

aclError aclmdlLoadFromFileWithMem(const char* modelPath, uint32_t* modelId, void* workPtr, size_t workSize,
                                   void* weightPtr, size_t weightSize) {
    // The two sizes are logged as the call's arguments.
    return call("aclmdlLoadFromFileWithMem", {static_cast<long long>(workSize), static_cast<long long>(weightSize)},
                [&] {
                    if (modelId == nullptr) return ACL_ERROR_INVALID_PARAM;
                    int status = 0;
                    auto c = rt().read_file(modelPath, &status);
                    if (!c) return status;
                    // The model lives in the memory the caller gave it.
                    if (workSize < c->desc.work_size || weightSize < c->desc.weight_size ||
                        !rt().owns(workPtr, c->desc.work_size) || !rt().owns(weightPtr, c->desc.weight_size))
                        return ACL_ERROR_INVALID_PARAM;
                    // The container is moved into the runtime, which assigns the model id.
                    return rt().load_container(std::move(*c), modelId);
                });
}

aclError aclmdlUnload(uint32_t modelId) {
    return call("aclmdlUnload", {modelId}, [&] { return rt().unload(modelId); });
}

aclmdlDesc* aclmdlCreateDesc(void) {
    return call_value<aclmdlDesc*>(
        "aclmdlCreateDesc", {}, nullptr, [] { return handle<aclmdlDesc>(rt().create_desc()); },
        [](aclmdlDesc* p) { return logged_ptr(p); });
}

aclError aclmdlDestroyDesc(aclmdlDesc* modelDesc) {
    return call("aclmdlDestroyDesc", {}, [&] { return rt().destroy_desc(obj(modelDesc)); });
}

aclError aclmdlGetDesc(aclmdlDesc* modelDesc, uint32_t modelId) {
    return call("aclmdlGetDesc", {modelId}, [&] { return rt().get_desc(obj(modelDesc), modelId); });
}

size_t aclmdlGetNumInputs(const aclmdlDesc* modelDesc) {
    const auto* d = rt().described(obj(modelDesc));
    // A handle that described() gives no model for counts as 0 inputs, same as a model with none.
    return d == nullptr ? 0 : d->inputs.size();
}

size_t aclmdlGetNumOutputs(const aclmdlDesc* modelDesc) {
    const auto* d = rt().described(obj(modelDesc));
    return d == nullptr ? 0 : d->outputs.size();
}

size_t aclmdlGetInputSizeByIndex(const aclmdlDesc* modelDesc, size_t index) {
    const auto* t = tensor(modelDesc, index, true);
    // Size 0 means a bad handle or index.
    return t == nullptr ? 0 : t->size;
}

size_t aclmdlGetOutputSizeByIndex(const aclmdlDesc* modelDesc, size_t index) {
    const auto* t = tensor(modelDesc, index, false);
    return t == nullptr ? 0 : t->size;
}

aclDataType aclmdlGetInputDataType(const aclmdlDesc* modelDesc, size_t index) {
    const auto* t = tensor(modelDesc, index, true);
    // NPU_DT_UNDEFINED (-1) marks a bad handle or index.
    return t == nullptr ? NPU_DT_UNDEFINED : t->data_type;
}

aclDataType aclmdlGetOutputDataType(const aclmdlDesc* modelDesc, size_t index) {
    const auto* t = tensor(modelDesc, index, false);
    return t == nullptr ? NPU_DT_UNDEFINED : t->data_type;
}

aclError aclmdlGetInputDims(const aclmdlDesc* modelDesc, size_t index, aclmdlIODims* dims) {
    return call("aclmdlGetInputDims", {static_cast<long long>(index)},
                [&] { return dims_of(modelDesc, index, dims, true); });
}

aclError aclmdlGetOutputDims(const aclmdlDesc* modelDesc, size_t index, aclmdlIODims* dims) {
    return call("aclmdlGetOutputDims", {static_cast<long long>(index)},
                [&] { return dims_of(modelDesc, index, dims, false); });
}

const char* aclmdlGetInputNameByIndex(const aclmdlDesc* modelDesc, size_t index) {
    const auto* t = tensor(modelDesc, index, true);
    // The pointer is into the engine's own string and stays valid only while that tensor
    // description lives.
    return t == nullptr ? nullptr : t->name.c_str();
}

const char* aclmdlGetOutputNameByIndex(const aclmdlDesc* modelDesc, size_t index) {
    const auto* t = tensor(modelDesc, index, false);
    return t == nullptr ? nullptr : t->name.c_str();
}

aclError aclmdlGetInputIndexByName(const aclmdlDesc* modelDesc, const char* name, size_t* index) {
    return call("aclmdlGetInputIndexByName", {}, [&] { return index_by_name(modelDesc, name, index, true); });
}

aclError aclmdlGetOutputIndexByName(const aclmdlDesc* modelDesc, const char* name, size_t* index) {
    return call("aclmdlGetOutputIndexByName", {}, [&] { return index_by_name(modelDesc, name, index, false); });
}

aclError aclmdlGetFirstAippInfo(uint32_t modelId, size_t index, aclmdlAippInfo* aippInfo) {
    return call("aclmdlGetFirstAippInfo", {modelId, static_cast<long long>(index)}, [&] {
        auto m = rt().find(modelId);
        // Checks run in this order: model id, then the pointer and index range, then the
        // input-format stage. For a model with two inputs and an input format, index 1 gives
        // NO_AIPP_INFO and index 2 gives INVALID_PARAM.
        if (!m) return ACL_ERROR_INVALID_MODEL_ID;
        if (aippInfo == nullptr || index >= m->desc.inputs.size()) return ACL_ERROR_INVALID_PARAM;
        if (index != 0 || !m->desc.input_format) return ACL_ERROR_NO_AIPP_INFO;
        const auto& t = m->desc.inputs[0];
        *aippInfo = {*m->desc.input_format, static_cast<int32_t>(t.width), static_cast<int32_t>(t.height)};
        return ACL_SUCCESS;
    });
}

aclmdlDataset* aclmdlCreateDataset(void) {
    return call_value<aclmdlDataset*>(
        "aclmdlCreateDataset", {}, nullptr, [] { return handle<aclmdlDataset>(rt().create_dataset()); },
        [](aclmdlDataset* p) { return logged_ptr(p); });
}

aclError aclmdlDestroyDataset(const aclmdlDataset* dataset) {
    return call("aclmdlDestroyDataset", {}, [&] { return rt().destroy_dataset(obj(dataset)); });
}

aclError aclmdlAddDatasetBuffer(aclmdlDataset* dataset, aclDataBuffer* dataBuffer) {
    return call("aclmdlAddDatasetBuffer", {}, [&] { return rt().add_buffer(obj(dataset), obj(dataBuffer)); });
}

// Like the getters below, not logged and not open to fault injection.
size_t aclmdlGetDatasetNumBuffers(const aclmdlDataset* dataset) { return rt().num_buffers(obj(dataset)); }

aclDataBuffer* aclmdlGetDatasetBuffer(const aclmdlDataset* dataset, size_t index) {
    return handle<aclDataBuffer>(rt().get_buffer(obj(dataset), index));
}

aclDataBuffer* aclCreateDataBuffer(void* data, size_t size) {
    return call_value<aclDataBuffer*>(
        "aclCreateDataBuffer", {static_cast<long long>(size)}, nullptr,
        [&] { return handle<aclDataBuffer>(rt().create_buffer(data, size, size)); },
        [](aclDataBuffer* p) { return logged_ptr(p); });
}

aclError aclDestroyDataBuffer(const aclDataBuffer* dataBuffer) {
    return call("aclDestroyDataBuffer", {}, [&] { return rt().destroy_buffer(obj(dataBuffer)); });
}

aclError aclUpdateDataBuffer(aclDataBuffer* dataBuffer, void* data, size_t size) {
    // As in creation, the new size doubles as the stride.
    return call("aclUpdateDataBuffer", {static_cast<long long>(size)},
                [&] { return rt().update_buffer(obj(dataBuffer), data, size, size); });
}

void* aclGetDataBufferAddr(const aclDataBuffer* dataBuffer) {
    // buffer_info copies the engine's record into this local object; an unknown handle gives null
    // here and 0 in the size getter.
    buffer_obj b;
    return rt().buffer_info(obj(dataBuffer), &b) ? b.data : nullptr;
}

size_t aclGetDataBufferSizeV2(const aclDataBuffer* dataBuffer) {
    buffer_obj b;
    return rt().buffer_info(obj(dataBuffer), &b) ? b.size : 0;
}

aclError aclmdlExecute(uint32_t modelId, const aclmdlDataset* input, aclmdlDataset* output) {
    return call("aclmdlExecute", {modelId}, [&] { return rt().execute(modelId, obj(input), obj(output)); });
}

aclError aclmdlExecuteAsync(uint32_t modelId, const aclmdlDataset* input, aclmdlDataset* output, aclrtStream) {
    // The stream is ignored: this runs the same synchronous execute, so the outputs are ready on
    // return.
    return call("aclmdlExecuteAsync", {modelId}, [&] { return rt().execute(modelId, obj(input), obj(output)); });
}

aclError aclrtSynchronizeStream(aclrtStream) {
    // Nothing is ever pending on a stream, so this only reports whether the runtime is
    // initialised.
    return call("aclrtSynchronizeStream", {}, [] { return rt().ready() ? ACL_SUCCESS : ACL_ERROR_UNINITIALIZE; });
}

}  // extern "C"
