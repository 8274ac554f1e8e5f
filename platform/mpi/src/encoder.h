// The encoding engine of one VENC channel: libx264 or libx265 through
// libavcodec, tuned for streaming (fastest preset, no frame delay, no
// B-frames, every IDR with its parameter sets in the stream).
#pragma once

#include <vector>

#include "frames.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ss_mpi_core {

class encoder {
public:
    struct config {
        ot_payload_type type = OT_PT_H264;  // 96 or 265
        td_u32 width = 0;
        td_u32 height = 0;
        ot_pixel_format input = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        td_u32 profile = 0;    // H.264: 0 baseline, 1 main, 2 high
        td_u32 gop = 30;       // frames from one IDR to the next
        td_u32 fps = 30;       // frames per second
        td_u32 kbps = 0;       // target and maximum bit rate; 0 with a fixed QP or none
        td_s32 fixed_qp = -1;  // >= 0: constant QP instead of a bit rate
        td_u32 min_qp = 0;
        td_u32 max_qp = 51;
        bool operator==(const config&) const = default;
    };

    encoder() = default;
    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;
    ~encoder() { close(); }

    // Encodes one picture of cfg's size and input format (a new encoder is
    // opened when cfg differs from the last one, so the stream restarts with
    // an IDR). The frame's Annex-B bytes go to `out`. The picture's block is
    // read only while the caller's reference holds it. False when the
    // encoder cannot be opened or refuses the picture.
    bool encode(const config& cfg, const held_frame& pic, bool force_idr, std::vector<td_u8>* out);
    void close();

private:
    bool open(const config& cfg);
    AVFrame* picture_frame(const held_frame& pic);

    config cfg_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* conv_ = nullptr;  // planar copy for libx265
    AVPacket* pkt_ = nullptr;
    scaler to_planar_;
    td_s64 next_pts_ = 0;
};

// One NAL unit of an Annex-B stream: where its start code begins, its length
// with the start code, the start code's length and the unit's type.
struct nal_unit {
    std::size_t pos = 0;
    std::size_t len = 0;
    std::size_t start_code = 0;
    td_u32 type = 0;
};
std::vector<nal_unit> split_nal_units(const std::vector<td_u8>& bytes, ot_payload_type type);

}  // namespace ss_mpi_core
