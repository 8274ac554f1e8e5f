// The model container both NPU stand-ins load: a fixed header, a JSON
// descriptor of the model's inputs and outputs, then the payload (an ONNX
// model that OpenCV's dnn module runs, or canned output tensors). Everything
// read from a file is checked before it is used. Layout in docs/npu.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu_common.h"

namespace npu_core {

inline constexpr char kMagic[8] = {'O', 'C', 'N', 'P', 'U', 'M', 'D', 'L'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 24;  // magic, u32 version, u32 JSON length, u64 payload length
inline constexpr std::size_t kMaxJson = 64 * 1024;
inline constexpr std::uint64_t kMaxTensorBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxPayload = 512ull << 20;
inline constexpr std::size_t kMaxTensors = 16;

enum class backend { svp, acl };
enum class payload_kind { onnx, canned };

// How the stand-in reads an input's memory.
enum class input_layout {
    none,      // not fed to the network (batch shape, task and work buffers, ...)
    nv21,      // an NV21 picture: luma rows `stride` bytes apart, then the VU rows
    bgr_nhwc,  // packed BGR bytes, rows without padding
};

struct tensor_desc {
    std::string name;
    std::vector<std::int64_t> dims;
    npu_data_type data_type = NPU_DT_FLOAT;
    std::uint64_t size = 0;    // bytes
    std::uint64_t stride = 0;  // default stride in bytes
    input_layout layout = input_layout::none;
    std::uint32_t width = 0;   // pictures only
    std::uint32_t height = 0;
};

struct model_desc {
    backend back = backend::svp;
    payload_kind kind = payload_kind::onnx;
    std::vector<tensor_desc> inputs;
    std::vector<tensor_desc> outputs;
    std::optional<std::int32_t> input_format;  // the first input-format stage's code
    double scale = 1.0;
    double mean[3] = {0, 0, 0};
    bool rgb = false;  // channel order of the network's picture input
    std::uint64_t work_size = 0;
    std::uint64_t weight_size = 0;
};

struct container {
    model_desc desc;
    std::vector<std::uint8_t> payload;
};

// Bytes per element; 0 for an unknown type.
std::size_t data_type_size(npu_data_type t);

// Parses and checks a whole container; on failure `error` says why.
std::optional<container> parse_container(const std::uint8_t* data, std::size_t size, std::string* error);

// Header + JSON + payload.
std::vector<std::uint8_t> build_container(const std::string& json, const std::vector<std::uint8_t>& payload);

}  // namespace npu_core
