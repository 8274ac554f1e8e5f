/*
 * Builds video-frame records over VB blocks of the media SDK. mpp_comm_vb_frame_layout turns
 * width, height and pixel format into a stride, a second-plane offset and a block size. The fill
 * and unmap functions use that same layout, so a block is mapped and later unmapped with the same
 * length. User frames come from take_user_block, which asks any common pool for a block of the
 * 4:2:0 size, and go back through mpp_comm_release_user_frame, which unmaps and then releases.
 * mpp_comm_send_frame_to_vpss runs that whole cycle for one picture: take, copy or convert, send,
 * release. The 128-byte picture layout and its frame record form a separate path with their own
 * size.
 */
#include "mpp/mpp_common.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "log/log.h"
#include "ss_mpi_sys.h"

namespace {

// A width or height above this gives an empty layout (size 0), and every caller treats size 0 as
// failure.
constexpr td_u32 kMaxLayoutSize = 30000;
constexpr td_s32 kNoWait = 0;

// Rounds v up to a multiple of a: align_up(1000, 32) = 1031 / 32 * 32 = 1024.
td_u32 align_up(td_u32 v, td_u32 a) { return (v + a - 1) / a * a; }

bool semi_planar_420(ot_pixel_format f) {
    return f == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420 || f == OT_PIXEL_FORMAT_YUV_SEMIPLANAR_420;
}
bool semi_planar_422(ot_pixel_format f) {
    return f == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422 || f == OT_PIXEL_FORMAT_YUV_SEMIPLANAR_422;
}

// A VB block's physical address and where it is mapped.
struct vb_mapping {
    td_phys_addr_t phys = 0;
    td_u8* virt = nullptr;
};

// Maps size bytes of a VB block and starts its frame record: cleared, the
// block's pool, the picture's width and height, a whole frame in the given
// format, linear and uncompressed; the planes are the caller's. False
// (logged, the record untouched) when the block has no address or cannot be
// mapped.
bool map_vb_frame(ot_vb_blk block, td_u64 size, td_u32 width, td_u32 height, ot_pixel_format format,
                  ot_video_frame_info* frame, vb_mapping* m) {
    // A physical address of 0 means the handle gives no block, and nothing has been mapped yet.
    m->phys = ss_mpi_vb_handle_to_phys_addr(block);
    if (m->phys == 0) {
        SYS_LOGD("ss_mpi_vb_handle_to_phys_addr fail");
        return false;
    }
    // The mapping covers size bytes from the block's start, and the unmap must pass the same
    // length, which is why callers derive both from one layout.
    m->virt = static_cast<td_u8*>(ss_mpi_sys_mmap(m->phys, static_cast<td_u32>(size)));
    if (m->virt == nullptr) {
        SYS_LOGD("ss_mpi_sys_mmap fail");
        return false;
    }
    *frame = ot_video_frame_info{};
    // This is reached only after both calls succeed, so a failure leaves the caller's record as it
    // was; the clear just above zeroes the strides, addresses and time stamps.
    frame->pool_id = ss_mpi_vb_handle_to_pool_id(block);
    ot_video_frame& f = frame->video_frame;
    f.width = width;
    f.height = height;
    f.field = OT_VIDEO_FIELD_FRAME;
    f.pixel_format = format;
    f.video_format = OT_VIDEO_FORMAT_LINEAR;
    f.compress_mode = OT_COMPRESS_MODE_NONE;
    return true;
}

// Takes a block for a 4:2:0 picture and lays a frame record over it.
int take_user_block(td_u32 width, td_u32 height, ot_video_frame_info* frame, ot_vb_blk* block) {
    const mpp_vb_frame_layout_t l = mpp_comm_vb_frame_layout(width, height, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    // A zero size from the layout (an empty or oversize picture) skips the pool request and counts
    // as no block.
    const ot_vb_blk blk = l.size == 0 ? OT_VB_INVALID_HANDLE : ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, l.size, nullptr);
    if (blk == OT_VB_INVALID_HANDLE) {
        SYS_LOGD("get vb blk(size:%d) failed!", static_cast<int>(l.size));
        return -1;
    }
    if (mpp_comm_vb_frame_fill(blk, width, height, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, l, frame) != 0) {
        SYS_LOGD("mpp_comm_prepare_frame_info failed!");
        // The fill failed after the block was taken, so it goes back here; on success the caller
        // owns the block and must release it.
        ss_mpi_vb_release_blk(blk);
        return -1;
    }
    *block = blk;
    return 0;
}

}  // namespace

mpp_vb_frame_layout_t mpp_comm_vb_frame_layout(td_u32 width, td_u32 height, ot_pixel_format format) {
    mpp_vb_frame_layout_t l{};
    // For a zero or oversize dimension the layout stays all zero.
    if (width == 0 || height == 0 || width > kMaxLayoutSize || height > kMaxLayoutSize) return l;
    const td_u32 stride = align_up(width, 32);
    // Odd heights round up to even rows: 1081 lines give 1082.
    const td_u64 rows = align_up(height, 2);
    l.stride = stride;
    const td_u64 plane = stride * rows;
    l.chroma_offset = plane;
    const int f = format;
    // Example: 1920 x 1080 semi-planar 4:2:0 gives stride 1920, rows 1080, plane 2,073,600, chroma
    // offset 2,073,600 and size 3,110,400.
    if (semi_planar_420(format)) {
        l.size = plane * 3 / 2;
    } else if (semi_planar_422(format)) {
        l.size = 2 * plane;
    } else if (f == OT_PIXEL_FORMAT_YUV_400 || f == OT_PIXEL_FORMAT_GRAY_8) {
        l.size = plane;
    } else if (f >= OT_PIXEL_FORMAT_YUYV_PACKAGE_422 && f <= OT_PIXEL_FORMAT_VY1UY0_PACKAGE_422) {
        l.stride = 2 * stride;
        l.chroma_offset = static_cast<td_u64>(l.stride) * rows;
        l.size = 2 * plane;
    } else if (f >= OT_PIXEL_FORMAT_RGB_BAYER_8BPP && f <= OT_PIXEL_FORMAT_RGB_BAYER_16BPP) {
        // The Bayer formats in this range step by two bits from 8BPP, giving 8, 10, 12, 14 or 16
        // bits.
        const td_u64 bits = 8 + 2 * static_cast<td_u64>(f - OT_PIXEL_FORMAT_RGB_BAYER_8BPP);
        // Bytes per line are rounded up, then to 32: 1920 pixels at 10 bits give (19200 + 7) / 8 =
        // 2400, already a multiple of 32. The size uses the height, not the even rows.
        l.stride = align_up(static_cast<td_u32>((width * bits + 7) / 8), 32);
        l.chroma_offset = static_cast<td_u64>(l.stride) * rows;
        l.size = static_cast<td_u64>(l.stride) * height;
    } else if (f == OT_PIXEL_FORMAT_ARGB_8888 || f == OT_PIXEL_FORMAT_ABGR_8888) {
        l.size = 4 * plane;
    } else {
        l.size = 3 * plane;
    }
    return l;
}

int mpp_comm_vb_frame_fill(ot_vb_blk block, td_u32 width, td_u32 height, ot_pixel_format format,
                           const mpp_vb_frame_layout_t& layout, ot_video_frame_info* frame) {
    if (frame == nullptr) return -1;
    *frame = ot_video_frame_info{};
    // ss_mpi_sys_mmap takes a 32-bit length, so a layout above UINT32_MAX cannot be mapped.
    if (layout.size == 0 || layout.size > UINT32_MAX) return -1;
    vb_mapping m;
    if (!map_vb_frame(block, layout.size, width, height, format, frame, &m)) return -1;
    ot_video_frame& f = frame->video_frame;
    // Both planes share one stride, and the second starts chroma_offset bytes in, in both physical
    // and mapped addresses.
    f.stride[0] = f.stride[1] = layout.stride;
    f.phys_addr[0] = m.phys;
    f.phys_addr[1] = m.phys + layout.chroma_offset;
    f.virt_addr[0] = m.virt;
    f.virt_addr[1] = m.virt + layout.chroma_offset;
    return 0;
}

void mpp_comm_vb_frame_unmap(const ot_video_frame_info& frame) {
    const ot_video_frame& f = frame.video_frame;
    // The length is recomputed from the frame's width, height and format, so these must still be
    // the values the mapping was made with.
    const mpp_vb_frame_layout_t l = mpp_comm_vb_frame_layout(f.width, f.height, f.pixel_format);
    // A null address or an empty layout means there is nothing to unmap.
    if (f.virt_addr[0] != nullptr && l.size != 0) ss_mpi_sys_munmap(f.virt_addr[0], static_cast<td_u32>(l.size));
}

int mpp_comm_get_pic_layout(td_u32 width, td_u32 height, ot_pixel_format format, mpp_pic_layout_t* layout) {
    if (layout == nullptr) return -1;
    *layout = mpp_pic_layout_t{};
    if (width > kMaxLayoutSize || height > kMaxLayoutSize) return -1;
    // The stride rounds to 128 here, unlike the VB layout's 32: 1000 wide gives 1024. A zero width
    // or height is accepted and gives size 0.
    const td_u32 stride = align_up(width, 128);
    const td_u64 luma = static_cast<td_u64>(stride) * height;
    layout->stride[0] = stride;
    if (semi_planar_420(format) || semi_planar_422(format)) {
        // 4:2:0 chroma is half the luma bytes, 4:2:2 chroma as many: 1920 x 1080 in 4:2:0 gives
        // luma 2,073,600 and size 3,110,400.
        const td_u64 chroma = semi_planar_420(format) ? luma / 2 : luma;
        layout->stride[1] = stride;
        layout->offset[1] = static_cast<td_u32>(luma);
        layout->size = luma + chroma;
    } else {
        layout->size = luma;
    }
    return 0;
}

int mpp_comm_prepare_frame_info(ot_vb_blk block, td_u32 width, td_u32 height, const mpp_pic_layout_t* layout,
                                ot_video_frame_info* frame) {
    if (layout == nullptr || frame == nullptr) return -1;
    vb_mapping m;
    // The pixel format is always YVU semi-planar 4:2:0, whatever format the layout was computed
    // with.
    if (!map_vb_frame(block, layout->size, width, height, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, frame, &m)) return -1;
    ot_video_frame& f = frame->video_frame;
    for (int i = 0; i < 3; ++i) {
        f.stride[i] = layout->stride[i];
        // Planes with stride 0 (the third, or the second of single-plane formats) keep the zero
        // addresses left by the clear.
        if (layout->stride[i] == 0) continue;
        f.phys_addr[i] = m.phys + layout->offset[i];
        f.virt_addr[i] = m.virt + layout->offset[i];
    }
    return 0;
}

int mpp_comm_send_frame_to_vpss(ot_vpss_grp grp, const td_u8* picture, td_u32 length, td_u32 stride, ot_size size,
                                ot_pixel_format type) {
    const bool yuyv = type == OT_PIXEL_FORMAT_YUYV_PACKAGE_422;
    const td_u32 w = size.width;
    const td_u32 h = size.height;
    // The picture must hold every line the copy reads.
    const td_u64 need = yuyv ? static_cast<td_u64>(stride) * h : static_cast<td_u64>(stride) * h * 3 / 2;
    // The stride must cover a line's bytes, two per pixel for YUYV; a null or short picture fails
    // before any block is taken.
    if (picture == nullptr || stride < (yuyv ? w * 2 : w) || length < need) return -1;

    ot_video_frame_info frame{};
    ot_vb_blk blk = OT_VB_INVALID_HANDLE;
    // The block is always 4:2:0, so YUYV input is converted into it.
    if (take_user_block(w, h, &frame, &blk) != 0) return -1;
    ot_video_frame& f = frame.video_frame;
    auto* luma = static_cast<td_u8*>(f.virt_addr[0]);
    auto* chroma = static_cast<td_u8*>(f.virt_addr[1]);
    if (yuyv) {
        mpp_comm_yuyv_to_nv12(picture, stride, w, h, luma, chroma, f.stride[0]);
    } else {
        // Lines are copied one by one because the source and block strides differ; only width
        // bytes of each line are taken.
        for (td_u32 y = 0; y < h; ++y) std::memcpy(luma + y * f.stride[0], picture + y * stride, w);
        const td_u8* src_chroma = picture + static_cast<td_u64>(stride) * h;
        // The source chroma follows its luma at stride x height and has h / 2 lines of the same
        // stride.
        for (td_u32 y = 0; y < h / 2; ++y) std::memcpy(chroma + y * f.stride[1], src_chroma + y * stride, w);
    }

    int result = 0;
    // A timeout of 0 does not block.
    td_s32 ret = ss_mpi_vpss_send_frame(grp, &frame, kNoWait);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("send frame to vpss failed!");
        result = -1;
    }
    // Release runs even after a failed send, so the block is not kept; either failure gives -1.
    if (mpp_comm_release_user_frame(blk, &frame) != 0) {
        SYS_LOGD("release vb failed!");
        result = -1;
    }
    return result;
}

int mpp_comm_get_user_frame(const ot_video_frame_info* like, ot_video_frame_info* frame, ot_vb_blk* block) {
    if (like == nullptr || frame == nullptr || block == nullptr) return -1;
    const ot_video_frame& src = like->video_frame;
    if (take_user_block(src.width, src.height, frame, block) != 0) return -1;
    ot_video_frame& f = frame->video_frame;
    // Only timing and crop data come from like; the planes belong to the new block.
    f.time_ref = src.time_ref;
    f.pts = src.pts;
    f.offset_top = src.offset_top;
    f.offset_bottom = src.offset_bottom;
    f.offset_left = src.offset_left;
    f.offset_right = src.offset_right;
    return 0;
}

int mpp_comm_release_user_frame(ot_vb_blk block, const ot_video_frame_info* frame) {
    if (frame == nullptr) return -1;
    // The block is unmapped before it is released; a null frame returns -1 with the block still
    // held.
    mpp_comm_vb_frame_unmap(*frame);
    const td_s32 ret = ss_mpi_vb_release_blk(block);
    if (ret != TD_SUCCESS) {
        SYS_LOGD("release vb failed, ret:0x%x!", ret);
        return -1;
    }
    return 0;
}

void mpp_comm_yuyv_to_nv12(const td_u8* yuyv, td_u32 src_stride, td_u32 width, td_u32 height, td_u8* luma,
                           td_u8* chroma, td_u32 dst_stride) {
    for (td_u32 y = 0; y < height; ++y) {
        const td_u8* in = yuyv + static_cast<td_u64>(y) * src_stride;
        td_u8* out = luma + static_cast<td_u64>(y) * dst_stride;
        for (td_u32 x = 0; x < width; ++x) out[x] = in[x * 2];
        // Chroma comes from even lines only, so line y writes chroma line y / 2.
        if (y % 2 != 0) continue;
        td_u8* c = chroma + static_cast<td_u64>(y / 2) * dst_stride;
        // Each pixel pair shares one U and one V; the x + 1 < width test skips a lone last pixel,
        // so width 5 writes chroma bytes 0 to 3.
        for (td_u32 x = 0; x + 1 < width; x += 2) {
            c[x] = in[x * 2 + 3];      // V
            c[x + 1] = in[x * 2 + 1];  // U
        }
    }
}

void mpp_comm_one_chn_reversal(td_u8* buffer, td_u32 length) {
    if (buffer == nullptr) return;
    const td_u32 units = length / 2;
    // Swaps unit i with its mirror j: length 6 gives 3 units, units 0 and 2 swap and unit 1 stays.
    // Lengths below 4 change nothing.
    for (td_u32 i = 0; i < units / 2; ++i) {
        const td_u32 j = units - 1 - i;
        std::swap(buffer[i * 2], buffer[j * 2]);
        std::swap(buffer[i * 2 + 1], buffer[j * 2 + 1]);
    }
}
