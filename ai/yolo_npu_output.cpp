// The detection and plate drivers (see yolo_npu_output.h): the output
// buffers of the last run, typed for the decoders of yolo_process.
#include "ai/yolo_npu_output.h"

#include <vector>

#include "ai/ai_process.h"
#include "ai/yolo_process.h"
#include "log/log.h"
#include "npu_common.h"

namespace {

// Anything other than float or int32 becomes YP_DATA_OTHER, which every type check of the decoders
// refuses.
yp_data_type_e decoder_type(int type) {
    if (type == NPU_DT_FLOAT) return YP_DATA_F32;
    if (type == NPU_DT_INT32) return YP_DATA_I32;
    return YP_DATA_OTHER;
}

// The model's outputs; none for a model not loaded, or (acl_only) one not
// on the NPU back-end.
std::vector<yp_output_t> collect_outputs(const ai_model_info_t* model, bool acl_only) {
    std::vector<yp_output_t> outs;
    // An empty vector here is what the callers turn into -1.
    if (model == nullptr || model->npu.loaded.load() == 0) {
        AI_LOGE("model is not loaded, no output to decode!");
        return outs;
    }
    // Only the plate drivers pass acl_only, so a detection model on another back-end is still
    // decoded.
    if (acl_only && model->npu_type != NPU) {
        AI_LOGE("model %d is not on the NPU back-end, no output to decode!", static_cast<int>(model->model_id));
        return outs;
    }
    // One entry per output, in the wrapper's index order; the decoders rely on that order (for
    // yolov8, output 0 holds the box distances, 1 the class scores, 2 the best class).
    const uint32_t n = ap_get_output_count(model);
    for (uint32_t i = 0; i < n; ++i) {
        const ap_output_buf_t buf = ap_get_output_buf(model, i);
        // Only the pointer and size are taken, so the decoder reads the model's own buffer; this
        // is why the model lock must be held until decoding ends.
        outs.push_back({buf.data, buf.size, decoder_type(buf.type)});
    }
    return outs;
}

using detect_decoder = int (*)(const yp_output_t*, size_t, uint32_t, uint32_t, yp_class_mask_t, float,
                               ai_detect_box_t*, uint32_t, uint32_t*);

int32_t decode_detections(detect_decoder decode, ai_model_info_t* model, ai_detect_box_t* boxes,
                          uint32_t max_count, uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                          float threshold) {
    // The count is zeroed first so that a -1 for missing outputs still leaves 0; past this point
    // the decoder sets it.
    if (out_count != nullptr) *out_count = 0;
    const std::vector<yp_output_t> outs = collect_outputs(model, false);
    if (outs.empty()) return -1;
    // The input size is read at decoding time; the decoders divide box corners by it, and refuse a
    // width or height of 0.
    return decode(outs.data(), outs.size(), model->input_width.load(), model->input_height.load(), class_mask,
                  threshold, boxes, max_count, out_count);
}

}  // namespace

int32_t ap_npu_output_onnx_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                  uint32_t* out_count, const std::atomic<uint8_t>* class_mask, float threshold) {
    // yp_onnx_result chooses the decoder by the number of outputs: 3 goes to yolov8, 5 to yolov6,
    // and any other count is logged and gives -1.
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

int32_t ap_npu_output_onnx_yolov5_v7_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                            uint32_t* out_count, const std::atomic<uint8_t>* class_mask,
                                            float threshold) {
    return decode_detections(yp_onnx_yolov5_v7_result, model, boxes, max_count, out_count, class_mask, threshold);
}

int32_t ap_npu_output_onnx_plate_detect_result(ai_model_info_t* model, ai_detect_box_t* boxes, uint32_t max_count,
                                               uint32_t* out_count, char* plate_text, int32_t* plate_info,
                                               float threshold) {
    // Same zeroing as decode_detections, but the outputs must come from the NPU back-end.
    if (out_count != nullptr) *out_count = 0;
    const std::vector<yp_output_t> outs = collect_outputs(model, true);
    if (outs.empty()) return -1;
    return yp_onnx_plate_detect_result(outs.data(), outs.size(), boxes, max_count, out_count, plate_text,
                                       plate_info, threshold);
}

// Takes no box count: the decoder accepts either one int32 output of characters (colour fixed at
// 1) or two, the first holding the colour, and writes plate_text and plate_info.
int32_t ap_npu_output_onnx_plate_recognize_result(ai_model_info_t* model, char* plate_text, int32_t* plate_info) {
    const std::vector<yp_output_t> outs = collect_outputs(model, true);
    if (outs.empty()) return -1;
    return yp_onnx_plate_recognize_result(outs.data(), outs.size(), plate_text, plate_info);
}
