// The NPU wrapper's back-end operations table: what differs between the two
// NPU runtimes (SVP_NPU on the SVP runtime, NPU on the ACL runtime), one
// entry per operation. The wrapper's functions (ai_process.cpp and
// ai_process_unused.cpp) do the checks, the logs both share and the steps
// around them once, and call a record's back-end through this table; only
// ai/npu_backend_svp.cpp and ai/npu_backend_acl.cpp include a runtime header.
//
// Internal to the NPU wrapper: other modules use ai/ai_process.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_process.h"

// One data buffer of a model's input or output dataset: the runtime's
// buffer handle (null when there is none) and what it holds.
struct npu_buffer_t {
    void* handle = nullptr;
    void* addr = nullptr;
    size_t size = 0;    // bytes
    size_t stride = 0;  // bytes; the SVP runtime's only
};

// An output's dimensions, size in bytes and runtime data type.
struct npu_tensor_info_t {
    std::vector<int64_t> dims;
    size_t size = 0;
    int type = 0;
};

struct npu_backend_t {
    // Starts the runtime on device 0 (the calling thread bound to it); 0 or -1.
    int32_t (*start)(const char* config_path);
    // Unbinds device 0 and ends the runtime (after its records are unloaded).
    void (*stop)();
    // Loads the record's model and makes its datasets: 0, -1 (nothing left
    // allocated) or -2 (loaded already).
    int32_t (*load)(ai_model_info_t* m);
    // Unloads the model and frees its datasets; the unload's status.
    int32_t (*unload)(ai_model_info_t* m);
    // Regular inputs of the loaded record (those a frame may be pointed at);
    // 0 without an input dataset.
    size_t (*regular_inputs)(const ai_model_info_t* m);
    // The pixel format the model's first input stage takes (OT_PIXEL_FORMAT_*).
    uint32_t (*pixel_format)(const ai_model_info_t* m);
    // Whether a load reads the record's label file.
    bool labels_on_load;

    int (*set_device)(int32_t device_id);
    int (*reset_device)(int32_t device_id);
    int (*get_device)(int32_t* device_id);

    // The runtime's id of the loaded model.
    uint32_t (*model_id)(const ai_model_info_t* m);
    // An input's or output's index by name; the runtime's status.
    int (*index_by_name)(const ai_model_info_t* m, const char* name, bool input, size_t* index);
    npu_buffer_t (*buffer)(const ai_model_info_t* m, size_t index, bool input);
    // Points a buffer at other memory of the buffer's size and stride.
    int (*update_buffer)(const npu_buffer_t& buf, void* addr);
    // The warning of ap_get_input_data_addr for a name not found.
    const char* input_addr_warning;

    int32_t (*execute)(ai_model_info_t* m);
    int32_t (*execute_async)(ai_model_info_t* m);
    int (*synchronize)();

    // Width and height of an input; logs and -1 when the runtime has none.
    int32_t (*input_resolution)(const ai_model_info_t* m, size_t index, ai_resolution_t* resolution);
    uint32_t (*output_count)(const ai_model_info_t* m);
    int (*output_type)(const ai_model_info_t* m, size_t index);
    bool (*describe_output)(const ai_model_info_t* m, size_t index, npu_tensor_info_t* out);
};

extern const npu_backend_t npu_svp_backend;
extern const npu_backend_t npu_acl_backend;

inline const npu_backend_t& npu_backend(npu_type_t type) {
    return type == SVP_NPU ? npu_svp_backend : npu_acl_backend;
}
inline const npu_backend_t& npu_backend(const ai_model_info_t* m) { return npu_backend(m->npu_type); }

// Shared steps of the wrapper (ai_process.cpp).

// Reads the record's label file into its names and class mask.
void npu_read_labels(ai_model_info_t* m);
// The input or output index by name (a warning and `index` when the name is
// unknown), or `index` without a name.
size_t npu_pick_index(const ai_model_info_t* m, const char* name, size_t index, bool input, const char* warning);
