// The NPU runtime wrapper: the two NPU back-ends (SVP_NPU on the SVP runtime,
// NPU on the ACL runtime) behind one set of operations on a model record of
// the AI state's table: start and stop a back-end, load and unload models,
// bind a thread to a back-end's device, point an input at frame memory, run
// a model, read label files.
//
// The pieces: ai_process.cpp (these operations, each record's back-end
// reached through the table of npu_backend.h), npu_backend_svp.cpp and
// npu_backend_acl.cpp (the two runtimes), ai_aicpu_task (the NPU back-end's
// AI-CPU thread), ai_process_unused.h (operations no caller uses), and
// yolo_npu_output.h (decoding a run's outputs into boxes, included here for
// the callers of the wrapper).
//
// The wrapper holds no lock: callers hold the AI state's model lock around
// a load, an unload, and a run together with the decoding of its outputs.
// Other threads than the one that started a back-end bind themselves with
// ap_npu_set_device before they update inputs or run, and release the
// binding with ap_npu_reset_device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ai/ai.h"
#include "ai/yolo_npu_output.h"

// Input size of a model in pixels.
struct ai_resolution_t {
    uint32_t width;
    uint32_t height;
};

// Starts a back-end on device 0 (the calling thread is bound to it); the NPU
// back-end also starts the AI-CPU task thread. 0 or -1.
int32_t ap_npu_init(npu_type_t npu_type, const char* acl_config_path);
// Unloads the loaded models of that back-end in the table, then stops it.
void ap_npu_deinit(npu_type_t npu_type, ai_model_info_t* models, uint32_t count);

// Loads every in-use record not yet loaded. Result: the status of the last
// in-use record (one found loaded counts as 0). A record that failed stays
// unloaded with nothing allocated: check the record's loaded flag before
// running or decoding it.
int32_t ap_init_models(ai_model_info_t* models, uint32_t count);
// Unloads every in-use record and gives back its buffers. Result: the status
// of the last SVP_NPU unload (0 when none).
int32_t ap_deinit_models(ai_model_info_t* models, uint32_t count);

int32_t ap_npu_set_device(ai_model_info_t* model, int32_t device_id);
int32_t ap_npu_reset_device(ai_model_info_t* model, int32_t device_id);
// 1 when the model's back-end reports device 0 bound to the calling thread.
int32_t ap_is_set_npu_device(ai_model_info_t* model);

// Makes an input (by name, or by index when the name is null or unknown) use
// the given memory, without a copy; the memory must hold the model's input
// size for as long as runs use it. The runtime's status.
int32_t ap_updata_input_data(ai_model_info_t* model, const char* name, size_t index, void* addr);
// The address an input's buffer uses now, or null.
void* ap_get_input_data_addr(ai_model_info_t* model, const char* name, size_t index);
// The address of an output's buffer (by name, or index), or null.
void* ap_get_output_data_addr(ai_model_info_t* model, const char* name, size_t index);

// Runs the model once, synchronously; the output buffers hold the results
// when it returns 0. A record that is not loaded is not run (-1).
int32_t ap_ai_npu_model_execute(ai_model_info_t* model);
int32_t ap_ai_npu_model_execute_async(ai_model_info_t* model);
int32_t ap_ai_npu_model_synchronize_stream(ai_model_info_t* model);

// Width and height of an input (SVP: N, C, H, W; NPU: N, H, W, C). 0 or -1.
int32_t ap_npu_get_input_resolution(ai_model_info_t* model, size_t index, ai_resolution_t* resolution);

// Reads the label file of every in-use record; always 0.
int32_t ap_get_ai_detect_names_with_file(ai_model_info_t* models, uint32_t count);
// A new text (the caller frees it with free()) of the label names joined by
// ","; 0 or -1.
int32_t ap_get_ai_detect_names_model_info(ai_model_info_t* model, char** names);

// The output buffers of a loaded model, for the output decoders: valid from
// a run that returned 0 until the next run or the unload (the caller holds
// the model lock). Not loaded: count 0.
struct ap_output_buf_t {
    const void* data;
    size_t size;  // bytes
    int type;     // the runtime's data type (NPU_DT_*)
};
uint32_t ap_get_output_count(const ai_model_info_t* model);
// {nullptr, 0, 0} for an index past the count or a model not loaded.
ap_output_buf_t ap_get_output_buf(const ai_model_info_t* model, uint32_t index);
