// Detection output decoding: turns the raw output tensors of the detection
// and plate models into box records. The decoders (yp_) append candidates
// to a singly linked list of heap nodes; the sort orders the list by score,
// the suppression removes overlapping boxes of one class, and the model
// drivers (yp_onnx_) check the outputs, run a decoder, sort, suppress and
// write at most a given number of ai_detect_box_t records.
//
// The drivers take a model's outputs as buffers already fetched from its
// back-end (yp_output_t, in output order), the model input size and the
// model's class enable mask, so that the NPU wrapper only looks the buffers
// up and calls them. Outputs are outside input (a user model can have any
// shape): every driver checks the element type and size of each buffer it
// reads and returns no boxes when they do not fit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ai/ai.h"

// One candidate. Corners in model-input pixels; the landmarks and the two
// class probabilities are written by the plate decoder only.
struct yolo_result_t {
    float x1;
    float y1;
    float x2;
    float y2;
    int32_t cls;
    float score;
    float landmarks[8];  // x, y of four plate corners
    float cls0_prob;
    float cls1_prob;
    yolo_result_t* next;
};

// Anchors of the detection heads: 80 x 80 at stride 8, 40 x 40 at stride
// 16, 20 x 20 at stride 32, in that order.
inline constexpr int YP_ANCHORS = 8400;
// Records of the plate-detection output, 15 values each.
inline constexpr int YP_PLATE_RECORDS = 25200;
inline constexpr int YP_PLATE_RECORD_LEN = 15;
// Character indexes of a plate-recognition output.
inline constexpr int YP_PLATE_CHARS = 22;
// IoU above which the lower-scored of two boxes of one class goes.
inline constexpr float YP_NMS_IOU = 0.45f;

// Element type of an output buffer as the back-end describes it.
enum yp_data_type_e : int32_t {
    YP_DATA_F32 = 0,
    YP_DATA_I32 = 1,
    YP_DATA_OTHER = 2,
};

// One output buffer of a model after a run: address, size in bytes and
// element type.
struct yp_output_t {
    const void* data;
    size_t size;
    yp_data_type_e type;
};

// Class enable mask of a model record (AI_MAX_LABELS entries, 1 = pass).
using yp_class_mask_t = const std::atomic<uint8_t>*;

// --- Decoders: append candidates, return how many were appended. --------
// Each takes the list head by address; an empty list is a null head.
// class_count is the number of class-score channels: a best-class value
// that is not a whole index below it (and below AI_MAX_LABELS) is skipped.

// YOLOv8 style: class scores [class][8400], best class [8400] (index as a
// float), box distribution [64][8400].
int yp_yolov8_result_process(const float* cls_scores, const float* best_cls, const float* box,
                             yolo_result_t** head, yp_class_mask_t mask, float threshold,
                             int class_count);

// YOLOv6 style, one level: level_size 8, 4 or 2 (stride 64 / level_size,
// grid 10 x level_size), first_anchor 0, 6400 or 8000; box is that level's
// distribution [68][grid * grid].
int yp_yolov6_result_process(const float* cls_scores, const float* best_cls, const float* box,
                             int level_size, int first_anchor, yolo_result_t** head,
                             yp_class_mask_t mask, float threshold, int class_count);

// Plate detection: 25,200 records of cx, cy, w, h, objectness, eight
// landmark values, class-0 and class-1 probabilities. A record can give
// one candidate per class.
int yp_plate_detect_result_process(const float* output, yolo_result_t** head, float threshold);

// YOLOv5/v7 style, one level: per anchor (3), 5 + class_count channels of
// grid x grid values; anchors holds the three (width, height) pairs.
int yp_yolov5_result_process(const float* output, int grid, int stride, const float anchors[3][2],
                             int class_count, yolo_result_t** head, yp_class_mask_t mask,
                             float threshold);

// Orders the list by score, highest first. Among equal scores the order is
// the one given by the exchange procedure: for each position from the head,
// every later node whose score is strictly greater than the score then at
// that position exchanges contents with it. The links stay in place.
void yp_yolo_result_sort(yolo_result_t** head);

// Greedy suppression on a sorted list: a node goes when an earlier node
// that is still in the list has the same class and an IoU with it strictly
// above iou_threshold. Removed nodes are freed.
void yp_yolo_nms(yolo_result_t** head, float iou_threshold);

// Frees every node and empties the list.
void yp_release_result(yolo_result_t** head);

// Prints the list to the log without line headers.
void yp_printf_result(const yolo_result_t* head);

// --- Drivers: 0, or -1 when the outputs do not fit (logged; no boxes). ---
// boxes holds at least max_count records; *out_count is always set.

// Picks the decoder by output count: 3 YOLOv8, 5 YOLOv6; any other count is
// logged and gives no boxes.
int yp_onnx_result(const yp_output_t* outputs, size_t output_count, uint32_t input_width,
                   uint32_t input_height, yp_class_mask_t mask, float threshold,
                   ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count);

// Boxes normalised to the model input (x / input width, y / input height).
int yp_onnx_yolov8_result(const yp_output_t* outputs, size_t output_count, uint32_t input_width,
                          uint32_t input_height, yp_class_mask_t mask, float threshold,
                          ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count);
int yp_onnx_yolov6_result(const yp_output_t* outputs, size_t output_count, uint32_t input_width,
                          uint32_t input_height, yp_class_mask_t mask, float threshold,
                          ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count);
// Outputs in level order: grid 20 (stride 32), grid 40 (16), grid 80 (8).
int yp_onnx_yolov5_v7_result(const yp_output_t* outputs, size_t output_count, uint32_t input_width,
                             uint32_t input_height, yp_class_mask_t mask, float threshold,
                             ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count);

// Plate boxes in model-input pixels with their four corners; the layer of
// each record written (0 single when its class-0 probability is the larger,
// else 1 double) goes to pp_decode_plate_type with plate_text / plate_info.
int yp_onnx_plate_detect_result(const yp_output_t* outputs, size_t output_count,
                                ai_detect_box_t* boxes, uint32_t max_count, uint32_t* out_count,
                                char* plate_text, int32_t* plate_info, float threshold);

// Plate reading: one output, characters through the loaded key list and
// colour 1; two outputs, colour from the first i32 of output 0 and
// characters from output 1 through the built-in table.
int yp_onnx_plate_recognize_result(const yp_output_t* outputs, size_t output_count,
                                   char* plate_text, int32_t* plate_info);
