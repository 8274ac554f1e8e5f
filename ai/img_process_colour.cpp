// Colour conversions, region copies and channel moves of frames and BGR images (see img_process_colour.h).
#include "ai/img_process_colour.h"

#include "ai/img_process_detail.h"
#include "log/log.h"

using namespace ip_detail;

// Converts with BT.601 YUV-to-RGB on IVE into bgr; src describes the frame for the call. A failed
// submission and a failed wait both return -1, whereas the reverse conversion returns the wait's
// own status. No size check is made here.
int32_t ip_yuv420sp_nv21_to_bgr(const ot_video_frame_info* frame, ot_svp_img* bgr) {
    if (frame == nullptr || bgr == nullptr) {
        AI_LOGE("input param is null");
        return -1;
    }
    const ot_svp_img src = image_on_frame(frame->video_frame);
    const ot_ive_csc_ctrl ctrl{OT_IVE_CSC_MODE_PIC_BT601_YUV_TO_RGB};
    ot_ive_handle handle = -1;
    int32_t ret = ss_mpi_ive_csc(&handle, &src, bgr, &ctrl, TD_TRUE);
    if (ret == TD_SUCCESS) ret = ip_wait_ive(handle);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_csc error! error code: 0x%X ", ret);
        return -1;
    }
    return 0;
}

namespace {

// A BGR image and an NV21 frame of the same size, both given (else logged).
bool bgr_fits_frame(const ot_svp_img* bgr, const ot_video_frame_info* frame) {
    if (frame == nullptr || bgr == nullptr) {
        AI_LOGE("input param is null");
        return false;
    }
    const ot_video_frame& f = frame->video_frame;
    if (bgr->width != f.width || bgr->height != f.height) {
        AI_LOGE("input size is not equal! w:%d - %d h:%d - %d", static_cast<int>(bgr->width),
                static_cast<int>(f.width), static_cast<int>(bgr->height), static_cast<int>(f.height));
        return false;
    }
    return true;
}

}  // namespace

// The size is checked first; the BT.601 conversion then writes the whole frame through dst.
int32_t ip_bgr_to_yuv420sp_nv21(const ot_svp_img* bgr, ot_video_frame_info* frame) {
    if (!bgr_fits_frame(bgr, frame)) return -1;
    const ot_video_frame& f = frame->video_frame;
    const ot_svp_img dst = image_on_frame(f);
    const ot_ive_csc_ctrl ctrl{OT_IVE_CSC_MODE_PIC_BT601_RGB_TO_YUV};
    ot_ive_handle handle = -1;
    const int32_t ret = ss_mpi_ive_csc(&handle, bgr, &dst, &ctrl, TD_TRUE);
    if (ret != TD_SUCCESS) {
        AI_LOGE("ss_mpi_ive_csc error! error code: 0x%X ", ret);
        return -1;
    }
    return ip_wait_ive(handle);
}

// Shifts copies of the image and of the frame to the band, then hands them to the whole-frame
// conversion. Its size check then compares the widths and the band height on both sides.
int32_t ip_bgr_rows_to_yuv420sp_nv21(const ot_svp_img* bgr, ot_video_frame_info* frame, uint32_t row,
                                     uint32_t rows) {
    if (!bgr_fits_frame(bgr, frame)) return -1;
    const ot_video_frame& f = frame->video_frame;
    // row <= height is tested first, so height - row cannot wrap and row + rows is never formed.
    // Worked: height 1080, row 1000, rows 80 passes; rows 82 fails. Odd values fail because each
    // NV21 chroma row serves two luma rows.
    if (row % 2 != 0 || rows % 2 != 0 || rows == 0 || row > f.height || rows > f.height - row) {
        AI_LOGE("rows [%u, +%u) are not a band of even rows of the frame (height %u)", row, rows, f.height);
        return -1;
    }
    // The band as an image and a frame of their own: the same strides,
    // addresses moved to its first row (chroma rows are half as many).
    ot_svp_img band = *bgr;
    band.height = rows;
    // Three bytes per pixel with the stride counted in pixels: stride 1920 and row 100 give
    // 576,000 bytes. All three addresses move by the same offset.
    const uint64_t bgr_offset = 3ULL * bgr->stride[0] * row;
    for (int p = 0; p < 3; ++p) {
        band.phys_addr[p] += bgr_offset;
        band.virt_addr[p] += bgr_offset;
    }
    ot_video_frame_info part = *frame;
    ot_video_frame& pf = part.video_frame;
    pf.height = rows;
    // Luma moves stride[0] x row bytes and chroma moves stride[1] x row / 2. Row 100 skips 100
    // luma rows and 50 chroma rows.
    const uint64_t luma_offset = static_cast<uint64_t>(f.stride[0]) * row;
    const uint64_t chroma_offset = static_cast<uint64_t>(f.stride[1]) * (row / 2);
    pf.phys_addr[0] += luma_offset;
    pf.phys_addr[1] += chroma_offset;
    pf.virt_addr[0] = static_cast<uint8_t*>(f.virt_addr[0]) + luma_offset;
    pf.virt_addr[1] = static_cast<uint8_t*>(f.virt_addr[1]) + chroma_offset;
    return ip_bgr_to_yuv420sp_nv21(&band, &part);
}

int32_t ip_bgr_package_get_roi(const ot_svp_img* src, ot_svp_img* dst, ot_point pos, ot_size size) {
    if (src == nullptr || dst == nullptr || dst->phys_addr[0] == 0 || dst->virt_addr[0] == 0) {
        AI_LOGE("dst_img is invalid, please check dst_img whether to be malloc");
        return -1;
    }
    // Widened to 64 bits so negative positions are caught and x + width cannot wrap.
    const int64_t x = pos.x, y = pos.y;
    if (x < 0 || y < 0 || dst->width != size.width || dst->height != size.height ||
        x + size.width > src->width || y + size.height > src->height) {
        AI_LOGE("roi is invalid, please check roi:");
        AI_LOGE("roi[%d, %d, %d, %d], src_img[%d, %d], dst_img[%d, %d]", pos.x, pos.y, static_cast<int>(size.width),
                static_cast<int>(size.height), static_cast<int>(src->width), static_cast<int>(src->height),
                static_cast<int>(dst->width), static_cast<int>(dst->height));
        return -1;
    }
    // The DMA works in bytes, so offsets, strides and widths are times three. Worked: pos (10, 5)
    // with stride 1920 gives 30 + 3 x 1920 x 5 = 28,830 bytes.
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
    return ip_wait_ive(handle);
}

// Moves x and y back to the edge if past it, then shortens width and height to end at the edge.
// Worked: max_width 640, x 630, width 20 gives width 10; x 700 becomes 640 with width 0. The sums
// are taken in 64 bits so they cannot wrap.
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
    // If copy 2 or 3 fails to submit, the function returns -1 at once and the copies already
    // queued are not waited for.
    ot_ive_handle handle = -1;
    for (int i = 0; i < 3; ++i) {
        const int32_t ret = ss_mpi_ive_dma(&handle, &in[i], &out[i], &ctrl, i == 2 ? TD_TRUE : TD_FALSE);
        if (ret != TD_SUCCESS) {
            AI_LOGE("ss_mpi_ive_dma %d id error:0x%X", i + 1, ret);
            return -1;
        }
    }
    return ip_wait_ive(handle);
}

}  // namespace

// Returns -1 without logging for null, wrong types or different sizes.
int32_t ip_bgr_package_to_planar(const ot_svp_img* src, ot_svp_img* dst) {
    if (src == nullptr || dst == nullptr || src->type != OT_SVP_IMG_TYPE_U8C3_PACKAGE ||
        dst->type != OT_SVP_IMG_TYPE_U8C3_PLANAR || src->width != dst->width || src->height != dst->height) {
        return -1;
    }
    ot_svp_data in[3], out[3];
    for (int i = 0; i < 3; ++i) {
        // Each source area starts at byte i of the packed rows and spans 3 x width bytes. Interval
        // copy takes one byte from each 3-byte segment, so channel i of every pixel lands in plane
        // i. Worked: i = 1 reads bytes 1, 4, 7 and so on.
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

// Plain DMA copies plane 2 into plane 0 and plane 0 into plane 2, with plane 1 unchanged. src and
// dst must be distinct, because in place the first copy would overwrite plane 0 before it is read.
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

// The row step is stride x 3 bytes. The Mat does not own the memory, so the image must stay
// allocated while the Mat is in use.
cv::Mat ip_bgr_view(const ot_svp_img& img) {
    return cv::Mat(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC3,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(img.virt_addr[0])),
                   static_cast<size_t>(img.stride[0]) * 3);
}
