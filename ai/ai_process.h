// The NPU runtime wrapper: the two NPU back-ends (SVP_NPU on the SVP runtime,
// NPU on the ACL runtime) behind one set of operations on a model record of
// the AI state's table: start and stop a back-end, load and unload models,
// bind a thread to a back-end's device, point an input at frame memory, run
// a model, read label files.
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

// Operations no caller uses.

// Input 0's size, the last two dimensions of an output (by name, or index)
// and their ratio to the input width.
struct ap_scale_info_t {
    uint32_t input_width;
    uint32_t input_height;
    uint32_t output_height;  // second-to-last dimension
    uint32_t output_width;   // last dimension
    float height_ratio;      // output_height / input_width
    float width_ratio;       // output_width / input_width
};
int32_t ap_npu_get_scale_info(ai_model_info_t* model, const char* output_name, size_t output_index,
                              ap_scale_info_t* info);
// Writes four 32-bit values into the first 16 bytes of each named input. 0 or -1.
int32_t ap_npu_set_cfg_data(ai_model_info_t* model, const char* const* input_names, const uint32_t (*values)[4],
                            uint32_t count);
// Writes every output buffer into its own file under `dir`, named
// "Output_<index>_Dim_<d>..._Size_<bytes>_Type_<type>.bin", then syncs. 0 or -1.
int32_t ap_ai_npu_dump_output_data(ai_model_info_t* model, const char* dir);
// Boxes of a detector with a count output (its first f32 value) and a box
// output (rows of six f32: x1, y1, x2, y2, score, class): the boxes whose
// score is above the threshold, corners divided by the input size, at most
// max_count. 0 or -1.
int32_t ap_npu_get_roi_boxs(ai_model_info_t* model, const char* const out_nodes_name[2], float threshold,
                            ai_detect_box_t* boxes, uint32_t max_count, uint32_t* box_count);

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
};
uint32_t ap_get_output_count(const ai_model_info_t* model);
// {nullptr, 0} for an index past the count or a model not loaded.
ap_output_buf_t ap_get_output_buf(const ai_model_info_t* model, uint32_t index);

// Decoding of a model's last run into boxes (ai/yolo_process does the
// work; these look the output buffers up). Detection models: boxes
// normalised to the model input, at most max_count, *out_count always set;
// the output count picks the decoder (3 outputs YOLOv8, 5 YOLOv6). The plate
// drivers read the NPU back-end's outputs only. 0, or -1 when the outputs
// do not fit (logged; no boxes). The caller holds the model lock.
int32_t ap_npu_output_onnx_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                  uint32_t* out_count, const std::atomic<uint8_t>* class_mask, float threshold);
int32_t ap_npu_output_onnx_yolov8_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                         uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                                         float threshold);
int32_t ap_npu_output_onnx_yolov6_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                         uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                                         float threshold);
int32_t ap_npu_output_onnx_plate_detect_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                               uint32_t* out_count, char* plate_text, int32_t* plate_info,
                                               float threshold);
int32_t ap_npu_output_onnx_plate_recognize_result(ai_model_info_t* model, char* plate_text, int32_t* plate_info);
