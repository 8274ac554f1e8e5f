// Images in MMZ memory, frames in VB blocks, and the wait for an image-engine
// task (see img_process_memory.h).
#include "ai/img_process_memory.h"

#include <unistd.h>

#include "ai/img_process_detail.h"
#include "log/log.h"
#include "mpp/mpp_common.h"
#include "ss_mpi_sys.h"

using namespace ip_detail;

namespace {

constexpr uint32_t kMaxImageType = OT_SVP_IMG_TYPE_BUTT;  // 16
constexpr useconds_t kQueryPauseUs = 100;

// Bytes per pixel, planes and rows of each plane of an image type.
struct image_planes {
    uint64_t bytes_per_pixel;
    int count;
    uint64_t rows[3];
};

// These are the rows of each plane for a height h. YUV420SP chroma has h / 2 rows, YUV422SP chroma
// has h rows, and planar U8C3 has three full planes. The wider and packed types are one plane of
// multi-byte pixels; any other type is one plane of one byte per pixel.
image_planes planes_of_type(ot_svp_img_type type, uint64_t h) {
    switch (type) {
        case OT_SVP_IMG_TYPE_YUV420SP: return {1, 2, {h, h / 2, 0}};
        case OT_SVP_IMG_TYPE_YUV422SP: return {1, 2, {h, h, 0}};
        case OT_SVP_IMG_TYPE_U8C3_PLANAR: return {1, 3, {h, h, h}};
        case OT_SVP_IMG_TYPE_S16C1:
        case OT_SVP_IMG_TYPE_U16C1: return {2, 1, {h, 0, 0}};
        case OT_SVP_IMG_TYPE_U8C3_PACKAGE: return {3, 1, {h, 0, 0}};
        case OT_SVP_IMG_TYPE_S32C1:
        case OT_SVP_IMG_TYPE_U32C1: return {4, 1, {h, 0, 0}};
        case OT_SVP_IMG_TYPE_S64C1:
        case OT_SVP_IMG_TYPE_U64C1: return {8, 1, {h, 0, 0}};
        default: return {1, 1, {h, 0, 0}};
    }
}

}  // namespace

int32_t ip_wait_ive(ot_ive_handle handle) {
    td_bool finished = TD_FALSE;
    // The blocking query returns when the task finishes or with a busy status. Only busy is
    // retried, so any other error ends the wait at once.
    int32_t ret = ss_mpi_ive_query(handle, &finished, TD_TRUE);
    while (ret == static_cast<int32_t>(OT_ERR_IVE_BUSY)) {
        usleep(kQueryPauseUs);
        ret = ss_mpi_ive_query(handle, &finished, TD_TRUE);
    }
    return ret;
}

int32_t ip_calc_stride(uint32_t width, uint32_t align) {
    // Only the low 8 bits count, so an alignment of 256 is treated as 0 and rejected. Example:
    // width 100 with alignment 16 gives (100 + 15) / 16 * 16 = 112.
    const uint32_t a = align & 0xFFU;
    if (a == 0) {
        AI_LOGE("align can't be 0");
        return -1;
    }
    if (width < 1 || width > IP_IMAGE_MAX_WIDTH) {
        AI_LOGE("width(%u) must be in [1, %u]", width, IP_IMAGE_MAX_WIDTH);
        return -1;
    }
    return static_cast<int32_t>((width + a - 1) / a * a);
}

int32_t ip_create_image(ot_svp_img* img, ot_svp_img_type type, uint32_t width, uint32_t height) {
    if (img == nullptr) {
        AI_LOGE("img can't be null");
        return -1;
    }
    if (static_cast<uint32_t>(type) >= kMaxImageType) {
        AI_LOGE("type(%u) must be in [0, %u)!", static_cast<uint32_t>(type), kMaxImageType);
        return -1;
    }
    if (width > IP_IMAGE_MAX_WIDTH) {
        AI_LOGE("width(%u) must be in [1, %u]!", width, IP_IMAGE_MAX_WIDTH);
        return -1;
    }
    // The stride is in pixels. A width of 0 passes the check above but fails here.
    const int32_t stride = ip_calc_stride(width, IP_IMAGE_ALIGN);
    if (stride < 0) return -1;
    // A height of 0 would give an image without memory.
    if (height == 0) {
        AI_LOGE("height(%u) must not be 0!", height);
        return -1;
    }
    *img = ot_svp_img{};
    img->type = type;
    img->width = width;
    img->height = height;
    const image_planes pl = planes_of_type(type, height);
    uint64_t offset[3] = {};
    uint64_t total = 0;
    // The planes follow one another in one block, and each plane's offset is the number of bytes
    // before it. Example, YUV420SP at 640x480 with stride 640: plane 1 starts at 307200 and the
    // total is 460800.
    for (int p = 0; p < pl.count; ++p) {
        img->stride[p] = static_cast<uint32_t>(stride);
        offset[p] = total;
        total += pl.bytes_per_pixel * static_cast<uint64_t>(stride) * pl.rows[p];
    }
    // The allocator takes a 32-bit size, so a larger total is refused before the cast.
    if (total > UINT32_MAX) {
        AI_LOGE("image of %llu bytes is too large", static_cast<unsigned long long>(total));
        return -1;
    }
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    const int32_t ret = ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, static_cast<uint32_t>(total));
    if (ret != TD_SUCCESS) {
        AI_LOGE("mmz malloc fail");
        AI_LOGE("Err:%#x,ip_set_image_addr failed", -1);
        return -1;
    }
    const uint64_t v = virt_of(virt);
    // A packed U8C3 image is one interleaved plane. Its three addresses point at the first, second
    // and third byte, one per channel, all with the same stride.
    if (type == OT_SVP_IMG_TYPE_U8C3_PACKAGE) {
        for (int p = 0; p < 3; ++p) {
            img->stride[p] = static_cast<uint32_t>(stride);
            img->phys_addr[p] = phys + p;
            img->virt_addr[p] = v + p;
        }
        return 0;
    }
    for (int p = 0; p < pl.count; ++p) {
        img->phys_addr[p] = phys + offset[p];
        img->virt_addr[p] = v + offset[p];
    }
    return 0;
}

int32_t ip_release_image(ot_svp_img* img) {
    if (img == nullptr) return -1;
    // All planes share the block that starts at plane 0's address, so freeing that one address
    // releases the whole image.
    return ss_mpi_sys_mmz_free(img->phys_addr[0], reinterpret_cast<void*>(static_cast<uintptr_t>(img->virt_addr[0])));
}

int32_t ip_create_mem_info(ot_svp_mem_info* mem_info, uint32_t size) {
    if (mem_info == nullptr) {
        AI_LOGE("mem_info can't be null");
        return static_cast<int32_t>(OT_ERR_IVE_NULL_PTR);
    }
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    // On failure this returns the SDK's status rather than -1. A null record returns the IVE
    // null-pointer code.
    const int32_t ret = ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, size);
    if (ret != TD_SUCCESS) {
        AI_LOGE("Mmz Alloc fail,Error(%#x)", ret);
        return ret;
    }
    mem_info->phys_addr = phys;
    mem_info->virt_addr = virt_of(virt);
    mem_info->size = size;
    return 0;
}

int32_t ip_get_video_frame_vb_blk(ot_video_frame_info* frame, ot_size size, ot_pixel_format pixel_format,
                                  ot_vb_blk* vb_blk) {
    if (frame == nullptr) {
        AI_LOGE("video_frame is null");
        return -1;
    }
    *frame = ot_video_frame_info{};
    const mpp_vb_frame_layout_t layout = mpp_comm_vb_frame_layout(size.width, size.height, pixel_format);
    const ot_vb_blk blk =
        layout.size == 0 ? OT_VB_INVALID_HANDLE : ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, layout.size, nullptr);
    // The handle is reported before the check, so on failure the caller sees OT_VB_INVALID_HANDLE.
    if (vb_blk != nullptr) *vb_blk = blk;
    if (blk == OT_VB_INVALID_HANDLE) {
        AI_LOGE("ss_mpi_vb_get_blk is fail");
        return -1;
    }
    if (mpp_comm_vb_frame_fill(blk, size.width, size.height, pixel_format, layout, frame) != 0) {
        AI_LOGE("ss_mpi_sys_mmap is fail");
        // When filling fails, the block is given back here and the caller's handle is reset, so
        // the caller has nothing to release.
        ss_mpi_vb_release_blk(blk);
        if (vb_blk != nullptr) *vb_blk = OT_VB_INVALID_HANDLE;
        return -1;
    }
    return 0;
}

int32_t ip_release_video_frame_vb_blk(ot_video_frame_info* frame, ot_vb_blk vb_blk) {
    if (frame == nullptr) return -1;
    ot_video_frame& f = frame->video_frame;
    // Zeroed addresses mark a frame that holds no block. Clearing them after unmapping makes a
    // second release return 0 instead of releasing again.
    if (f.phys_addr[0] == 0 && f.phys_addr[1] == 0) return 0;
    mpp_comm_vb_frame_unmap(*frame);
    f.phys_addr[0] = f.phys_addr[1] = 0;
    f.virt_addr[0] = f.virt_addr[1] = nullptr;
    return ss_mpi_vb_release_blk(vb_blk);
}
