// The decoding engine of one VDEC channel: H.264 or H.265 access units in
// (libavcodec, one decoding thread), semi-planar 4:2:0 frames in VB blocks out.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "frames.h"
#include "ss_mpi_vdec.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;

namespace ss_mpi_core {

class decoder {
public:
    struct config {
        ot_payload_type type = OT_PT_H264;
        ot_vdec_send_mode mode = OT_VDEC_SEND_MODE_FRAME;
        td_u32 max_width = 0;  // larger pictures are refused
        td_u32 max_height = 0;
        td_u32 stream_buf_size = 0;  // bytes of one frame gathered from pieces
        bool low_delay = false;
        std::optional<ot_vb_uid> pool;  // frame buffers from this module's pools, else the common pools
        std::optional<ot_vb_pool> user_pool;  // frame buffers from this one pool (before `pool`)
    };

    decoder() = default;
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;
    ~decoder() { close(); }

    // A fresh decoder for `cfg`; OT_ERR_VDEC_NOT_SUPPORT for a payload that
    // has no decoder here.
    td_s32 open(const config& cfg);
    void close();
    bool is_open() const { return ctx_ != nullptr; }
    // Bytes of a frame gathered from pieces and not yet decoded.
    std::size_t pending_bytes() const { return pending_.size(); }

    // Takes one piece of stream. A frame buffer is secured first, waiting at
    // most milli_sec (-1: until one frees, while `live` holds); without one
    // the piece is refused (OT_ERR_VDEC_NO_BUF) and not consumed. Decoded
    // pictures to show go to `out`. Data that decodes to nothing (corrupt or
    // another codec's) is no error; a picture larger than the channel is
    // dropped and refused (OT_ERR_VDEC_ILLEGAL_PARAM), one that is not 8-bit
    // 4:2:0 likewise (OT_ERR_VDEC_NOT_SUPPORT).
    td_s32 feed(const ot_vdec_stream& s, td_s32 milli_sec, const std::atomic<bool>& live, std::vector<held_frame>* out);

private:
    block_ref wait_block(td_s32 milli_sec, const std::atomic<bool>& live) const;
    td_s32 decode(const td_u8* data, std::size_t len, td_u64 pts, bool display, td_s32 milli_sec,
                  const std::atomic<bool>& live, std::vector<held_frame>* out);
    // Sends the end of the stream, then takes every picture still held.
    td_s32 drain(bool display, td_s32 milli_sec, const std::atomic<bool>& live, std::vector<held_frame>* out);
    // Takes the pictures the decoder has ready.
    td_s32 drain_ready(bool display, td_s32 milli_sec, const std::atomic<bool>& live, std::vector<held_frame>* out);
    td_s32 take_picture(td_s32 milli_sec, const std::atomic<bool>& live, std::vector<held_frame>* out);

    config cfg_;
    AVCodecContext* ctx_ = nullptr;
    AVCodecParserContext* parser_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    std::vector<td_u8> pending_;  // pieces of a frame not yet complete
    block_ref reserved_;          // the buffer for the next picture
    td_u32 time_ref_ = 0;
};

}  // namespace ss_mpi_core
