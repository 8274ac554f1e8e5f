// The SVP NPU runtime stand-in: the svp_acl_ calls over the shared engine.
#include <cstring>

#include "engine.h"
#include "mpi_core.h"
#include "svp_acl.h"

using npu_core::buffer_obj;
using npu_core::dataset_obj;
using npu_core::desc_obj;
using ss_mpi_core::call;
using ss_mpi_core::call_value;

namespace {

// The caller's opaque handles are the engine's objects.
desc_obj* obj(const svp_acl_mdl_desc* p) { return reinterpret_cast<desc_obj*>(const_cast<svp_acl_mdl_desc*>(p)); }
// Each obj overload drops const only so that the engine's calls accept handles the API passes as
// const. Whether a pointer is one the engine made is left to the engine's own tables.
dataset_obj* obj(const svp_acl_mdl_dataset* p) {
    return reinterpret_cast<dataset_obj*>(const_cast<svp_acl_mdl_dataset*>(p));
}
buffer_obj* obj(const svp_acl_data_buffer* p) {
    return reinterpret_cast<buffer_obj*>(const_cast<svp_acl_data_buffer*>(p));
}
// Turns an engine object back into the caller's opaque type. A null result stays null.
template <class T, class U>
T* handle(U* p) {
    return reinterpret_cast<T*>(p);
}

// Every call in this file goes to the SVP runtime, so the status codes it returns are that
// runtime's.
npu_core::runtime& rt() { return npu_core::svp_runtime(); }

// Logs only whether a pointer came back (1) or not (0), so the log records the outcome without the
// address.
long long logged_ptr(void* p) { return p != nullptr ? 1 : 0; }

// Null when the description is unknown or unfilled, or when the index is past its inputs or
// outputs.
const npu_core::tensor_desc* tensor(const svp_acl_mdl_desc* desc, size_t index, bool input) {
    return rt().tensor(obj(desc), index, input);
}

// Fills dims from the tensor's name and dimensions.
svp_acl_error dims_of(const svp_acl_mdl_desc* desc, size_t index, svp_acl_mdl_io_dims* dims, bool input) {
    const auto* t = tensor(desc, index, input);
    // A bad description or index and a null dims both give INVALID_PARAM.
    if (t == nullptr || dims == nullptr) return SVP_ACL_ERROR_INVALID_PARAM;
    *dims = {};
    std::strncpy(dims->name, t->name.c_str(), sizeof dims->name - 1);
    dims->dim_count = t->dims.size();
    for (size_t i = 0; i < t->dims.size(); ++i) dims->dims[i] = t->dims[i];
    return SVP_ACL_SUCCESS;
}

// The engine answers with the SVP runtime's codes, so its int is cast straight to svp_acl_error.
svp_acl_error index_by_name(const svp_acl_mdl_desc* desc, const char* name, size_t* index, bool input) {
    return static_cast<svp_acl_error>(rt().index_of(obj(desc), name, input, index));
}

}  // namespace

extern "C" {

// The configuration path is ignored. The call wrapper may fail this call or log it before the
// runtime is initialized.
svp_acl_error svp_acl_init(const char*) {
    return call("svp_acl_init", {}, [] { return rt().init(); });
}

svp_acl_error svp_acl_finalize(void) {
    return call("svp_acl_finalize", {}, [] { return rt().finalize(); });
}

svp_acl_error svp_acl_rt_set_device(int32_t device_id) {
    return call("svp_acl_rt_set_device", {device_id}, [&] { return rt().set_device(device_id); });
}

svp_acl_error svp_acl_rt_reset_device(int32_t device_id) {
    return call("svp_acl_rt_reset_device", {device_id}, [&] { return rt().reset_device(device_id); });
}

// Calls the engine directly, without the wrapper, so this call is never logged or failed on
// purpose.
svp_acl_error svp_acl_rt_get_device(int32_t* device_id) { return rt().get_device(device_id); }

// The null check comes before the readiness check, so a null argument reports INVALID_PARAM even
// before init. Once initialized, the mode is always SVP_ACL_DEVICE.
svp_acl_error svp_acl_rt_get_run_mode(svp_acl_rt_run_mode* run_mode) {
    return call("svp_acl_rt_get_run_mode", {}, [&] {
        if (run_mode == nullptr) return SVP_ACL_ERROR_INVALID_PARAM;
        if (!rt().ready()) return SVP_ACL_ERROR_UNINITIALIZE;
        *run_mode = SVP_ACL_DEVICE;
        return SVP_ACL_SUCCESS;
    });
}

// The policy only goes into the log. The allocation is the same as for every other malloc.
svp_acl_error svp_acl_rt_malloc(void** dev_ptr, size_t size, svp_acl_rt_mem_malloc_policy policy) {
    return call("svp_acl_rt_malloc", {static_cast<long long>(size), policy},
                [&] { return rt().malloc(dev_ptr, size); });
}

// Cached allocation uses the same engine call as svp_acl_rt_malloc, so the two differ only in the
// name logged.
svp_acl_error svp_acl_rt_malloc_cached(void** dev_ptr, size_t size, svp_acl_rt_mem_malloc_policy policy) {
    return call("svp_acl_rt_malloc_cached", {static_cast<long long>(size), policy},
                [&] { return rt().malloc(dev_ptr, size); });
}

svp_acl_error svp_acl_rt_mem_flush(void* dev_ptr, size_t size) {
    return call("svp_acl_rt_mem_flush", {static_cast<long long>(size)}, [&] { return rt().flush(dev_ptr, size); });
}

svp_acl_error svp_acl_rt_free(void* dev_ptr) {
    return call("svp_acl_rt_free", {}, [&] { return rt().free(dev_ptr); });
}

// Only the model's size is logged. The bytes go straight to the engine, which gives the new model
// its id.
svp_acl_error svp_acl_mdl_load_from_mem(const void* model, size_t model_size, uint32_t* model_id) {
    return call("svp_acl_mdl_load_from_mem", {static_cast<long long>(model_size)}, [&] {
        return rt().load(static_cast<const std::uint8_t*>(model), model_size, model_id);
    });
}

svp_acl_error svp_acl_mdl_unload(uint32_t model_id) {
    return call("svp_acl_mdl_unload", {model_id}, [&] { return rt().unload(model_id); });
}

// The final lambda turns the returned handle into 1 or 0 for the log.
svp_acl_mdl_desc* svp_acl_mdl_create_desc(void) {
    return call_value<svp_acl_mdl_desc*>(
        "svp_acl_mdl_create_desc", {}, nullptr,
        [] { return handle<svp_acl_mdl_desc>(rt().create_desc()); },
        [](svp_acl_mdl_desc* p) { return logged_ptr(p); });
}

svp_acl_error svp_acl_mdl_destroy_desc(svp_acl_mdl_desc* desc) {
    return call("svp_acl_mdl_destroy_desc", {}, [&] { return rt().destroy_desc(obj(desc)); });
}

svp_acl_error svp_acl_mdl_get_desc(svp_acl_mdl_desc* desc, uint32_t model_id) {
    return call("svp_acl_mdl_get_desc", {model_id}, [&] { return rt().get_desc(obj(desc), model_id); });
}

// An unknown or unfilled description gives 0, the same answer as a model with no inputs. Getters
// like this one skip the wrapper.
size_t svp_acl_mdl_get_num_inputs(const svp_acl_mdl_desc* desc) {
    const auto* d = rt().described(obj(desc));
    return d == nullptr ? 0 : d->inputs.size();
}

size_t svp_acl_mdl_get_num_outputs(const svp_acl_mdl_desc* desc) {
    const auto* d = rt().described(obj(desc));
    return d == nullptr ? 0 : d->outputs.size();
}

// The size and stride getters return 0 for a bad description or index, so 0 cannot tell an error
// apart from an empty tensor.
size_t svp_acl_mdl_get_input_size_by_index(const svp_acl_mdl_desc* desc, size_t index) {
    const auto* t = tensor(desc, index, true);
    return t == nullptr ? 0 : t->size;
}

size_t svp_acl_mdl_get_output_size_by_index(const svp_acl_mdl_desc* desc, size_t index) {
    const auto* t = tensor(desc, index, false);
    return t == nullptr ? 0 : t->size;
}

size_t svp_acl_mdl_get_input_default_stride(const svp_acl_mdl_desc* desc, size_t index) {
    const auto* t = tensor(desc, index, true);
    return t == nullptr ? 0 : t->stride;
}

size_t svp_acl_mdl_get_output_default_stride(const svp_acl_mdl_desc* desc, size_t index) {
    const auto* t = tensor(desc, index, false);
    return t == nullptr ? 0 : t->stride;
}

// A bad description or index gives NPU_DT_UNDEFINED.
svp_acl_data_type svp_acl_mdl_get_input_data_type(const svp_acl_mdl_desc* desc, size_t index) {
    const auto* t = tensor(desc, index, true);
    return t == nullptr ? NPU_DT_UNDEFINED : t->data_type;
}

svp_acl_data_type svp_acl_mdl_get_output_data_type(const svp_acl_mdl_desc* desc, size_t index) {
    const auto* t = tensor(desc, index, false);
    return t == nullptr ? NPU_DT_UNDEFINED : t->data_type;
}

svp_acl_error svp_acl_mdl_get_input_dims(const svp_acl_mdl_desc* desc, size_t index, svp_acl_mdl_io_dims* dims) {
    return call("svp_acl_mdl_get_input_dims", {static_cast<long long>(index)},
                [&] { return dims_of(desc, index, dims, true); });
}

svp_acl_error svp_acl_mdl_get_output_dims(const svp_acl_mdl_desc* desc, size_t index, svp_acl_mdl_io_dims* dims) {
    return call("svp_acl_mdl_get_output_dims", {static_cast<long long>(index)},
                [&] { return dims_of(desc, index, dims, false); });
}

// The pointer refers to the model's own string. It stays valid while the description still holds
// that model through its shared pointer.
const char* svp_acl_mdl_get_input_name_by_index(const svp_acl_mdl_desc* desc, size_t index) {
    const auto* t = tensor(desc, index, true);
    return t == nullptr ? nullptr : t->name.c_str();
}

const char* svp_acl_mdl_get_output_name_by_index(const svp_acl_mdl_desc* desc, size_t index) {
    const auto* t = tensor(desc, index, false);
    return t == nullptr ? nullptr : t->name.c_str();
}

// Looks the name up through the engine, which returns 0, INVALID_PARAM or NOT_FOUND.
svp_acl_error svp_acl_mdl_get_input_index_by_name(const svp_acl_mdl_desc* desc, const char* name, size_t* index) {
    return call("svp_acl_mdl_get_input_index_by_name", {},
                [&] { return index_by_name(desc, name, index, true); });
}

svp_acl_error svp_acl_mdl_get_output_index_by_name(const svp_acl_mdl_desc* desc, const char* name, size_t* index) {
    return call("svp_acl_mdl_get_output_index_by_name", {},
                [&] { return index_by_name(desc, name, index, false); });
}

// Works from the model id, not a description. The checks run in order: unknown model, then null
// info or an index past the inputs, then missing AIPP. With two inputs and an input format, index
// 1 gives NO_AIPP_INFO and index 2 gives INVALID_PARAM.
svp_acl_error svp_acl_mdl_get_first_aipp_info(uint32_t model_id, size_t index, svp_acl_mdl_aipp_info* info) {
    return call("svp_acl_mdl_get_first_aipp_info", {model_id, static_cast<long long>(index)}, [&] {
        auto m = rt().find(model_id);
        if (!m) return SVP_ACL_ERROR_INVALID_MODEL_ID;
        if (info == nullptr || index >= m->desc.inputs.size()) return SVP_ACL_ERROR_INVALID_PARAM;
        if (index != 0 || !m->desc.input_format) return SVP_ACL_ERROR_NO_AIPP_INFO;
        // Only input 0 carries AIPP info: the model's input format together with that input's
        // width and height cast to int32.
        const auto& t = m->desc.inputs[0];
        *info = {*m->desc.input_format, static_cast<int32_t>(t.width), static_cast<int32_t>(t.height)};
        return SVP_ACL_SUCCESS;
    });
}

// Hands out a new engine dataset as an opaque handle. Its creation is logged as 1 or 0.
svp_acl_mdl_dataset* svp_acl_mdl_create_dataset(void) {
    return call_value<svp_acl_mdl_dataset*>(
        "svp_acl_mdl_create_dataset", {}, nullptr,
        [] { return handle<svp_acl_mdl_dataset>(rt().create_dataset()); },
        [](svp_acl_mdl_dataset* p) { return logged_ptr(p); });
}

svp_acl_error svp_acl_mdl_destroy_dataset(const svp_acl_mdl_dataset* dataset) {
    return call("svp_acl_mdl_destroy_dataset", {}, [&] { return rt().destroy_dataset(obj(dataset)); });
}

// The engine decides whether both handles are valid before linking the buffer into the dataset.
svp_acl_error svp_acl_mdl_add_dataset_buffer(svp_acl_mdl_dataset* dataset, svp_acl_data_buffer* buffer) {
    return call("svp_acl_mdl_add_dataset_buffer", {}, [&] { return rt().add_buffer(obj(dataset), obj(buffer)); });
}

// Not logged. An unknown dataset's count comes from the engine.
size_t svp_acl_mdl_get_dataset_num_buffers(const svp_acl_mdl_dataset* dataset) { return rt().num_buffers(obj(dataset)); }

// The returned handle is the same buffer object that was added, not a copy.
svp_acl_data_buffer* svp_acl_mdl_get_dataset_buffer(const svp_acl_mdl_dataset* dataset, size_t index) {
    return handle<svp_acl_data_buffer>(rt().get_buffer(obj(dataset), index));
}

// Size and stride are logged but the data address is not. The engine records the buffer so that
// later calls can recognise it.
svp_acl_data_buffer* svp_acl_create_data_buffer(void* data, size_t size, size_t stride) {
    return call_value<svp_acl_data_buffer*>(
        "svp_acl_create_data_buffer", {static_cast<long long>(size), static_cast<long long>(stride)}, nullptr,
        [&] { return handle<svp_acl_data_buffer>(rt().create_buffer(data, size, stride)); },
        [](svp_acl_data_buffer* p) { return logged_ptr(p); });
}

svp_acl_error svp_acl_destroy_data_buffer(const svp_acl_data_buffer* buffer) {
    return call("svp_acl_destroy_data_buffer", {}, [&] { return rt().destroy_buffer(obj(buffer)); });
}

// Replaces the address, size and stride in place, so the handle stays the same.
svp_acl_error svp_acl_update_data_buffer(svp_acl_data_buffer* buffer, void* data, size_t size, size_t stride) {
    return call("svp_acl_update_data_buffer", {static_cast<long long>(size), static_cast<long long>(stride)},
                [&] { return rt().update_buffer(obj(buffer), data, size, stride); });
}

// buffer_info copies the fields into a local. An unknown buffer gives a null address here and 0
// from the size and stride getters.
void* svp_acl_get_data_buffer_addr(const svp_acl_data_buffer* buffer) {
    buffer_obj b;
    return rt().buffer_info(obj(buffer), &b) ? b.data : nullptr;
}

size_t svp_acl_get_data_buffer_size(const svp_acl_data_buffer* buffer) {
    buffer_obj b;
    return rt().buffer_info(obj(buffer), &b) ? b.size : 0;
}

size_t svp_acl_get_data_buffer_stride(const svp_acl_data_buffer* buffer) {
    buffer_obj b;
    return rt().buffer_info(obj(buffer), &b) ? b.stride : 0;
}

// The input dataset is passed as const and the output is filled by the engine.
svp_acl_error svp_acl_mdl_execute(uint32_t model_id, const svp_acl_mdl_dataset* input, svp_acl_mdl_dataset* output) {
    return call("svp_acl_mdl_execute", {model_id}, [&] { return rt().execute(model_id, obj(input), obj(output)); });
}

// The stream is ignored and execution finishes before this returns. Only the name in the log
// differs from the synchronous call.
svp_acl_error svp_acl_mdl_execute_async(uint32_t model_id, const svp_acl_mdl_dataset* input,
                                        svp_acl_mdl_dataset* output, svp_acl_rt_stream) {
    return call("svp_acl_mdl_execute_async", {model_id}, [&] { return rt().execute(model_id, obj(input), obj(output)); });
}

// Work has already finished by the time execute returns, so synchronizing only checks that the
// runtime is initialized.
svp_acl_error svp_acl_rt_synchronize_stream(svp_acl_rt_stream) {
    return call("svp_acl_rt_synchronize_stream", {},
                [] { return rt().ready() ? SVP_ACL_SUCCESS : SVP_ACL_ERROR_UNINITIALIZE; });
}

}  // extern "C"
