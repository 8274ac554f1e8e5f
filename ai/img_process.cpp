/*
 * Uses the platform's IVE engine (DMA, colour conversion, weighted add, Sobel, threshold,
 * histogram, NCC, resize) and VGS engine (scale, covers, lines, rotation) to prepare NV21 video
 * frames and BGR images for a model and to draw results back onto frames. ip_create_image makes
 * images in one MMZ allocation each and ip_release_image frees them. Frames come from VB blocks
 * through ip_get_video_frame_vb_blk and go back through ip_release_video_frame_vb_blk. IVE tasks
 * are chained on one handle with the last marked instant, then wait_ive polls until it is done;
 * each VGS task runs inside its own begin/end job. Letterboxing scales into a temporary frame,
 * pads the destination's border and copies the scaled picture in, recording the offsets that
 * ip_decode_letterbox later uses to map boxes back.
 */
#include "ai/img_process.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "mpp/mpp_common.h"
#include "ss_mpi_sys.h"

namespace {

constexpr uint32_t kMaxImageType = OT_SVP_IMG_TYPE_BUTT;  // 16
constexpr uint32_t kHistBins = 256;
constexpr useconds_t kQueryPauseUs = 100;
// The draw functions use at most this many boxes and crosses per call; any beyond are ignored.
constexpr uint32_t kMaxCoverBoxes = 100;
constexpr uint32_t kMaxCrosses = 50;
// Template and box crops smaller than this on either side, after rounding down to even, are not
// matched.
constexpr uint32_t kMinNccSize = 64;

bool nv21(const ot_video_frame& f) { return f.pixel_format == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420; }
// Rounds down to even by clearing bit 0: 7 becomes 6.
uint32_t even(uint32_t v) { return v & ~1U; }

// Bytes per pixel, planes and rows of each plane of an image type.
struct image_planes {
    uint64_t bytes_per_pixel;
    int count;
    uint64_t rows[3];
};

// The second plane of YUV420SP has half the rows, truncated (5 rows give 2). Every type not
// listed, such as U8C1, is one plane of one byte a pixel. Plane sizes are rows times stride times
// bytes_per_pixel.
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

// Waits for an IVE task: blocking queries, 100 us apart while the engine
// answers busy; the last answer is the status.
int32_t wait_ive(ot_ive_handle handle) {
    // Only a busy answer repeats the query; success or any other error ends the loop and is
    // returned. The finished flag is not read.
    td_bool finished = TD_FALSE;
    int32_t ret = ss_mpi_ive_query(handle, &finished, TD_TRUE);
    while (ret == static_cast<int32_t>(OT_ERR_IVE_BUSY)) {
        usleep(kQueryPauseUs);
        ret = ss_mpi_ive_query(handle, &finished, TD_TRUE);
    }
    return ret;
}

// A byte area over a plane of a frame or image.
ot_svp_data area(uint64_t phys, uint64_t virt, uint32_t stride, uint32_t width, uint32_t height) {
    ot_svp_data d{};
    d.phys_addr = phys;
    d.virt_addr = virt;
    d.stride = stride;
    d.width = width;
    d.height = height;
    return d;
}

// The engines hold virtual addresses as 64-bit integers.
uint64_t virt_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// The image record of an NV21 frame (type 2, planes 0 and 1).
ot_svp_img image_on_frame(const ot_video_frame& f) {
    // Only addresses and strides are copied; the image points into the frame's own memory.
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
ot_svp_img plane_image(const ot_svp_img& src, int p) {
    // Points at one plane of src; nothing is allocated.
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
    // Releases each image created, on every return path of the function that owns the object.
    ~temp_images() {
        for (auto& i : images_) ip_release_image(&i);
    }
    // Room for every image the operation makes, so the pointers handed out
    // stay valid.
    explicit temp_images(std::size_t n) { images_.reserve(n); }
    // A new image or null (the creation's status in *ret).
    ot_svp_img* create(ot_svp_img_type type, uint32_t width, uint32_t height, int32_t* ret) {
        // Creation past the reserved count is refused with -1, because a push_back beyond capacity
        // would move the vector's storage and leave earlier pointers dangling. A failed creation
        // stores nothing.
        ot_svp_img img{};
        *ret = images_.size() < images_.capacity() ? ip_create_image(&img, type, width, height) : -1;
        if (*ret != 0) return nullptr;
        images_.push_back(img);
        return &images_.back();
    }

private:
    std::vector<ot_svp_img> images_;
};

bool is_u8c3(ot_svp_img_type t) { return t == OT_SVP_IMG_TYPE_U8C3_PACKAGE || t == OT_SVP_IMG_TYPE_U8C3_PLANAR; }

}  // namespace

// Only the low 8 bits of align count. Example: width 100 and align 16 give stride 112, while align
// 256 has low bits 0 and is rejected.
int32_t ip_calc_stride(uint32_t width, uint32_t align) {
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
    // Type values at or past OT_SVP_IMG_TYPE_BUTT are rejected.
    if (static_cast<uint32_t>(type) >= kMaxImageType) {
        AI_LOGE("type(%u) must be in [0, %u)!", static_cast<uint32_t>(type), kMaxImageType);
        return -1;
    }
    // A width of 0 passes here and is rejected by ip_calc_stride.
    if (width > IP_IMAGE_MAX_WIDTH) {
        AI_LOGE("width(%u) must be in [1, %u]!", width, IP_IMAGE_MAX_WIDTH);
        return -1;
    }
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
    // All planes sit in one allocation, one after another, with the same stride. Example: YUV420SP
    // 100 x 5 with stride S puts plane 0 at 0 (5S bytes) and plane 1 at 5S (2S bytes), 7S in all.
    const image_planes pl = planes_of_type(type, height);
    uint64_t offset[3] = {};
    uint64_t total = 0;
    for (int p = 0; p < pl.count; ++p) {
        img->stride[p] = static_cast<uint32_t>(stride);
        offset[p] = total;
        total += pl.bytes_per_pixel * static_cast<uint64_t>(stride) * pl.rows[p];
    }
    // The size handed to the allocator is 32 bits.
    if (total > UINT32_MAX) {
        AI_LOGE("image of %llu bytes is too large", static_cast<unsigned long long>(total));
        return -1;
    }
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    // Plane 0 gets the allocation's start, which ip_release_image frees.
    const int32_t ret = ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, static_cast<uint32_t>(total));
    if (ret != TD_SUCCESS) {
        AI_LOGE("mmz malloc fail");
        AI_LOGE("Err:%#x,ip_set_image_addr failed", -1);
        return -1;
    }
    const uint64_t v = virt_of(virt);
    // A packed image is one plane of three interleaved bytes a pixel, 3 x stride bytes a row. Its
    // three addresses point at consecutive bytes, channel p at byte p.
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

// Frees through plane 0, which for images from ip_create_image is the start of their single
// allocation; null gives -1.
int32_t ip_release_image(ot_svp_img* img) {
    if (img == nullptr) return -1;
    return ss_mpi_sys_mmz_free(img->phys_addr[0], reinterpret_cast<void*>(static_cast<uintptr_t>(img->virt_addr[0])));
}

// The caller frees the block with ss_mpi_sys_mmz_free, as ip_resize and ip_select_bbox_use_ncc do.
int32_t ip_create_mem_info(ot_svp_mem_info* mem_info, uint32_t size) {
    if (mem_info == nullptr) {
        AI_LOGE("mem_info can't be null");
        return static_cast<int32_t>(OT_ERR_IVE_NULL_PTR);
    }
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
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

// The frame is zeroed first. *vb_blk, when given, is always written: with the block, or with
// OT_VB_INVALID_HANDLE on failure. A layout of size 0 fails without asking the pool.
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
    if (vb_blk != nullptr) *vb_blk = blk;
    if (blk == OT_VB_INVALID_HANDLE) {
        AI_LOGE("ss_mpi_vb_get_blk is fail");
        return -1;
    }
    if (mpp_comm_vb_frame_fill(blk, size.width, size.height, pixel_format, layout, frame) != 0) {
        AI_LOGE("ss_mpi_sys_mmap is fail");
        // On a mapping failure the block goes back to the pool here, so the caller has nothing to
        // release.
        ss_mpi_vb_release_blk(blk);
        if (vb_blk != nullptr) *vb_blk = OT_VB_INVALID_HANDLE;
        return -1;
    }
    return 0;
}

// A frame whose two plane addresses are zero counts as released and gives 0. After a release they
// are zeroed, so a second call does not release the block again.
int32_t ip_release_video_frame_vb_blk(ot_video_frame_info* frame, ot_vb_blk vb_blk) {
    if (frame == nullptr) return -1;
    ot_video_frame& f = frame->video_frame;
    if (f.phys_addr[0] == 0 && f.phys_addr[1] == 0) return 0;
    mpp_comm_vb_frame_unmap(*frame);
    f.phys_addr[0] = f.phys_addr[1] = 0;
    f.virt_addr[0] = f.virt_addr[1] = nullptr;
    return ss_mpi_vb_release_blk(vb_blk);
}

// Scales src into dst in one VGS job. The status returned is that of ending the job; failures to
// begin it or add the task are only logged.
int32_t ip_resize_use_vgs(const ot_video_frame_info* src, ot_video_frame_info* dst) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input param is null");
        return -1;
    }
    ot_vgs_handle handle = -1;
    int32_t ret = ss_mpi_vgs_begin_job(&handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_vgs_begin_job is error:0x%X", ret);
    ot_vgs_task_attr task{};
    task.img_in = *src;
    task.img_out = *dst;
    ret = ss_mpi_vgs_add_scale_task(handle, &task, OT_VGS_SCALE_COEF_NORM);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_vgs_add_scale_task is error:0x%X", ret);
    ret = ss_mpi_vgs_end_job(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_vgs_end_job is error:0x%X", ret);
    return ret;
}

// Fills everything outside the inner rectangle at offset: luma with pad_value and chroma with
// 0x80, as up to eight strips above, below, left and right of the inner part in each plane.
// Example: 640 x 480 with offset (0, 60) and inner 640 x 360 fills luma rows 0 to 59 and 420 to
// 479, and chroma rows 0 to 29 and 210 to 239. The side strips have width 0 and are skipped.
int32_t ip_copy_make_border_use_dma(ot_video_frame_info* frame, ot_point offset, ot_size inner, uint8_t pad_value) {
    if (frame == nullptr) {
        AI_LOGE("input param is null");
        return -1;
    }
    const ot_video_frame& f = frame->video_frame;
    const int64_t x = offset.x, y = offset.y, w = inner.width, h = inner.height;
    const int64_t W = f.width, H = f.height;
    // Checked in 64 bits, so x + w cannot wrap.
    if (x < 0 || y < 0 || x + w > W || y + h > H) {
        AI_LOGE("input param is invail:xywh[%d,%d,%d,%d] not in wh[%d,%d] ", offset.x, offset.y,
                static_cast<int>(inner.width), static_cast<int>(inner.height), static_cast<int>(f.width),
                static_cast<int>(f.height));
        return -1;
    }
    struct region {
        int plane;
        int64_t col, row, width, rows;
    };
    // The inner chroma is where a picture copied at this offset puts its
    // chroma (rows from y / 2, V-U pairs from the even column at or before
    // x): an odd offset then leaves no chroma row or pair unfilled and never
    // splits a pair. For even offsets and sizes these are the luma regions
    // halved.
    const int64_t ch = (H + 1) / 2;
    // Example with odd values: y 3 and h 5 give chroma rows 1 to 3 (cy0 1, cy1 4), the chroma of
    // luma rows 3 to 7. x 3 and w 5 give chroma bytes 2 to 7 (cx0 2, cx1 8), the V-U pairs of luma
    // columns 3 to 7.
    const int64_t cy0 = y / 2, cy1 = std::min<int64_t>(cy0 + (h + 1) / 2, ch);
    const int64_t cx0 = x & ~int64_t{1}, cx1 = std::min<int64_t>(cx0 + ((w + 1) & ~int64_t{1}), W);
    const region regions[8] = {
        {0, 0, 0, W, y},
        {0, 0, y + h, W, H - y - h},
        {0, 0, y, x, h},
        {0, x + w, y, W - x - w, h},
        {1, 0, 0, W, cy0},
        {1, 0, cy1, W, ch - cy1},
        {1, 0, cy0, cx0, cy1 - cy0},
        {1, cx1, cy0, W - cx1, cy1 - cy0},
    };
    ot_ive_handle handle = -1;
    bool submitted = false;
    for (const region& r : regions) {
        // Strips with no width or no rows are skipped, so an inner part touching an edge submits
        // fewer tasks.
        if (r.width <= 0 || r.rows <= 0) continue;
        const uint32_t stride = f.stride[r.plane];
        const uint64_t byte_offset = static_cast<uint64_t>(r.row) * stride + static_cast<uint64_t>(r.col);
        ot_svp_data d = area(f.phys_addr[r.plane] + byte_offset, virt_of(f.virt_addr[r.plane]) + byte_offset,
                             stride, static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.rows));
        ot_ive_dma_ctrl ctrl{};
        ctrl.mode = OT_IVE_DMA_MODE_SET_8BYTE;
        // Multiplying by 0x0101010101010101 repeats the byte in all eight positions: pad 114
        // (0x72) gives 0x7272727272727272.
        ctrl.val = r.plane == 0 ? 0x0101010101010101ULL * pad_value : 0x8080808080808080ULL;
        // Each strip is its own instant task on handle; only the handle of the last one is waited
        // for below.
        const int32_t ret = ss_mpi_ive_dma(&handle, nullptr, &d, &ctrl, TD_TRUE);
        if (ret != TD_SUCCESS) {
            AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
            return ret;
        }
        submitted = true;
    }
    // An inner part covering the whole frame submits nothing and returns 0 without waiting.
    if (!submitted) return 0;
    const int32_t ret = wait_ive(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
    return ret;
}

namespace {

// Luma, then chroma of an NV21 frame into another at a byte offset of each
// plane; then the wait.
int32_t copy_planes(const ot_video_frame& s, ot_video_frame& d, uint64_t luma_offset, uint64_t chroma_offset) {
    // Luma and chroma go on one handle, with the chroma task instant; chroma has height / 2 rows.
    // The destination stride may differ from the source's, which lets a small frame land inside a
    // larger one.
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_DIRECT_COPY;
    ot_ive_handle handle = -1;
    const uint32_t rows[2] = {s.height, s.height / 2};
    const uint64_t offsets[2] = {luma_offset, chroma_offset};
    for (int p = 0; p < 2; ++p) {
        ot_svp_data in = area(s.phys_addr[p], virt_of(s.virt_addr[p]), s.stride[p], s.width, rows[p]);
        ot_svp_data out = area(d.phys_addr[p] + offsets[p], virt_of(d.virt_addr[p]) + offsets[p], d.stride[p],
                               s.width, rows[p]);
        const int32_t ret = ss_mpi_ive_dma(&handle, &in, &out, &ctrl, p == 1 ? TD_TRUE : TD_FALSE);
        if (ret != TD_SUCCESS) {
            AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
            return ret;
        }
    }
    const int32_t ret = wait_ive(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
    return ret;
}

}  // namespace

int32_t ip_frame_to_frame_with_offset_use_dma(const ot_video_frame_info* src, ot_video_frame_info* dst,
                                              ot_point offset) {
    if (src == nullptr || dst == nullptr || offset.x < 0 || offset.y < 0) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const ot_video_frame& s = src->video_frame;
    ot_video_frame& d = dst->video_frame;
    // Example: offset (3, 5) with destination strides of 640 gives a luma offset of 3 + 5 x 640 =
    // 3203 and a chroma offset of 2 + 2 x 640 = 1282.
    const uint64_t x = static_cast<uint64_t>(offset.x), y = static_cast<uint64_t>(offset.y);
    // The sums are 64-bit, so a large offset cannot wrap past the check.
    if (d.width < s.width + x || d.height < s.height + y) {
        AI_LOGE("this frame_to_frame id invail:[%d,%d]->[%d,%d] with offset[%d,%d]", static_cast<int>(s.height),
                static_cast<int>(s.width), static_cast<int>(d.height), static_cast<int>(d.width), offset.y,
                offset.x);
        return -1;
    }
    // The chroma lands on the V-U pair and the chroma row of the offset.
    return copy_planes(s, d, x + y * d.stride[0], (x & ~1ULL) + (y / 2) * d.stride[1]);
}

// Same size only: both planes are copied whole, at offset 0.
int32_t ip_dma_frame_to_frame(const ot_video_frame_info* src, ot_video_frame_info* dst) {
    if (src == nullptr || dst == nullptr || src->video_frame.width != dst->video_frame.width ||
        src->video_frame.height != dst->video_frame.height) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    return copy_planes(src->video_frame, dst->video_frame, 0, 0);
}

int32_t ip_letterbox(const ot_video_frame_info* src, ot_video_frame_info* dst, uint8_t pad_value,
                     letterbox_info_t* info) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const uint32_t sw = src->video_frame.width, sh = src->video_frame.height;
    const uint32_t W = dst->video_frame.width, H = dst->video_frame.height;
    if (sw == 0 || sh == 0 || W == 0 || H == 0) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    // The steps below write an NV21 picture: a model input in another
    // layout (planar or packed RGB) would be corrupted.
    if (!nv21(dst->video_frame)) {
        AI_LOGE("letterbox into pixel format %d is not supported", static_cast<int>(dst->video_frame.pixel_format));
        return -1;
    }
    // Sizes and offsets even, so the chroma plane follows the luma exactly.
    uint32_t scaled_w = 0, scaled_h = 0, x_off = 0, y_off = 0;
    // The side that limits the scale fills the destination, and the other is centred. Example:
    // 1920 x 1080 into 640 x 640 has 640/1080 ≥ 640/1920, so the picture is 640 x 360 at y offset
    // 140.
    if (static_cast<float>(H) / static_cast<float>(sh) >= static_cast<float>(W) / static_cast<float>(sw)) {
        scaled_w = even(W);
        scaled_h = even(static_cast<uint32_t>(static_cast<uint64_t>(sh) * W / sw));
        y_off = even((H - scaled_h) / 2);
    } else {
        scaled_h = even(H);
        scaled_w = even(static_cast<uint32_t>(static_cast<uint64_t>(sw) * H / sh));
        x_off = even((W - scaled_w) / 2);
    }
    ot_video_frame_info scaled{};
    ot_vb_blk blk = OT_VB_INVALID_HANDLE;
    // The scaled picture lives in a VB block taken here and released at the end on every later
    // path.
    int32_t ret = ip_get_video_frame_vb_blk(&scaled, {scaled_w, scaled_h}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk);
    if (ret != 0) {
        AI_LOGE("ip_create_video_frame_vb is fail:%d", ret);
        return ret;
    }
    ret = ip_resize_use_vgs(src, &scaled);
    if (ret != 0) {
        AI_LOGE("ip_resize_use_vgs is fail:%d", ret);
    } else {
        const ot_point at{static_cast<td_s32>(x_off), static_cast<td_s32>(y_off)};
        ret = ip_copy_make_border_use_dma(dst, at, {scaled_w, scaled_h}, pad_value);
        if (ret != 0) {
            AI_LOGE("ip_copy_make_border_use_dma is fail:%d", ret);
        } else {
            ret = ip_frame_to_frame_with_offset_use_dma(&scaled, dst, at);
            if (ret != 0) {
                AI_LOGE("ip_dma_frame_to_frame_with_offset is fail:%d", ret);
            } else if (info != nullptr) {
                *info = letterbox_info_t{x_off, y_off, scaled_w, scaled_h, W, H};
            } else {
                AI_LOGW("letterbox_info is NULL!");
            }
        }
    }
    // Nonzero when any step or the release failed. info is written only when every step succeeded.
    return ret | ip_release_video_frame_vb_blk(&scaled, blk);
}

// Box coordinates come in as fractions of the model input. They become model pixels, lose the
// padding offset, are clamped to the scaled picture and leave as fractions of it. Example: y
// offset 140, scaled 640 x 360 and model 640 x 640: y1 0.25 becomes 160 - 140 = 20, giving 20/360,
// and y2 0.75 becomes 340, giving 340/360.
int32_t ip_decode_letterbox(letterbox_info_t info, ai_detect_box_t* boxes, uint32_t count) {
    if (boxes == nullptr) {
        AI_LOGE("input bboxes is null");
        return -1;
    }
    // An empty scaled picture has nothing to map onto.
    if (info.scaled_width == 0 || info.scaled_height == 0) {
        AI_LOGE("letterbox scaled size is invalid:[%u,%u]", info.scaled_width, info.scaled_height);
        return -1;
    }
    const float W = static_cast<float>(info.model_width), H = static_cast<float>(info.model_height);
    const float ox = static_cast<float>(info.x_offset), oy = static_cast<float>(info.y_offset);
    const int sw = static_cast<int>(info.scaled_width), sh = static_cast<int>(info.scaled_height);
    for (uint32_t i = 0; i < count; ++i) {
        ai_detect_box_t& b = boxes[i];
        int x1 = static_cast<int>(b.x1 * W - ox);
        int y1 = static_cast<int>(b.y1 * H - oy);
        const int x2 = static_cast<int>(b.x2 * W - ox);
        const int y2 = static_cast<int>(b.y2 * H - oy);
        x1 = std::max(x1, 0);
        y1 = std::max(y1, 0);
        // Width and height are taken after the start is clamped to 0 but before it is clamped to
        // the scaled size. An end at or before 0 gives width 0. Example: x1 -10 and x2 30 become
        // x1 0 with width 30.
        const int width = x2 > 0 ? x2 - x1 : 0;
        const int height = y2 > 0 ? y2 - y1 : 0;
        x1 = std::min(x1, sw);
        y1 = std::min(y1, sh);
        const int X2 = std::min(x1 + width, sw);
        const int Y2 = std::min(y1 + height, sh);
        b.x1 = static_cast<float>(x1) / static_cast<float>(sw);
        b.y1 = static_cast<float>(y1) / static_cast<float>(sh);
        b.x2 = static_cast<float>(X2) / static_cast<float>(sw);
        b.y2 = static_cast<float>(Y2) / static_cast<float>(sh);
    }
    return 0;
}

int32_t ip_yuv420sp_nv21_to_bgr(const ot_video_frame_info* frame, ot_svp_img* bgr) {
    if (frame == nullptr || bgr == nullptr) {
        AI_LOGE("input param is null");
        return -1;
    }
    const ot_svp_img src = image_on_frame(frame->video_frame);
    const ot_ive_csc_ctrl ctrl{OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_RGB};
    ot_ive_handle handle = -1;
    // The frame is read in place as a two-plane YUV420SP image. A refused submission and a failed
    // wait both give -1.
    int32_t ret = ss_mpi_ive_csc(&handle, &src, bgr, &ctrl, TD_TRUE);
    if (ret == TD_SUCCESS) ret = wait_ive(handle);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_csc error! error code: 0x%X ", ret);
        return -1;
    }
    return 0;
}

int32_t ip_bgr_to_yuv420sp_nv21(const ot_svp_img* bgr, ot_video_frame_info* frame) {
    if (frame == nullptr || bgr == nullptr) {
        AI_LOGE("input param is null");
        return -1;
    }
    const ot_video_frame& f = frame->video_frame;
    if (bgr->width != f.width || bgr->height != f.height) {
        AI_LOGE("input size is not equal! w:%d - %d h:%d - %d", static_cast<int>(bgr->width),
                static_cast<int>(f.width), static_cast<int>(bgr->height), static_cast<int>(f.height));
        return -1;
    }
    const ot_svp_img dst = image_on_frame(f);
    const ot_ive_csc_ctrl ctrl{OT_IVE_CSC_MODE_PIC_BT601_RGB_TO_YUV};
    ot_ive_handle handle = -1;
    const int32_t ret = ss_mpi_ive_csc(&handle, bgr, &dst, &ctrl, TD_TRUE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_csc error! error code: 0x%X ", ret);
        return -1;
    }
    // The wait's status is returned as it is, not mapped to -1.
    return wait_ive(handle);
}

int32_t ip_bgr_rows_to_yuv420sp_nv21(const ot_svp_img* bgr, ot_video_frame_info* frame, uint32_t row,
                                     uint32_t rows) {
    if (frame == nullptr || bgr == nullptr) {
        AI_LOGE("input param is null");
        return -1;
    }
    const ot_video_frame& f = frame->video_frame;
    if (bgr->width != f.width || bgr->height != f.height) {
        AI_LOGE("input size is not equal! w:%d - %d h:%d - %d", static_cast<int>(bgr->width),
                static_cast<int>(f.width), static_cast<int>(bgr->height), static_cast<int>(f.height));
        return -1;
    }
    // rows > height - row tests the band's end without forming row + rows, which could wrap. Row
    // and count must be even so the chroma band, rows / 2 rows starting at row / 2, matches the
    // luma band exactly.
    if (row % 2 != 0 || rows % 2 != 0 || rows == 0 || row > f.height || rows > f.height - row) {
        AI_LOGE("rows [%u, +%u) are not a band of even rows of the frame (height %u)", row, rows, f.height);
        return -1;
    }
    // The band as an image and a frame of their own: the same strides,
    // addresses moved to its first row (chroma rows are half as many).
    ot_svp_img band = *bgr;
    band.height = rows;
    const uint64_t bgr_offset = 3ULL * bgr->stride[0] * row;
    for (int p = 0; p < 3; ++p) {
        band.phys_addr[p] += bgr_offset;
        band.virt_addr[p] += bgr_offset;
    }
    // The frame band keeps the strides, and its plane addresses move to row (luma) and row / 2
    // (chroma). Example: row 100 with strides of 1920 moves luma by 192000 bytes and chroma by
    // 96000.
    ot_video_frame_info part = *frame;
    ot_video_frame& pf = part.video_frame;
    pf.height = rows;
    const uint64_t luma_offset = static_cast<uint64_t>(f.stride[0]) * row;
    const uint64_t chroma_offset = static_cast<uint64_t>(f.stride[1]) * (row / 2);
    pf.phys_addr[0] += luma_offset;
    pf.phys_addr[1] += chroma_offset;
    pf.virt_addr[0] = static_cast<uint8_t*>(f.virt_addr[0]) + luma_offset;
    pf.virt_addr[1] = static_cast<uint8_t*>(f.virt_addr[1]) + chroma_offset;
    return ip_bgr_to_yuv420sp_nv21(&band, &part);
}

// dst must already be allocated with exactly the ROI's size. Example: pos (10, 2) with source
// stride 1920 starts 30 + 3 x 1920 x 2 = 11550 bytes in, and each row copies 3 x width bytes.
int32_t ip_bgr_package_get_roi(const ot_svp_img* src, ot_svp_img* dst, ot_point pos, ot_size size) {
    if (src == nullptr || dst == nullptr || dst->phys_addr[0] == 0 || dst->virt_addr[0] == 0) {
        AI_LOGE("dst_img is invalid, please check dst_img whether to be malloc");
        return -1;
    }
    const int64_t x = pos.x, y = pos.y;
    if (x < 0 || y < 0 || dst->width != size.width || dst->height != size.height ||
        x + size.width > src->width || y + size.height > src->height) {
        AI_LOGE("roi is invalid, please check roi:");
        AI_LOGE("roi[%d, %d, %d, %d], src_img[%d, %d], dst_img[%d, %d]", pos.x, pos.y, static_cast<int>(size.width),
                static_cast<int>(size.height), static_cast<int>(src->width), static_cast<int>(src->height),
                static_cast<int>(dst->width), static_cast<int>(dst->height));
        return -1;
    }
    const uint64_t offset = 3 * static_cast<uint64_t>(x) + 3ULL * src->stride[0] * static_cast<uint64_t>(y);
    ot_svp_data in = area(src->phys_addr[0] + offset, src->virt_addr[0] + offset, 3 * src->stride[0],
                          3 * size.width, size.height);
    ot_svp_data out = area(dst->phys_addr[0], dst->virt_addr[0], 3 * dst->stride[0], 3 * size.width, size.height);
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_DIRECT_COPY;
    ot_ive_handle handle = -1;
    const int32_t ret = ss_mpi_ive_dma(&handle, &in, &out, &ctrl, TD_TRUE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
        return -1;
    }
    return wait_ive(handle);
}

// Clamps x and y to at most the limit and shrinks width and height so the ROI ends inside; the
// sums are 64-bit. Example: x 630, width 50 and limit 640 give width 10, while x 700 becomes 640
// with width 0.
void ip_roi_limit(ip_roi_t* roi, uint32_t max_width, uint32_t max_height) {
    if (roi == nullptr) return;
    if (roi->x >= max_width) roi->x = max_width;
    if (roi->y >= max_height) roi->y = max_height;
    if (static_cast<uint64_t>(roi->x) + roi->width > max_width) roi->width = max_width - roi->x;
    if (static_cast<uint64_t>(roi->y) + roi->height > max_height) roi->height = max_height - roi->y;
}

namespace {

// Three DMA copies of whole planes or interleaved channels; the last is
// instant and waited for. A failed submission is -1, logged with its number.
int32_t three_dma(const ot_svp_data in[3], const ot_svp_data out[3], const ot_ive_dma_ctrl& ctrl) {
    ot_ive_handle handle = -1;
    for (int i = 0; i < 3; ++i) {
        const int32_t ret = ss_mpi_ive_dma(&handle, &in[i], &out[i], &ctrl, i == 2 ? TD_TRUE : TD_FALSE);
        if (ret != TD_SUCCESS) {
            AI_LOGE("ss_mpi_ive_dma %d id error:0x%X", i + 1, ret);
            return -1;
        }
    }
    return wait_ive(handle);
}

}  // namespace

// Wrong types or sizes give -1 without a log. Copy i reads the packed source from channel byte i
// with an interval copy of 3-byte segments, 1-byte elements and every row.
int32_t ip_bgr_package_to_planar(const ot_svp_img* src, ot_svp_img* dst) {
    if (src == nullptr || dst == nullptr || src->type != OT_SVP_IMG_TYPE_U8C3_PACKAGE ||
        dst->type != OT_SVP_IMG_TYPE_U8C3_PLANAR || src->width != dst->width || src->height != dst->height) {
        return -1;
    }
    ot_svp_data in[3], out[3];
    for (int i = 0; i < 3; ++i) {
        in[i] = area(src->phys_addr[0] + i, src->virt_addr[0] + i, 3 * src->stride[0], 3 * src->width, src->height);
        out[i] = area(dst->phys_addr[i], dst->virt_addr[i], dst->stride[i], dst->width, dst->height);
    }
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_INTERVAL_COPY;
    ctrl.hor_seg_size = 3;
    ctrl.elem_size = 1;
    ctrl.ver_seg_rows = 1;
    return three_dma(in, out, ctrl);
}

int32_t ip_rgb_planar_to_bgr_planar(const ot_svp_img* src, ot_svp_img* dst) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input params is null!");
        return -1;
    }
    if (src->width != dst->width || src->height != dst->height) {
        AI_LOGE("input wh is not equal!");
        return -1;
    }
    if (src->type != OT_SVP_IMG_TYPE_U8C3_PLANAR || dst->type != OT_SVP_IMG_TYPE_U8C3_PLANAR) {
        AI_LOGE("input image type is nonsupport!");
        return -1;
    }
    ot_svp_data in[3], out[3];
    for (int i = 0; i < 3; ++i) {
        const int from = 2 - i;  // 0 <-> 2, 1 stays
        in[i] = area(src->phys_addr[from], src->virt_addr[from], src->stride[from], src->width, src->height);
        out[i] = area(dst->phys_addr[i], dst->virt_addr[i], dst->stride[i], dst->width, dst->height);
    }
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_DIRECT_COPY;
    return three_dma(in, out, ctrl);
}

int32_t ip_bgr_to_gray(const ot_svp_img* src, ot_svp_img* dst) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input is NULL!");
        return -1;
    }
    if (!is_u8c3(src->type)) {
        AI_LOGE("input img type is not U8C3!");
        return -1;
    }
    if (dst->type != OT_SVP_IMG_TYPE_U8C1) {
        AI_LOGE("output img type is not U8C1!");
        return -1;
    }
    // Two slots: the partial sum and, for packed input, its planar copy.
    temp_images temps(2);
    int32_t ret = 0;
    ot_svp_img* t_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, src->width, src->height, &ret);
    if (t_u8 == nullptr) {
        AI_LOGE("ip_create_image t_u8 is error(0x%X)!", ret);
        return ret;
    }
    const ot_svp_img* planar = src;
    // Packed input is split into planes first, because the additions read B, G and R as separate
    // U8C1 images.
    if (src->type == OT_SVP_IMG_TYPE_U8C3_PACKAGE) {
        ot_svp_img* p = temps.create(OT_SVP_IMG_TYPE_U8C3_PLANAR, src->width, src->height, &ret);
        if (p == nullptr) {
            AI_LOGE("ip_create_image src_planar is error(0x%X)!", ret);
            return ret;
        }
        ret = ip_bgr_package_to_planar(src, p);
        if (ret != 0) {
            AI_LOGE("ip_bgr_package_to_planar is error(0x%X)!", ret);
            return ret;
        }
        planar = p;
    }
    const ot_svp_img b = plane_image(*planar, 0), g = plane_image(*planar, 1), r = plane_image(*planar, 2);
    ot_ive_handle handle = -1;
    // Two weighted additions run on one handle: B with G into t_u8, then that sum with R into dst.
    // The second is instant and waited for.
    ot_ive_add_ctrl add1{7471, 38469};
    ret = ss_mpi_ive_add(&handle, &b, &g, t_u8, &add1, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_add 1 is error(0x%X)!", ret);
        return ret;
    }
    ot_ive_add_ctrl add2{65535, 19595};
    ret = ss_mpi_ive_add(&handle, t_u8, &r, dst, &add2, TD_TRUE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_add 2 is error(0x%X)!", ret);
        return ret;
    }
    return wait_ive(handle);
}

int32_t ip_calculate_struct_tensor_H(const ot_svp_img* src, ot_svp_img* dst) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input or output is NULL!");
        return -1;
    }
    if (dst->type != OT_SVP_IMG_TYPE_U8C1) {
        AI_LOGE("output img type is not U8C1!");
        return -1;
    }
    if (src->type != OT_SVP_IMG_TYPE_U8C1 && !is_u8c3(src->type)) {
        AI_LOGE("input img type is not U8C1 or U8C3!");
        return -1;
    }
    // Five slots: a gray copy and the four gradient images. ip_bgr_to_gray keeps its own
    // temporaries.
    temp_images temps(5);
    int32_t ret = 0;
    const ot_svp_img* gray = src;
    if (src->type != OT_SVP_IMG_TYPE_U8C1) {
        ot_svp_img* t = temps.create(OT_SVP_IMG_TYPE_U8C1, src->width, src->height, &ret);
        if (t == nullptr) {
            AI_LOGE("ip_create_image t_src is error(0x%X)!", ret);
            return ret;
        }
        ret = ip_bgr_to_gray(src, t);
        if (ret != 0) {
            AI_LOGE("ip_bgr_to_gray is error(0x%X)!", ret);
            return ret;
        }
        gray = t;
    }
    const uint32_t w = src->width, h = src->height;
    ot_svp_img* h_s16 = temps.create(OT_SVP_IMG_TYPE_S16C1, w, h, &ret);
    if (h_s16 == nullptr) {
        AI_LOGE("ip_create_image h_s16 is error(0x%X)!", ret);
        return ret;
    }
    ot_svp_img* v_s16 = temps.create(OT_SVP_IMG_TYPE_S16C1, w, h, &ret);
    if (v_s16 == nullptr) {
        AI_LOGE("ip_create_image v_s16 is error(0x%X)!", ret);
        return ret;
    }
    ot_svp_img* h_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, w, h, &ret);
    if (h_u8 == nullptr) {
        AI_LOGE("ip_create_image h_u8 is error(0x%X)!", ret);
        return ret;
    }
    ot_svp_img* v_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, w, h, &ret);
    if (v_u8 == nullptr) {
        AI_LOGE("ip_create_image v_u8 is error(0x%X)!", ret);
        return ret;
    }
    ot_ive_sobel_ctrl sobel{};
    sobel.out_ctrl = OT_IVE_SOBEL_OUT_CTRL_BOTH;
    // The 3 x 3 kernel sits at the centre of the otherwise zero 5 x 5 mask. Kernel entry (r, c)
    // goes to mask index (r + 1) x 5 + c + 1, so (0, 0) lands at 6.
    const td_s8 kernel[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) sobel.mask[(r + 1) * 5 + c + 1] = kernel[r * 3 + c];
    }
    ot_ive_handle handle = -1;
    // One call gives both the horizontal and the vertical result. Each is then turned into 8-bit
    // absolute values with the same scale, and the two are added with equal weights into dst.
    ret = ss_mpi_ive_sobel(&handle, gray, h_s16, v_s16, &sobel, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_sobel is error(0x%X)!", ret);
        return ret;
    }
    ot_ive_16bit_to_8bit_ctrl to8{};
    to8.mode = OT_IVE_16BIT_TO_8BIT_MODE_S16_TO_U8_ABS;
    to8.numerator = 255;
    to8.denominator = 1024;
    ret = ss_mpi_ive_16bit_to_8bit(&handle, h_s16, h_u8, &to8, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_16bit_to_8bit H is error(0x%X)!", ret);
        return ret;
    }
    ret = ss_mpi_ive_16bit_to_8bit(&handle, v_s16, v_u8, &to8, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_16bit_to_8bit V is error(0x%X)!", ret);
        return ret;
    }
    ot_ive_add_ctrl mean{32768, 32768};
    ret = ss_mpi_ive_add(&handle, h_u8, v_u8, dst, &mean, TD_TRUE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_add is error(0x%X)!", ret);
        return ret;
    }
    return wait_ive(handle);
}

// Complexity is the share of pixels that the binary threshold sets to 255 in the struct-tensor
// image. The histogram counts them in its last bin, and that count is divided by the pixel count.
// Example: 30720 such pixels in 640 x 480 give 0.1.
int32_t ip_calculate_image_complexity(const ot_svp_img* src, uint8_t threshold, float* complexity) {
    if (src == nullptr || complexity == nullptr) {
        AI_LOGE("input is NULL!");
        return -1;
    }
    if (src->type != OT_SVP_IMG_TYPE_U8C1 && !is_u8c3(src->type)) {
        AI_LOGE("input img type is not U8C1 or U8C3!");
        return -1;
    }
    // Three slots: the tensor image, the thresholded image and the histogram memory.
    temp_images temps(3);
    int32_t ret = 0;
    ot_svp_img* t_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, src->width, src->height, &ret);
    if (t_u8 == nullptr) {
        AI_LOGE("ip_create_image t_u8 is error(0x%X)!", ret);
        return ret;
    }
    ret = ip_calculate_struct_tensor_H(src, t_u8);
    if (ret != 0) {
        AI_LOGE("ip_calculate_struct_tensor_H is error(0x%X)!", ret);
        return ret;
    }
    ot_svp_img* h_u8 = temps.create(OT_SVP_IMG_TYPE_U8C1, src->width, src->height, &ret);
    if (h_u8 == nullptr) {
        AI_LOGE("ip_create_image h_u8 is error(0x%X)!", ret);
        return ret;
    }
    ot_ive_threshold_ctrl thr{};
    thr.mode = OT_IVE_THRESHOLD_MODE_BINARY;
    thr.low_threshold = threshold;
    thr.min_val = 0;
    thr.max_val = 255;
    ot_ive_handle handle = -1;
    ret = ss_mpi_ive_threshold(&handle, t_u8, h_u8, &thr, TD_FALSE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_threshold is error(0x%X)!", ret);
        return ret;
    }
    // 256 u32 bins: a U32C1 image of 255 x 1 has a 256-pixel stride.
    ot_svp_img* hist = temps.create(OT_SVP_IMG_TYPE_U32C1, kHistBins - 1, 1, &ret);
    if (hist == nullptr) {
        AI_LOGE("ip_create_image hist_ret is error(0x%X)!", ret);
        return ret;
    }
    ot_svp_mem_info bins{hist->phys_addr[0], hist->virt_addr[0], kHistBins * sizeof(uint32_t)};
    ret = ss_mpi_ive_hist(&handle, h_u8, &bins, TD_TRUE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_hist is error(0x%X)!", ret);
        return ret;
    }
    // The histogram is read by the CPU only after the engine has finished.
    ret = wait_ive(handle);
    if (ret != TD_SUCCESS) return ret;
    uint32_t top = 0;
    std::memcpy(&top, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(hist->virt_addr[0])) +
                          (kHistBins - 1) * sizeof(uint32_t),
                sizeof top);
    *complexity = static_cast<float>(top) / static_cast<float>(src->height) / static_cast<float>(src->width);
    return 0;
}

int32_t ip_resize(const ot_svp_img* src, ot_svp_img* dst) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input is NULL!");
        return -1;
    }
    constexpr uint32_t kResizeWorkBytes = 49;
    ot_svp_mem_info work{};
    // Work memory is allocated on each call and freed before returning on every later path.
    int32_t ret = ip_create_mem_info(&work, kResizeWorkBytes);
    if (ret != 0) return ret;
    ot_ive_resize_ctrl ctrl{};
    ctrl.mode = OT_IVE_RESIZE_MODE_LINEAR;
    ctrl.mem = work;
    ctrl.num = 1;
    ot_ive_handle handle = -1;
    ret = ss_mpi_ive_resize(&handle, src, dst, &ctrl, TD_TRUE);
    if (ret == TD_SUCCESS) ret = wait_ive(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_ive_resize is error:0x%X", ret);
    ss_mpi_sys_mmz_free(work.phys_addr, reinterpret_cast<void*>(static_cast<uintptr_t>(work.virt_addr)));
    return ret;
}

namespace {

// One VGS job with one task of `kind`; the status of ending it (a failed
// task is cancelled with its job).
template <class AddTask>
int32_t one_vgs_job(const char* what, AddTask add_task) {
    ot_vgs_handle handle = -1;
    int32_t ret = ss_mpi_vgs_begin_job(&handle);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_vgs_begin_job is error:0x%X", ret);
        return ret;
    }
    ret = add_task(handle);
    if (ret != TD_SUCCESS) {
        AI_LOGE("%s is error:0x%X", what, ret);
        ss_mpi_vgs_cancel_job(handle);
        return ret;
    }
    ret = ss_mpi_vgs_end_job(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_vgs_end_job is error:0x%X", ret);
    return ret;
}

ot_vgs_task_attr task_on(const ot_video_frame_info& in, const ot_video_frame_info& out) {
    ot_vgs_task_attr t{};
    t.img_in = in;
    t.img_out = out;
    return t;
}

// Truncates toward zero, then clears bit 0: 13.7 gives 12 and -3.5 gives -4.
int32_t even_coord(double v) { return static_cast<int32_t>(v) & ~1; }

}  // namespace

// Boxes come as fractions of the frame. ref_height is ref_width x H / W and the scales undo
// ref_width, so x1 x ref_width x sx is x1 x W. Example: 1920 x 1080 with ref_width 640 gives
// ref_height 360 and scales of 3, so x1 0.5 lands at 960. Thickness is even and at least 2: 5
// becomes 4 and 1 becomes 2.
int32_t ip_draw_bboxs_use_vgs(ot_video_frame_info* frame, const ai_detect_box_t* boxes, uint32_t count,
                              uint32_t ref_width, uint32_t color, uint32_t thick) {
    if (frame == nullptr || boxes == nullptr || count == 0 || ref_width == 0) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    count = std::min(count, kMaxCoverBoxes);
    const ot_video_frame& f = frame->video_frame;
    // Boxes in reference pixels (ref_width wide, same aspect), then to the frame.
    const double ref_height = static_cast<double>(ref_width) * f.height / f.width;
    const double sx = static_cast<double>(f.width) / ref_width, sy = static_cast<double>(f.height) / ref_height;
    std::vector<ot_cover> covers(count);
    for (uint32_t i = 0; i < count; ++i) {
        const ai_detect_box_t& b = boxes[i];
        ot_cover& c = covers[i];
        c.type = OT_COVER_TYPE_QUAD;
        c.color = color;
        c.quad.is_solid = TD_FALSE;
        c.quad.thick = std::max<uint32_t>(2, thick & ~1U);
        const int32_t x1 = even_coord(b.x1 * ref_width * sx), y1 = even_coord(b.y1 * ref_height * sy);
        const int32_t x2 = even_coord(b.x2 * ref_width * sx), y2 = even_coord(b.y2 * ref_height * sy);
        c.quad.point[0] = {x1, y1};
        c.quad.point[1] = {x2, y1};
        c.quad.point[2] = {x2, y2};
        c.quad.point[3] = {x1, y2};
    }
    const ot_vgs_task_attr task = task_on(*frame, *frame);
    int32_t ret = one_vgs_job("ss_mpi_vgs_add_cover_task", [&](ot_vgs_handle h) {
        return ss_mpi_vgs_add_cover_task(h, &task, covers.data(), count);
    });
    if (ret != TD_SUCCESS) return ret;
    // Short marks at the last box's four corner points.
    const ai_detect_box_t& last = boxes[count - 1];
    // The marks come from a second job and are drawn only when the covers succeeded. They use the
    // last box drawn, whose landmarks hold four (x, y) pairs as fractions, each marked by a
    // 2-pixel line.
    ot_vgs_line lines[4];
    for (int k = 0; k < 4; ++k) {
        const int32_t px = even_coord(last.landmarks[2 * k] * ref_width * sx);
        const int32_t py = even_coord(last.landmarks[2 * k + 1] * ref_height * sy);
        lines[k] = ot_vgs_line{{px, py}, {px + 2, py}, std::max<uint32_t>(2, thick & ~1U), color};
    }
    return one_vgs_job("ss_mpi_vgs_add_draw_line_task",
                       [&](ot_vgs_handle h) { return ss_mpi_vgs_add_draw_line_task(h, &task, lines, 4); });
}

int32_t ip_draw_point_cross_use_vgs(ot_video_frame_info* frame, const ot_point* points, uint32_t count,
                                    char style, uint32_t color, uint32_t thick) {
    if (frame == nullptr || points == nullptr || count == 0) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    count = std::min(count, kMaxCrosses);
    if (style != '+' && style != 'x') {
        AI_LOGW("style is not support, use default + style");
        style = '+';
    }
    // Arm length is 6 x thickness; for x it is divided by √2 and rounded down to even, so the
    // diagonals reach about as far. Example: thick 2 gives an arm of 12, or 8 for x. Centres are
    // rounded down to even.
    const int32_t t = static_cast<int32_t>(std::max<uint32_t>(2, thick & ~1U));
    int32_t arm = 6 * t;
    if (style == 'x') arm = static_cast<int32_t>(arm / std::sqrt(2.0)) & ~1;
    std::vector<ot_vgs_line> lines;
    lines.reserve(2 * count);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t x = points[i].x & ~1, y = points[i].y & ~1;
        if (style == '+') {
            lines.push_back({{x - arm, y}, {x + arm, y}, static_cast<td_u32>(t), color});
            lines.push_back({{x, y - arm}, {x, y + arm}, static_cast<td_u32>(t), color});
        } else {
            lines.push_back({{x - arm, y - arm}, {x + arm, y + arm}, static_cast<td_u32>(t), color});
            lines.push_back({{x - arm, y + arm}, {x + arm, y - arm}, static_cast<td_u32>(t), color});
        }
    }
    AI_LOGD("draw %d points", static_cast<int>(count));
    const ot_vgs_task_attr task = task_on(*frame, *frame);
    int32_t ret = TD_SUCCESS;
    // Lines go in jobs of at most OT_VGS_MAX_LINE_NUM; the first failed job stops the rest, and
    // its status is returned.
    for (std::size_t at = 0; at < lines.size() && ret == TD_SUCCESS; at += OT_VGS_MAX_LINE_NUM) {
        const auto n = static_cast<td_u32>(std::min<std::size_t>(OT_VGS_MAX_LINE_NUM, lines.size() - at));
        ret = one_vgs_job("ss_mpi_vgs_add_draw_line_task",
                          [&](ot_vgs_handle h) { return ss_mpi_vgs_add_draw_line_task(h, &task, &lines[at], n); });
    }
    return ret;
}

int32_t ip_rotation_use_vgs(const ot_video_frame_info* src, ot_video_frame_info* dst, ot_rotation angle) {
    if (src == nullptr || dst == nullptr) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const ot_vgs_task_attr task = task_on(*src, *dst);
    return one_vgs_job("ss_mpi_vgs_add_rotation_task",
                       [&](ot_vgs_handle h) { return ss_mpi_vgs_add_rotation_task(h, &task, angle); });
}

// Scores each box against the template by NCC and keeps the best. Each box, given as fractions of
// bgr, becomes an even ROI inside it, and one under 64 on a side is skipped. Otherwise it is
// cropped, grayed and resized to the template's size, and numerator / √quad_sum1 / √quad_sum2 is
// compared. The first coefficient measured is always taken and later ones only when higher; with
// no box measured, best_index stays -1.
int32_t ip_select_bbox_use_ncc(const ot_svp_img* bgr, const ai_detect_box_t* boxes, uint32_t count,
                               const ot_svp_img* gray_template, int32_t* best_index, float* best_coef) {
    if (bgr == nullptr || boxes == nullptr || gray_template == nullptr || best_index == nullptr ||
        best_coef == nullptr) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    // The template size is rounded down to even (101 becomes 100), and the template is used at
    // that size.
    const uint32_t tw = gray_template->width & ~1U, th = gray_template->height & ~1U;
    if (tw < kMinNccSize || th < kMinNccSize || gray_template->type != OT_SVP_IMG_TYPE_U8C1) {
        AI_LOGE("template is invalid:[%u,%u]", gray_template->width, gray_template->height);
        return -1;
    }
    *best_index = -1;
    *best_coef = 0.0F;
    ot_svp_mem_info out{};
    int32_t ret = ip_create_mem_info(&out, sizeof(ot_ive_ncc_dst_mem));
    // One result buffer serves every box and is freed after the loop.
    if (ret != 0) return ret;
    for (uint32_t i = 0; i < count && ret == 0; ++i) {
        const ai_detect_box_t& b = boxes[i];
        ip_roi_t roi{static_cast<uint32_t>(std::max(0.0F, b.x1) * bgr->width),
                     static_cast<uint32_t>(std::max(0.0F, b.y1) * bgr->height),
                     static_cast<uint32_t>(std::max(0.0F, b.x2 - b.x1) * bgr->width),
                     static_cast<uint32_t>(std::max(0.0F, b.y2 - b.y1) * bgr->height)};
        ip_roi_limit(&roi, bgr->width, bgr->height);
        roi.x &= ~1U;
        roi.y &= ~1U;
        roi.width &= ~1U;
        roi.height &= ~1U;
        if (roi.width < kMinNccSize || roi.height < kMinNccSize) {
            AI_LOGW("bbox[%d]: roi_w(%d) < 64 || roi_h(%d) < 64 continue!", static_cast<int>(i),
                    static_cast<int>(roi.width), static_cast<int>(roi.height));
            continue;
        }
        // Per-box temporaries, released when each pass ends, also on continue or break.
        temp_images temps(4);
        ot_svp_img* crop = temps.create(OT_SVP_IMG_TYPE_U8C3_PACKAGE, roi.width, roi.height, &ret);
        ot_svp_img* gray = crop ? temps.create(OT_SVP_IMG_TYPE_U8C1, roi.width, roi.height, &ret) : nullptr;
        ot_svp_img* fitted = gray ? temps.create(OT_SVP_IMG_TYPE_U8C1, tw, th, &ret) : nullptr;
        // A failed creation ends the loop with its status left in ret.
        if (fitted == nullptr) break;
        ret = ip_bgr_package_get_roi(bgr, crop, {static_cast<td_s32>(roi.x), static_cast<td_s32>(roi.y)},
                                     {roi.width, roi.height});
        if (ret == 0) ret = ip_bgr_to_gray(crop, gray);
        if (ret == 0) ret = ip_resize(gray, fitted);
        if (ret != 0) break;
        ot_svp_img tmpl = *gray_template;
        tmpl.width = tw;
        tmpl.height = th;
        ot_ive_handle handle = -1;
        ret = ss_mpi_ive_ncc(&handle, fitted, &tmpl, &out, TD_TRUE);
        if (ret == TD_SUCCESS) ret = wait_ive(handle);
        if (ret != TD_SUCCESS) {
            AI_LOGE("ss_mpi_ive_ncc is error:0x%X", ret);
            break;
        }
        ot_ive_ncc_dst_mem r{};
        std::memcpy(&r, reinterpret_cast<const void*>(static_cast<uintptr_t>(out.virt_addr)), sizeof r);
        // A zero sum of squares would divide by zero, so such a box is skipped.
        if (r.quad_sum1 == 0 || r.quad_sum2 == 0) continue;
        const double coef = static_cast<double>(r.numerator) / std::sqrt(static_cast<double>(r.quad_sum1)) /
                            std::sqrt(static_cast<double>(r.quad_sum2));
        if (*best_index < 0 || coef > *best_coef) {
            *best_index = static_cast<int32_t>(i);
            *best_coef = static_cast<float>(coef);
        }
    }
    ss_mpi_sys_mmz_free(out.phys_addr, reinterpret_cast<void*>(static_cast<uintptr_t>(out.virt_addr)));
    return ret;
}

// Scales src to the fractions scale_w x scale_h of dst and places it at the fractional offset; the
// rest is set to 0 in luma and 0x80 in chroma. The negated tests also reject NaN. Example: dst 640
// x 640, scale 0.5 x 1 and offset_x 0.25 give a 320 x 640 picture at (160, 0). When the scaled
// size equals dst, this is a plain resize and the offset is not used.
int32_t ip_transfer_scale_transform(const ot_video_frame_info* src, ot_video_frame_info* dst, float scale_w,
                                    float scale_h, float offset_x, float offset_y) {
    if (src == nullptr || dst == nullptr || !(scale_w > 0.0F) || !(scale_h > 0.0F) || !(offset_x >= 0.0F) ||
        !(offset_y >= 0.0F)) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const uint32_t W = dst->video_frame.width, H = dst->video_frame.height;
    const uint32_t w = even(static_cast<uint32_t>(scale_w * static_cast<float>(W)));
    const uint32_t h = even(static_cast<uint32_t>(scale_h * static_cast<float>(H)));
    const ot_point at{even_coord(offset_x * static_cast<float>(W)), even_coord(offset_y * static_cast<float>(H))};
    if (w == W && h == H) return ip_resize_use_vgs(src, dst);
    ot_video_frame_info scaled{};
    ot_vb_blk blk = OT_VB_INVALID_HANDLE;
    int32_t ret = ip_get_video_frame_vb_blk(&scaled, {w, h}, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, &blk);
    if (ret != 0) return ret;
    ret = ip_resize_use_vgs(src, &scaled);
    if (ret == 0) ret = ip_copy_make_border_use_dma(dst, at, {w, h}, 0);
    if (ret == 0) ret = ip_frame_to_frame_with_offset_use_dma(&scaled, dst, at);
    return ret | ip_release_video_frame_vb_blk(&scaled, blk);
}

// Reuses the memory of out, an ARGB or ABGR 8888 frame, as four planes. The VGS scale writes rgb
// as three planar colour planes into the first three, then a DMA copies gray's luma into the
// fourth. All three frames must have the same size, and both inputs must be NV21.
int32_t ip_merge_rgb_and_gray_to_4chn_img(const ot_video_frame_info* rgb, const ot_video_frame_info* gray,
                                          ot_video_frame_info* out) {
    if (rgb == nullptr || gray == nullptr || out == nullptr) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    const ot_video_frame& c = rgb->video_frame;
    const ot_video_frame& g = gray->video_frame;
    ot_video_frame& o = out->video_frame;
    if (c.width != g.width || c.height != g.height || c.width != o.width || c.height != o.height || !nv21(c) ||
        !nv21(g) ||
        (o.pixel_format != OT_PIXEL_FORMAT_ARGB_8888 && o.pixel_format != OT_PIXEL_FORMAT_ABGR_8888)) {
        AI_LOGE("input param is invalid");
        return -1;
    }
    // Four planes of stride x even height, one after the other.
    const uint64_t plane = static_cast<uint64_t>(o.stride[0]) * ((o.height + 1) & ~1U);
    // Example: stride 640 and height 481 give planes of 640 x 482 = 308480 bytes, so the gray
    // plane starts at byte 925440.
    ot_video_frame_info planar = *out;
    planar.video_frame.pixel_format = OT_PIXEL_FORMAT_RGB_888_PLANAR;
    for (int p = 0; p < 3; ++p) {
        planar.video_frame.phys_addr[p] = o.phys_addr[0] + p * plane;
        planar.video_frame.virt_addr[p] = static_cast<uint8_t*>(o.virt_addr[0]) + p * plane;
        planar.video_frame.stride[p] = o.stride[0];
    }
    int32_t ret = ip_resize_use_vgs(rgb, &planar);
    if (ret != 0) return ret;
    ot_svp_data in = area(g.phys_addr[0], virt_of(g.virt_addr[0]), g.stride[0], g.width, g.height);
    ot_svp_data to = area(o.phys_addr[0] + 3 * plane, virt_of(o.virt_addr[0]) + 3 * plane, o.stride[0], g.width,
                          g.height);
    ot_ive_dma_ctrl ctrl{};
    ctrl.mode = OT_IVE_DMA_MODE_DIRECT_COPY;
    ot_ive_handle handle = -1;
    ret = ss_mpi_ive_dma(&handle, &in, &to, &ctrl, TD_TRUE);
    if (ret == TD_SUCCESS) ret = wait_ive(handle);
    if (ret != TD_SUCCESS) AI_LOGE("ss_mpi_ive_dma error! error code: 0x%X ", ret);
    return ret;
}
