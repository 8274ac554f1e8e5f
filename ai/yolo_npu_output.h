// The detection and plate drivers: decoding a model's last run into boxes
// or plate text. The decoders of ai/yolo_process do the work; these look
// the model's output buffers up through the NPU wrapper (ai/ai_process).
//
// Detection models: boxes normalised to the model input, at most max_count,
// *out_count always set; the output count picks the decoder (3 outputs
// YOLOv8, 5 YOLOv6); the YOLOv5/v7 driver takes three outputs in level
// order (grid 20, 40, 80) and no caller uses it. The plate drivers read the
// NPU back-end's outputs only. 0, or -1 when the outputs do not fit
// (logged; no boxes). The caller holds the model lock from the run to the
// end of the decoding.
#pragma once

#include <atomic>
#include <cstdint>

#include "ai/ai.h"

int32_t ap_npu_output_onnx_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                  uint32_t* out_count, const std::atomic<uint8_t>* class_mask, float threshold);
int32_t ap_npu_output_onnx_yolov8_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                         uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                                         float threshold);
int32_t ap_npu_output_onnx_yolov6_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                         uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                                         float threshold);
int32_t ap_npu_output_onnx_yolov5_v7_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                            uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                                            float threshold);
int32_t ap_npu_output_onnx_plate_detect_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                               uint32_t* out_count, char* plate_text, int32_t* plate_info,
                                               float threshold);
int32_t ap_npu_output_onnx_plate_recognize_result(ai_model_info_t* model, char* plate_text, int32_t* plate_info);
