// Operations of the NPU wrapper that no caller uses: output scales, a
// configuration input's values, an output dump to files and the boxes of a
// detector with a count output. Same rules as ai_process.h: the caller holds
// the model lock around them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ai/ai.h"
#include "ai/ai_process.h"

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
