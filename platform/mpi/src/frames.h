// Frames that move between the video engines: block references, the layout
// of a semi-planar 4:2:0 frame in one block, the planes of a frame in host
// memory and scaling with libswscale.
#pragma once

#include <optional>
#include <utility>

#include "mpi_core.h"
#include "ss_mpi_types.h"
#include "ss_mpi_vb.h"

struct SwsContext;

namespace ss_mpi_core {

constexpr td_u32 align_up(td_u32 v, td_u32 a) { return (v + a - 1) / a * a; }

// A semi-planar 4:2:0 frame in one block: `rows` luma rows of `stride`
// bytes (the height rounded up to even), then half as many chroma rows.
struct sp420_layout {
    td_u32 stride = 0;
    td_u32 rows = 0;
    td_u64 luma = 0;  // bytes before the chroma plane
    td_u64 size = 0;  // bytes of the block
};
inline sp420_layout sp420(td_u32 width, td_u32 height) {
    sp420_layout l;
    l.stride = align_up(width, 32);
    l.rows = align_up(height, 2);
    l.luma = static_cast<td_u64>(l.stride) * l.rows;
    l.size = l.luma * 3 / 2;
    return l;
}

inline bool is_sp420(ot_pixel_format f) {
    return f == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420 || f == OT_PIXEL_FORMAT_YUV_SEMIPLANAR_420;
}

// One reference on a VB block, given back when dropped.
class block_ref {
public:
    block_ref() = default;
    explicit block_ref(ot_vb_blk blk) : blk_(blk) {}  // adopts a reference
    block_ref(block_ref&& o) noexcept : blk_(std::exchange(o.blk_, OT_VB_INVALID_HANDLE)) {}
    block_ref& operator=(block_ref&& o) noexcept {
        if (this != &o) {
            reset();
            blk_ = std::exchange(o.blk_, OT_VB_INVALID_HANDLE);
        }
        return *this;
    }
    block_ref(const block_ref&) = delete;
    block_ref& operator=(const block_ref&) = delete;
    ~block_ref() { reset(); }

    void reset() {
        if (blk_ != OT_VB_INVALID_HANDLE) vb_release(std::exchange(blk_, OT_VB_INVALID_HANDLE));
    }
    ot_vb_blk get() const { return blk_; }
    explicit operator bool() const { return blk_ != OT_VB_INVALID_HANDLE; }

private:
    ot_vb_blk blk_ = OT_VB_INVALID_HANDLE;
};

// A frame and the reference that keeps its memory alive.
struct held_frame {
    ot_video_frame_info info{};
    block_ref ref;
};

// A reference of one's own on the block that holds every plane of `f`;
// nothing when the planes do not lie in one held VB block.
std::optional<held_frame> hold_frame(const ot_video_frame_info& f);

// A free block of at least `size` bytes: from the module pools of `uid`
// when given, else from the common pools; empty when none is free.
block_ref take_block(td_u64 size, std::optional<ot_vb_uid> uid = std::nullopt);

// The record of a semi-planar 4:2:0 frame of width x height laid out in
// `blk` (which must hold sp420(width, height).size bytes); the frame keeps
// the reference. Nothing when the block is not held.
std::optional<held_frame> sp420_frame_in(block_ref blk, td_u32 width, td_u32 height, ot_pixel_format format,
                                         ot_mod_id mod);

// A new semi-planar 4:2:0 frame of width x height in a fresh block of the
// common pools; nothing when no block is free.
std::optional<held_frame> new_sp420_frame(td_u32 width, td_u32 height, ot_pixel_format format, ot_mod_id mod);

// The planes of a frame in host memory, in libswscale's terms.
struct frame_planes {
    td_u8* data[4] = {};
    int linesize[4] = {};
    int av_format = -1;  // AVPixelFormat
    int width = 0;
    int height = 0;
};
// Planes of a frame whose format the engines read and write (semi-planar
// 4:2:0 both ways, three-plane RGB as output); nothing when a plane lies
// outside the live registered memory or the format is not one of those.
std::optional<frame_planes> planes_of(const ot_video_frame& f);

// The planes of an NV21 picture in host memory.
frame_planes nv21_planes(td_u8* luma, td_u8* chroma, td_u32 stride, td_u32 width, td_u32 height);

// Scaling and format conversion with a cached libswscale context.
class scaler {
public:
    scaler() = default;
    scaler(const scaler&) = delete;
    scaler& operator=(const scaler&) = delete;
    ~scaler();
    // Scales src into dst (each at its own size and format); false when
    // libswscale cannot do the conversion.
    bool run(const frame_planes& src, const frame_planes& dst);

private:
    SwsContext* ctx_ = nullptr;
};

// Silences the libraries' own logging (corrupt input is normal operation).
void quiet_codec_logs();

}  // namespace ss_mpi_core
