// Frames between the video engines: references, layouts, planes, scaling.
#include "frames.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstring>
#include <mutex>

namespace ss_mpi_core {

namespace {

// Bytes of plane i (rows of stride bytes) a frame needs.
td_u64 plane_bytes(td_u32 stride, td_u32 rows) { return static_cast<td_u64>(stride) * rows; }

}  // namespace

// Takes the block from the luma address. A semi-planar 4:2:0 frame must also have its chroma
// address resolve to that same block, so that one reference keeps both planes alive. The reference
// is added only after both lookups succeed, so a rejected frame leaves the block's count as it
// was. The block_ref stored below adopts that reference, and dropping the held_frame gives it
// back.
std::optional<held_frame> hold_frame(const ot_video_frame_info& f) {
    const ot_video_frame& v = f.video_frame;
    ot_vb_blk blk = vb_find(v.phys_addr[0]);
    if (blk == OT_VB_INVALID_HANDLE) return std::nullopt;
    if (is_sp420(v.pixel_format) && vb_find(v.phys_addr[1]) != blk) return std::nullopt;
    if (vb_add_ref(blk) != TD_SUCCESS) return std::nullopt;
    held_frame h;
    h.info = f;
    h.ref = block_ref(blk);
    return h;
}

block_ref take_block(td_u64 size, std::optional<ot_vb_uid> uid) {
    // The block_ref adopts whatever the pool call hands out; callers test it with its bool
    // operator, as new_sp420_frame does, before laying out a frame.
    return block_ref(uid ? vb_get_mod_blk(*uid, size) : vb_get_common_blk(size));
}

std::optional<held_frame> sp420_frame_in(block_ref blk, td_u32 width, td_u32 height, ot_pixel_format format,
                                         ot_mod_id mod) {
    // Example: 100 x 75 gives stride 128, rows 76, luma 9,728 bytes and size 14,592 bytes, with
    // the chroma plane starting 9,728 bytes into the block.
    const sp420_layout l = sp420(width, height);
    td_phys_addr_t phys = vb_phys_addr(blk.get());
    // A physical address of 0 counts as not held. On either failure, blk (taken by value) is
    // destroyed when the function returns, so the reference is released rather than leaked.
    td_u8* virt = phys != 0 ? registry_virt(phys, l.size) : nullptr;
    if (virt == nullptr) return std::nullopt;
    held_frame h;
    ot_video_frame& v = h.info.video_frame;
    v.width = width;
    v.height = height;
    v.field = OT_VIDEO_FIELD_FRAME;
    v.pixel_format = format;
    v.video_format = OT_VIDEO_FORMAT_LINEAR;
    v.compress_mode = OT_COMPRESS_MODE_NONE;
    v.dynamic_range = OT_DYNAMIC_RANGE_SDR8;
    v.color_gamut = OT_COLOR_GAMUT_BT601;
    // Both planes share the stride, and the chroma plane sits right after the even-rounded luma
    // rows, in both the physical and the virtual view.
    v.stride[0] = v.stride[1] = l.stride;
    v.phys_addr[0] = phys;
    v.phys_addr[1] = phys + l.luma;
    v.virt_addr[0] = virt;
    v.virt_addr[1] = virt + l.luma;
    h.info.pool_id = vb_pool_id(blk.get());
    h.info.mod_id = mod;
    // The reference moves in last, so the frame owns the block only once its record is complete.
    h.ref = std::move(blk);
    return h;
}

std::optional<held_frame> new_sp420_frame(td_u32 width, td_u32 height, ot_pixel_format format, ot_mod_id mod) {
    block_ref blk = take_block(sp420(width, height).size);
    if (!blk) return std::nullopt;
    return sp420_frame_in(std::move(blk), width, height, format, mod);
}

std::optional<frame_planes> planes_of(const ot_video_frame& f) {
    frame_planes p;
    p.width = static_cast<int>(f.width);
    p.height = static_cast<int>(f.height);
    if (f.width == 0 || f.height == 0) return std::nullopt;
    switch (f.pixel_format) {
        case OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420:
        case OT_PIXEL_FORMAT_YUV_SEMIPLANAR_420: {
            p.av_format = f.pixel_format == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420 ? AV_PIX_FMT_NV21 : AV_PIX_FMT_NV12;
            // An NV12/NV21 chroma row holds width bytes of interleaved pairs, so each plane's
            // stride must cover the width.
            if (f.stride[0] < f.width || f.stride[1] < f.width) return std::nullopt;
            p.data[0] = registry_virt(f.phys_addr[0], plane_bytes(f.stride[0], f.height));
            // Chroma has half the rows, rounded up: a height of 75 maps 38 chroma rows.
            p.data[1] = registry_virt(f.phys_addr[1], plane_bytes(f.stride[1], (f.height + 1) / 2));
            p.linesize[0] = static_cast<int>(f.stride[0]);
            p.linesize[1] = static_cast<int>(f.stride[1]);
            if (p.data[0] == nullptr || p.data[1] == nullptr) return std::nullopt;
            return p;
        }
        case OT_PIXEL_FORMAT_RGB_888_PLANAR: {
            // Planes R, G, B of `stride` bytes per row; a plane without an
            // address of its own follows the one before it (rows rounded up
            // to even, as a frame made in one block lays them out).
            td_phys_addr_t phys[3];
            td_u32 stride[3];
            for (int i = 0; i < 3; ++i) {
                stride[i] = f.stride[i] != 0 ? f.stride[i] : f.stride[0];
                // A missing address follows the previous plane. Example: height 75, stride 100
                // puts G at phys[0] + 100 x 76 = phys[0] + 7,600 and B at phys[0] + 15,200. Plane
                // 0 keeps its own address even when it is 0.
                phys[i] = f.phys_addr[i] != 0 || i == 0
                              ? f.phys_addr[i]
                              : phys[i - 1] + plane_bytes(stride[i - 1], align_up(f.height, 2));
                if (stride[i] < f.width) return std::nullopt;
            }
            // libswscale's planar RGB is G, B, R.
            const int order[3] = {1, 2, 0};
            p.av_format = AV_PIX_FMT_GBRP;
            for (int i = 0; i < 3; ++i) {
                // data[0] is G from phys[1], data[1] is B from phys[2] and data[2] is R from
                // phys[0].
                int src = order[i];
                p.data[i] = registry_virt(phys[src], plane_bytes(stride[src], f.height));
                p.linesize[i] = static_cast<int>(stride[src]);
                if (p.data[i] == nullptr) return std::nullopt;
            }
            return p;
        }
        // Any other pixel format has no plane mapping here.
        default: return std::nullopt;
    }
}

frame_planes nv21_planes(td_u8* luma, td_u8* chroma, td_u32 stride, td_u32 width, td_u32 height) {
    frame_planes p;
    p.data[0] = luma;
    p.data[1] = chroma;
    p.linesize[0] = p.linesize[1] = static_cast<int>(stride);
    p.av_format = AV_PIX_FMT_NV21;
    p.width = static_cast<int>(width);
    p.height = static_cast<int>(height);
    return p;
}

scaler::~scaler() { sws_freeContext(ctx_); }

bool scaler::run(const frame_planes& src, const frame_planes& dst) {
    // A semi-planar picture of the same size and format is copied: this
    // libswscale's copy path leaves the chroma plane of such formats unwritten.
    if (src.av_format == dst.av_format && src.width == dst.width && src.height == dst.height &&
        (src.av_format == AV_PIX_FMT_NV21 || src.av_format == AV_PIX_FMT_NV12)) {
        const std::size_t w = static_cast<std::size_t>(src.width);
        for (int r = 0; r < src.height; ++r) {
            std::memcpy(dst.data[0] + static_cast<std::ptrdiff_t>(r) * dst.linesize[0],
                        src.data[0] + static_cast<std::ptrdiff_t>(r) * src.linesize[0], w);
        }
        // Each chroma row copies the width rounded up to even: a width of 101 copies 102 bytes, so
        // the last V/U pair is whole.
        for (int r = 0; r < (src.height + 1) / 2; ++r) {
            std::memcpy(dst.data[1] + static_cast<std::ptrdiff_t>(r) * dst.linesize[1],
                        src.data[1] + static_cast<std::ptrdiff_t>(r) * src.linesize[1], (w + 1) / 2 * 2);
        }
        return true;
    }
    // The cached call reuses ctx_ while sizes and formats match and builds a new context when they
    // change, so one scaler can serve changing inputs.
    ctx_ = sws_getCachedContext(ctx_, src.width, src.height, static_cast<AVPixelFormat>(src.av_format), dst.width,
                                dst.height, static_cast<AVPixelFormat>(dst.av_format), SWS_BICUBIC, nullptr, nullptr,
                                nullptr);
    if (ctx_ == nullptr) return false;
    // Success requires sws_scale to report every destination row written.
    return sws_scale(ctx_, src.data, src.linesize, 0, src.height, dst.data, dst.linesize) == dst.height;
}

void quiet_codec_logs() {
    static std::once_flag once;
    // call_once sets the level a single time, even when several threads open codecs at once.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace ss_mpi_core
