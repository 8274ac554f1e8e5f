// Reading and checking the model container.
#include "container.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <set>

namespace npu_core {

namespace {

using json = nlohmann::json;

// Pairs each spelling allowed in a descriptor's "data_type" with its enum value; parse_tensor
// scans the whole table, so a spelling that is not listed leaves NPU_DT_UNDEFINED and the tensor
// is refused.
struct type_name {
    const char* name;
    npu_data_type type;
};
constexpr type_name kTypes[] = {
    {"f32", NPU_DT_FLOAT}, {"f16", NPU_DT_FLOAT16}, {"i8", NPU_DT_INT8},   {"i32", NPU_DT_INT32},
    {"u8", NPU_DT_UINT8},  {"i16", NPU_DT_INT16},   {"u16", NPU_DT_UINT16}, {"u32", NPU_DT_UINT32},
    {"i64", NPU_DT_INT64},
};

// Limit for each single dimension, 1,048,576. parse_tensor checks the running product after every
// multiply, so the product is at most 2^28 before a step and at most 2^28 × 2^20 = 2^48 after it,
// well inside 64 bits.
constexpr std::int64_t kMaxDim = 1 << 20;

// Reads four bytes least significant first, whatever the host's byte order: the bytes 01 00 00 00
// give 1.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// The four bytes at p + 4 become the high half. The header's payload length at offset 16 is read
// this way.
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}
// Appends the low `bytes` bytes of v, least significant first, which is the inverse of le32 and
// le64. For example, v = 0x0102 with 4 bytes appends 02 01 00 00.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A failed check: the message goes to the caller.
struct bad {
    std::string why;
};

// Reads an integer member and requires lo <= value <= hi; an absent key, a float, a string or null
// throws bad. nlohmann stores non-negative literals as unsigned and negative ones as signed, so
// both branches are needed. A negative value such as "size": -4 fails the v >= 0 test before any
// cast.
std::uint64_t get_uint(const json& j, const char* key, std::uint64_t lo, std::uint64_t hi) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) throw bad{std::string("missing or not an integer: ") + key};
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v >= lo && v <= hi) return v;
    } else {
        auto v = it->get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) >= lo && static_cast<std::uint64_t>(v) <= hi)
            return static_cast<std::uint64_t>(v);
    }
    // Reached when either branch's value lies outside [lo, hi].
    throw bad{std::string("out of range: ") + key};
}

// With a fallback, only an absent key yields it. A key that is present but not a string, JSON null
// included, is always an error, fallback or not.
std::string get_string(const json& j, const char* key, const char* fallback = nullptr) {
    auto it = j.find(key);
    if (it == j.end()) {
        if (fallback != nullptr) return fallback;
        throw bad{std::string("missing: ") + key};
    }
    if (!it->is_string()) throw bad{std::string("not a string: ") + key};
    return it->get<std::string>();
}

// An absent key gives the fallback; integers pass is_number and are converted to double.
double get_number(const json& j, const char* key, double fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_number()) throw bad{std::string("not a number: ") + key};
    return it->get<double>();
}

// Builds and checks one tensor. The order matters: the dims and their element count come first,
// then the type, because size is compared with elements × type width. size is read before stride,
// because stride's upper bound is size.
tensor_desc parse_tensor(const json& j, backend back, bool is_input) {
    if (!j.is_object()) throw bad{"tensor is not an object"};
    tensor_desc t;
    t.name = get_string(j, "name");
    // A name of exactly NPU_MAX_TENSOR_NAME_LEN characters is refused, as is one containing a NUL
    // byte.
    if (t.name.empty() || t.name.size() >= NPU_MAX_TENSOR_NAME_LEN || t.name.find('\0') != std::string::npos)
        throw bad{"bad tensor name"};
    auto dims = j.find("dims");
    if (dims == j.end() || !dims->is_array() || dims->empty() || dims->size() > NPU_MAX_DIM_CNT)
        throw bad{"bad dims of " + t.name};
    // Element count, checked against kMaxTensorBytes after each multiply; every element is at
    // least one byte, so a larger count could never fit.
    std::uint64_t elements = 1;
    for (const auto& d : *dims) {
        if (!d.is_number_integer()) throw bad{"bad dim of " + t.name};
        auto v = d.get<std::int64_t>();
        if (v < 1 || v > kMaxDim) throw bad{"dim out of range in " + t.name};
        t.dims.push_back(v);
        elements *= static_cast<std::uint64_t>(v);
        if (elements > kMaxTensorBytes) throw bad{"tensor too large: " + t.name};
    }
    const std::string type = get_string(j, "data_type");
    t.data_type = NPU_DT_UNDEFINED;
    for (const auto& tn : kTypes)
        if (type == tn.name) t.data_type = tn.type;
    if (t.data_type == NPU_DT_UNDEFINED) throw bad{"unknown data type of " + t.name};
    t.size = get_uint(j, "size", 1, kMaxTensorBytes);
    // The stride must be between 1 and the byte size. Only NV21 inputs check it further; other
    // tensors just store it.
    t.stride = get_uint(j, "stride", 1, t.size);

    // Only inputs read "layout"; outputs are always none, even when the key is present.
    const std::string layout = is_input ? get_string(j, "layout", "none") : "none";
    if (layout == "none") {
        t.layout = input_layout::none;
    } else if (layout == "nv21") {
        t.layout = input_layout::nv21;
    } else if (layout == "bgr_nhwc") {
        t.layout = input_layout::bgr_nhwc;
    } else {
        throw bad{"unknown layout of " + t.name};
    }

    const std::size_t n = t.dims.size();
    switch (t.layout) {
    case input_layout::none:
        // For example, dims [1,3,224,224] of f32 give 150528 elements × 4 = 602112, which "size"
        // must equal exactly.
        if (elements * data_type_size(t.data_type) != t.size) throw bad{"size differs from dims of " + t.name};
        break;
    case input_layout::nv21: {
        // The picture's height and width where the wrapper reads them: N, C, H, W
        // on the SVP runtime, N, H, W, C on the ACL runtime.
        if (t.data_type != NPU_DT_UINT8 || n < 3) throw bad{"bad NV21 input " + t.name};
        // Index of the height dimension: the last two dims on SVP, the two before the channel on
        // ACL. For example, SVP dims [1,1,480,640] give h = 2, so height is 480 and width is 640.
        const std::size_t h = back == backend::svp ? n - 2 : n - 3;
        t.height = static_cast<std::uint32_t>(t.dims[h]);
        t.width = static_cast<std::uint32_t>(t.dims[h + 1]);
        // Chroma is subsampled by two both ways, so width and height must be even. The size must
        // be exactly the luma rows plus half as many VU rows: stride 640 and height 480 need 640 ×
        // 480 × 3 / 2 = 460800 bytes.
        if (t.width % 2 != 0 || t.height % 2 != 0 || t.stride < t.width ||
            t.stride * t.height * 3 / 2 != t.size)
            throw bad{"bad NV21 geometry of " + t.name};
        break;
    }
    case input_layout::bgr_nhwc:
        // Packed u8 BGR: the last dim must be 3 and the byte count equals the element count. For
        // example, [1,480,640,3] needs 921600 bytes, with height 480 and width 640 taken from the
        // two dims before the channel.
        if (t.data_type != NPU_DT_UINT8 || n < 3 || t.dims[n - 1] != 3 || elements != t.size)
            throw bad{"bad BGR input " + t.name};
        t.height = static_cast<std::uint32_t>(t.dims[n - 3]);
        t.width = static_cast<std::uint32_t>(t.dims[n - 2]);
        break;
    }
    return t;
}

// A list needs 1 to kMaxTensors entries. Names must differ within one list; each call has its own
// set, so an input and an output may share a name.
std::vector<tensor_desc> parse_tensors(const json& j, const char* key, backend back, bool is_input) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->empty() || it->size() > kMaxTensors)
        throw bad{std::string("bad tensor list: ") + key};
    std::vector<tensor_desc> out;
    std::set<std::string> names;
    for (const auto& t : *it) {
        out.push_back(parse_tensor(t, back, is_input));
        if (!names.insert(out.back().name).second) throw bad{"tensor name twice: " + out.back().name};
    }
    return out;
}

// Parses the top-level descriptor. payload_len is the header's payload length, and what it must
// match depends on the payload kind.
model_desc parse_desc(const json& j, std::uint64_t payload_len) {
    if (!j.is_object()) throw bad{"descriptor is not an object"};
    model_desc d;
    const std::string back = get_string(j, "backend");
    if (back == "svp") {
        d.back = backend::svp;
    } else if (back == "acl") {
        d.back = backend::acl;
    } else {
        throw bad{"unknown backend"};
    }
    // An absent "payload" key means an ONNX model.
    const std::string kind = get_string(j, "payload", "onnx");
    if (kind == "onnx") {
        d.kind = payload_kind::onnx;
    } else if (kind == "canned") {
        d.kind = payload_kind::canned;
    } else {
        throw bad{"unknown payload kind"};
    }
    // The backend is settled first because parse_tensor needs it to locate an NV21 input's height
    // and width.
    d.inputs = parse_tensors(j, "inputs", d.back, true);
    d.outputs = parse_tensors(j, "outputs", d.back, false);

    auto fmt = j.find("input_format");
    // Absent or null leaves input_format empty; otherwise it must be 0 to 65535.
    if (fmt != j.end() && !fmt->is_null()) {
        if (!fmt->is_number_integer()) throw bad{"input_format is not an integer"};
        auto v = fmt->get<std::int64_t>();
        if (v < 0 || v > 0xFFFF) throw bad{"input_format out of range"};
        d.input_format = static_cast<std::int32_t>(v);
    }
    d.scale = get_number(j, "scale", 1.0);
    auto mean = j.find("mean");
    if (mean != j.end()) {
        // Exactly three numbers, or the key absent, which keeps zeros. mean[c] is later subtracted
        // from the blob's plane c, so mean[0] belongs to red for an rgb model and to blue for a
        // bgr one.
        if (!mean->is_array() || mean->size() != 3) throw bad{"mean needs three numbers"};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!(*mean)[i].is_number()) throw bad{"mean needs three numbers"};
            d.mean[i] = (*mean)[i].get<double>();
        }
    }
    const std::string order = get_string(j, "channel_order", "bgr");
    if (order != "bgr" && order != "rgb") throw bad{"unknown channel order"};
    d.rgb = order == "rgb";
    // Only ACL descriptors must give work and weight sizes; on SVP these keys are ignored and both
    // stay 0.
    if (d.back == backend::acl) {
        d.work_size = get_uint(j, "acl_work_size", 1, kMaxTensorBytes);
        d.weight_size = get_uint(j, "acl_weight_size", 1, kMaxTensorBytes);
    }

    std::size_t pictures = 0;
    for (const auto& t : d.inputs)
        if (t.layout != input_layout::none) ++pictures;
    // A canned payload is the outputs' bytes back to back, so two outputs of 16 and 8 bytes need
    // payload_len 24. An ONNX model may have any number of non-picture inputs but exactly one
    // picture input.
    if (d.kind == payload_kind::canned) {
        std::uint64_t total = 0;
        for (const auto& t : d.outputs) total += t.size;
        if (total != payload_len) throw bad{"canned payload differs from the outputs' sizes"};
    } else {
        if (pictures != 1) throw bad{"an ONNX model needs exactly one picture input"};
        if (payload_len == 0) throw bad{"empty ONNX payload"};
    }
    return d;
}

}  // namespace

// Element width in bytes. An unknown type gives 0, so a none-layout tensor of that type cannot
// match its size, which is at least 1.
std::size_t data_type_size(npu_data_type t) {
    switch (t) {
    case NPU_DT_FLOAT:
    case NPU_DT_INT32:
    case NPU_DT_UINT32:
        return 4;
    case NPU_DT_FLOAT16:
    case NPU_DT_INT16:
    case NPU_DT_UINT16:
        return 2;
    case NPU_DT_INT8:
    case NPU_DT_UINT8:
        return 1;
    case NPU_DT_INT64:
        return 8;
    default:
        return 0;
    }
}

// Checks the header fields in order, then the JSON descriptor, and copies the payload only after
// everything passed. Each failure returns nullopt and, when error is given, a message.
std::optional<container> parse_container(const std::uint8_t* data, std::size_t size, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<container> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    if (data == nullptr || size < kHeaderSize) return fail("shorter than the header");
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return fail("bad magic");
    // Header layout after the 8 magic bytes: u32 version at 8, u32 JSON length at 12, u64 payload
    // length at 16.
    if (le32(data + 8) != kVersion) return fail("unknown version");
    const std::uint64_t json_len = le32(data + 12);
    const std::uint64_t payload_len = le64(data + 16);
    if (json_len == 0 || json_len > kMaxJson) return fail("bad descriptor length");
    if (payload_len > kMaxPayload) return fail("payload too large");
    // The three parts must account for every byte. A 100-byte descriptor with no payload needs a
    // size of exactly 124, so trailing bytes are refused. The bounded lengths keep the sum far
    // from wrapping.
    if (kHeaderSize + json_len + payload_len != size) return fail("lengths differ from the file size");

    const char* text = reinterpret_cast<const char*>(data + kHeaderSize);
    // Parsing without exceptions returns a discarded value on malformed text. The descriptor is
    // not NUL-terminated, so the pointer pair bounds it.
    json j = json::parse(text, text + json_len, nullptr, false);
    if (j.is_discarded()) return fail("descriptor is not JSON");
    container c;
    // bad comes from these checks and json::exception from nlohmann accessors; both become the
    // returned message.
    try {
        c.desc = parse_desc(j, payload_len);
    } catch (const bad& b) {
        return fail(b.why);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    // The payload starts right after the descriptor.
    const std::uint8_t* payload = data + kHeaderSize + json_len;
    c.payload.assign(payload, payload + payload_len);
    return c;
}

// Frames the given JSON text and payload as they are, without checking them; parse_container
// decides whether the result is acceptable.
std::vector<std::uint8_t> build_container(const std::string& json_text, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
    put_le(out, kVersion, 4);
    put_le(out, json_text.size(), 4);
    put_le(out, payload.size(), 8);
    out.insert(out.end(), json_text.begin(), json_text.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace npu_core
