// Shared by the tests of the NPU stand-ins and of the NPU wrapper: the
// committed fixture models, the scenes their references were computed on,
// the reference files, small canned-output models and VB-block frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "npu_test.h"
#include "platform/mpi/src/color.h"
#include "ss_mpi_sys.h"
#include "ss_mpi_test.h"
#include "ss_mpi_vb.h"

namespace npu_fixture {

inline std::string model_dir() { return std::string(OCULON_SOURCE_DIR) + "/tests/platform/npu/models/"; }

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Packed BGR pictures, drawn as tools/npu_models/gen_models.py draws them.
struct bgr_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> px;
    void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t b, std::uint8_t g,
              std::uint8_t r) {
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) {
                std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 3];
                p[0] = b;
                p[1] = g;
                p[2] = r;
            }
    }
};

inline bgr_image blank(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
    bgr_image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, grey)};
    return img;
}

inline bgr_image scene_detect() {
    bgr_image img = blank(640, 640, 114);
    img.fill(64, 96, 192, 224, 0, 0, 255);
    img.fill(320, 320, 448, 416, 0, 255, 0);
    img.fill(480, 64, 608, 160, 255, 0, 0);
    return img;
}

inline bgr_image scene_plate() {
    bgr_image img = blank(640, 640, 114);
    img.fill(224, 288, 416, 352, 255, 0, 0);
    return img;
}

inline bgr_image scene_plate_text() {
    bgr_image img = blank(176, 48, 0);
    for (std::uint32_t j = 0; j < 22; ++j) {
        const auto level = static_cast<std::uint8_t>((255 * ((j * 7) % 10) + 4) / 9);  // round(255 k / 9)
        img.fill(8 * j, 0, 8 * j + 8, 48, level, level, level);
    }
    img.fill(0, 0, 176, 4, 255, 0, 0);
    return img;
}

// The plate reader's two shades of plate blue (B, G, R) and what a plate
// of each reads as.
struct bgr {
    std::uint8_t b, g, r;
};
inline constexpr bgr kPlateLight{210, 30, 30};
inline constexpr bgr kPlateDeep{255, 0, 0};
inline constexpr const char* kPlateLightText = "京A12345";
inline constexpr const char* kPlateDeepText = "沪B67890";

// 176 x 48: light plate blue left of x = 120, deep plate blue right of it.
inline bgr_image scene_plate_chars() {
    bgr_image img = blank(176, 48, 0);
    img.fill(0, 0, 120, 48, kPlateLight.b, kPlateLight.g, kPlateLight.r);
    img.fill(120, 0, 176, 48, kPlateDeep.b, kPlateDeep.g, kPlateDeep.r);
    return img;
}

// NV21 with stride = width, luma then VU rows.
inline std::vector<std::uint8_t> to_nv21(const bgr_image& img) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(img.width) * img.height * 3 / 2);
    ss_mpi_core::bgr_to_nv21(img.px.data(), img.width * 3, img.width, img.height, out.data(), img.width,
                             out.data() + static_cast<std::size_t>(img.width) * img.height, img.width);
    return out;
}

struct ref_value {
    std::size_t output;
    std::size_t element;
    double value;
};

inline std::vector<ref_value> read_reference(const std::string& name) {
    std::ifstream in(model_dir() + name);
    std::vector<ref_value> out;
    ref_value v{};
    while (in >> v.output >> v.element >> v.value) out.push_back(v);
    return out;
}

// One tensor of a descriptor.
inline std::string tensor(const std::string& name, const std::string& dims, const std::string& type,
                          std::size_t size, std::size_t stride, const std::string& layout = "") {
    std::ostringstream s;
    s << R"({"name":")" << name << R"(","dims":[)" << dims << R"(],"data_type":")" << type << R"(","size":)" << size
      << R"(,"stride":)" << stride;
    if (!layout.empty()) s << R"(,"layout":")" << layout << '"';
    s << '}';
    return s.str();
}

// A canned-output model: an NV21 picture input of 4 x 4 (SVP: with the
// batch-shape input and `extra` more regular inputs, then the task and work
// inputs), one f32 output of four values 1, 2, 3, 4.
struct canned {
    std::string backend = "svp";
    int input_format = 262;  // < 0: none
    bool batch_input = true;
    int extra_inputs = 0;
    bool aux_inputs = true;
    std::string json() const {
        std::ostringstream s;
        const bool svp = backend == "svp";
        s << R"({"backend":")" << backend << R"(","payload":"canned",)";
        if (input_format >= 0) s << R"("input_format":)" << input_format << ',';
        if (!svp) s << R"("acl_work_size":1024,"acl_weight_size":2048,)";
        s << R"("inputs":[)" << tensor("images", svp ? "1,3,4,4" : "1,4,4,3", "u8", 24, 4, "nv21");
        if (batch_input) s << ',' << tensor("svp_acl_mbatch_shape_data", "1,1", "i32", 4, 4);
        for (int i = 0; i < extra_inputs; ++i) s << ',' << tensor("extra" + std::to_string(i), "1,8", "u8", 8, 8);
        if (aux_inputs) s << ',' << tensor("task_buf", "1,64", "u8", 64, 64) << ',' << tensor("work_buf", "1,32", "u8", 32, 32);
        s << R"(],"outputs":[)" << tensor("out", "1,4", "f32", 16, 16) << "]}";
        return s.str();
    }
    static std::vector<std::uint8_t> payload() {
        const float v[4] = {1, 2, 3, 4};
        std::vector<std::uint8_t> p(sizeof v);
        std::memcpy(p.data(), v, sizeof v);
        return p;
    }
    std::vector<std::uint8_t> bytes() const { return npu_test::make_container(json(), payload()); }
    bool write(const std::string& path) const { return npu_test::write_container(path, json(), payload()); }
};

// A VB-block frame's memory: a block of `size` bytes from the common pools,
// mapped; released by the destructor.
class vb_block {
public:
    explicit vb_block(td_u64 size) : size_(size) {
        blk_ = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, size, nullptr);
        if (blk_ == OT_VB_INVALID_HANDLE) return;
        phys_ = ss_mpi_vb_handle_to_phys_addr(blk_);
        virt_ = static_cast<std::uint8_t*>(ss_mpi_sys_mmap(phys_, static_cast<td_u32>(size)));
    }
    ~vb_block() {
        if (virt_ != nullptr) ss_mpi_sys_munmap(virt_, static_cast<td_u32>(size_));
        if (blk_ != OT_VB_INVALID_HANDLE) ss_mpi_vb_release_blk(blk_);
    }
    vb_block(const vb_block&) = delete;
    vb_block& operator=(const vb_block&) = delete;
    std::uint8_t* data() const { return virt_; }
    bool ok() const { return virt_ != nullptr; }

private:
    td_u64 size_;
    ot_vb_blk blk_ = OT_VB_INVALID_HANDLE;
    td_phys_addr_t phys_ = 0;
    std::uint8_t* virt_ = nullptr;
};

// Common pools of the given block sizes (4 blocks each) and the media system.
inline void start_media(std::initializer_list<td_u64> sizes) {
    ot_vb_cfg cfg{};
    cfg.max_pool_cnt = 16;
    td_u32 i = 0;
    for (td_u64 s : sizes) {
        cfg.common_pool[i].blk_size = s;
        cfg.common_pool[i].blk_cnt = 4;
        ++i;
    }
    ASSERT_EQ(ss_mpi_vb_set_conf(&cfg), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_vb_init(), TD_SUCCESS);
    ASSERT_EQ(ss_mpi_sys_init(), TD_SUCCESS);
}

}  // namespace npu_fixture
