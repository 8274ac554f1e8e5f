// Helpers the pieces of the image operations share (img_process_*.cpp):
// the SDK records of planes and frames, and temporary images. Internal to
// the image operations; other modules use the pieces' headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ai/img_process_memory.h"
#include "ss_mpi_ive.h"
#include "ss_mpi_svp.h"
#include "ss_mpi_types.h"

namespace ip_detail {

inline bool nv21(const ot_video_frame& f) { return f.pixel_format == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420; }
inline uint32_t even(uint32_t v) { return v & ~1U; }

// A byte area over a plane of a frame or image.
inline ot_svp_data area(uint64_t phys, uint64_t virt, uint32_t stride, uint32_t width, uint32_t height) {
    ot_svp_data d{};
    d.phys_addr = phys;
    d.virt_addr = virt;
    d.stride = stride;
    d.width = width;
    d.height = height;
    return d;
}

inline uint64_t virt_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// The image record of an NV21 frame (type 2, planes 0 and 1).
inline ot_svp_img image_on_frame(const ot_video_frame& f) {
    ot_svp_img i{};
    i.type = OT_SVP_IMG_TYPE_YUV420SP;
    i.width = f.width;
    i.height = f.height;
    for (int p = 0; p < 2; ++p) {
        i.phys_addr[p] = f.phys_addr[p];
        i.virt_addr[p] = virt_of(f.virt_addr[p]);
        i.stride[p] = f.stride[p];
    }
    return i;
}

// Plane `p` of an image as a U8C1 image.
inline ot_svp_img plane_image(const ot_svp_img& src, int p) {
    ot_svp_img i{};
    i.type = OT_SVP_IMG_TYPE_U8C1;
    i.width = src.width;
    i.height = src.height;
    i.phys_addr[0] = src.phys_addr[p];
    i.virt_addr[0] = src.virt_addr[p];
    i.stride[0] = src.stride[p];
    return i;
}

// Temporary images freed on every path.
class temp_images {
public:
    temp_images(const temp_images&) = delete;
    temp_images& operator=(const temp_images&) = delete;
    ~temp_images() {
        for (auto& i : images_) ip_release_image(&i);
    }
    // Room for every image the operation makes, so the pointers handed out
    // stay valid.
    explicit temp_images(std::size_t n) { images_.reserve(n); }
    // A new image or null (the creation's status in *ret).
    ot_svp_img* create(ot_svp_img_type type, uint32_t width, uint32_t height, int32_t* ret) {
        ot_svp_img img{};
        *ret = images_.size() < images_.capacity() ? ip_create_image(&img, type, width, height) : -1;
        if (*ret != 0) return nullptr;
        images_.push_back(img);
        return &images_.back();
    }

private:
    std::vector<ot_svp_img> images_;
};

inline bool is_u8c3(ot_svp_img_type t) {
    return t == OT_SVP_IMG_TYPE_U8C3_PACKAGE || t == OT_SVP_IMG_TYPE_U8C3_PLANAR;
}

}  // namespace ip_detail
