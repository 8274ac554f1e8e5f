// One VDEC channel's decoder on libavcodec.
#include "decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <chrono>
#include <cstring>
#include <thread>

namespace ss_mpi_core {

namespace {

// Only H.264 and H.265 map to a codec. Any other payload gives AV_CODEC_ID_NONE, which makes open
// report OT_ERR_VDEC_NOT_SUPPORT.
AVCodecID codec_of(ot_payload_type t) {
    switch (t) {
        case OT_PT_H264: return AV_CODEC_ID_H264;
        case OT_PT_H265: return AV_CODEC_ID_HEVC;
        default: return AV_CODEC_ID_NONE;
    }
}

// Copies a planar 4:2:0 picture into a semi-planar frame with V before U.
void to_nv21(const AVFrame& src, const held_frame& dst) {
    // Each luma row copies `width` bytes into a row of the destination stride. The chroma planes
    // are (w + 1) / 2 by (h + 1) / 2 samples, so width 5 gives 3 chroma columns, that is 6
    // interleaved bytes per row with V at even offsets and U at odd ones.
    const ot_video_frame& v = dst.info.video_frame;
    auto* y = static_cast<td_u8*>(v.virt_addr[0]);
    auto* vu = static_cast<td_u8*>(v.virt_addr[1]);
    for (int r = 0; r < src.height; ++r) {
        std::memcpy(y + static_cast<std::size_t>(r) * v.stride[0], src.data[0] + r * src.linesize[0],
                    static_cast<std::size_t>(src.width));
    }
    const int cw = (src.width + 1) / 2;
    const int ch = (src.height + 1) / 2;
    for (int r = 0; r < ch; ++r) {
        const td_u8* u = src.data[1] + r * src.linesize[1];
        const td_u8* vv = src.data[2] + r * src.linesize[2];
        td_u8* d = vu + static_cast<std::size_t>(r) * v.stride[1];
        for (int x = 0; x < cw; ++x) {
            d[2 * x] = vv[x];
            d[2 * x + 1] = u[x];
        }
    }
}

}  // namespace

td_s32 decoder::open(const config& cfg) {
    // Closing first releases any earlier context, parser, pending bytes and reserved block when a
    // channel is reopened.
    close();
    quiet_codec_logs();
    const AVCodec* codec = avcodec_find_decoder(codec_of(cfg.type));
    if (codec == nullptr) return OT_ERR_VDEC_NOT_SUPPORT;
    cfg_ = cfg;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    // close frees whichever of the three allocations succeeded.
    if (ctx_ == nullptr || frame_ == nullptr || pkt_ == nullptr) {
        close();
        return OT_ERR_VDEC_NOT_SUPPORT;
    }
    // One decoding thread: frame threading holds pictures back for frames.
    ctx_->thread_count = 1;
    // The low-delay flag is applied to H.264 only.
    if (cfg.low_delay && cfg.type == OT_PT_H264) ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        close();
        return OT_ERR_VDEC_NOT_SUPPORT;
    }
    // Only stream mode needs a parser; the other modes hand over whole units.
    if (cfg.mode == OT_VDEC_SEND_MODE_STREAM) parser_ = av_parser_init(codec->id);
    return TD_SUCCESS;
}

void decoder::close() {
    if (parser_ != nullptr) av_parser_close(parser_);
    // The libav free functions null the pointers they free, so close can run repeatedly and leaves
    // is_open false.
    parser_ = nullptr;
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    pending_.clear();
    reserved_.reset();
}

// The block is sized for the largest allowed picture, so one block fits any picture take_picture
// accepts. The loop polls every millisecond: 0 means one try, a negative value has no deadline and
// waits while `live` holds, and 20 means about 20 tries.
block_ref decoder::wait_block(td_s32 milli_sec, const std::atomic<bool>& live) const {
    const td_u64 size = sp420(cfg_.max_width, cfg_.max_height).size;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milli_sec);
    for (;;) {
        block_ref b = cfg_.user_pool ? block_ref(vb_get_pool_blk(*cfg_.user_pool, size)) : take_block(size, cfg_.pool);
        if (b) return b;
        if (milli_sec == 0 || !live.load() || (milli_sec > 0 && std::chrono::steady_clock::now() >= deadline)) {
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

td_s32 decoder::feed(const ot_vdec_stream& s, td_s32 milli_sec, const std::atomic<bool>& live,
                     std::vector<held_frame>* out) {
    if (ctx_ == nullptr) return OT_ERR_VDEC_NOT_SUPPORT;
    // The buffer is secured before any input is consumed, so a piece refused with
    // OT_ERR_VDEC_NO_BUF leaves the decoder unchanged and can be sent again.
    if (!reserved_) reserved_ = wait_block(milli_sec, live);
    if (!reserved_) return OT_ERR_VDEC_NO_BUF;

    const bool display = s.need_display == TD_TRUE;
    td_s32 status = TD_SUCCESS;
    // Only the first error is kept, and the later steps still run.
    auto keep = [&status](td_s32 r) {
        if (status == TD_SUCCESS) status = r;
    };
    switch (cfg_.mode) {
        case OT_VDEC_SEND_MODE_STREAM: {
            // Any piece of the stream: the parser finds the access units.
            auto parse = [&](const td_u8* p, int n) {
                td_u8* au = nullptr;
                int au_len = 0;
                // The parser returns how many input bytes it consumed. It sets `au` only once an
                // access unit is complete, and parser_->pts is that unit's time stamp.
                int used = av_parser_parse2(parser_, ctx_, &au, &au_len, p, n, static_cast<int64_t>(s.pts),
                                            AV_NOPTS_VALUE, 0);
                if (au_len > 0) {
                    keep(decode(au, static_cast<std::size_t>(au_len), static_cast<td_u64>(parser_->pts), display,
                                milli_sec, live, out));
                }
                return used;
            };
            const td_u8* p = s.addr;
            int left = static_cast<int>(s.len);
            while (left > 0) {
                int used = parse(p, left);
                // A call that consumes nothing stops the loop instead of spinning on the same
                // bytes.
                if (used <= 0) break;
                p += used;
                left -= used;
            }
            // An empty call makes the parser emit the access unit it is still holding.
            if (s.end_of_stream == TD_TRUE) parse(nullptr, 0);
            break;
        }
        case OT_VDEC_SEND_MODE_COMPAT:
            // Pieces of one frame until the one marked as its end.
            if (pending_.size() + s.len > cfg_.stream_buf_size) {
                pending_.clear();
                return OT_ERR_VDEC_ILLEGAL_PARAM;
            }
            pending_.insert(pending_.end(), s.addr, s.addr + s.len);
            if (s.end_of_frame == TD_TRUE && !pending_.empty()) {
                keep(decode(pending_.data(), pending_.size(), s.pts, display, milli_sec, live, out));
                pending_.clear();
            }
            break;
        default:
            if (s.len != 0) keep(decode(s.addr, s.len, s.pts, display, milli_sec, live, out));
            break;
    }
    // After the drain, the flush lets the context accept a new stream.
    if (s.end_of_stream == TD_TRUE) {
        keep(drain(display, milli_sec, live, out));
        avcodec_flush_buffers(ctx_);
        pending_.clear();
    }
    return status;
}

td_s32 decoder::decode(const td_u8* data, std::size_t len, td_u64 pts, bool display, td_s32 milli_sec,
                       const std::atomic<bool>& live, std::vector<held_frame>* out) {
    if (av_new_packet(pkt_, static_cast<int>(len)) < 0) return TD_SUCCESS;
    // The data is copied into the packet's own buffer, and av_packet_unref below releases that
    // buffer so pkt_ can be reused.
    std::memcpy(pkt_->data, data, len);
    pkt_->pts = static_cast<int64_t>(pts);
    // Broken or foreign data is refused by the decoder: no picture, no error.
    avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    return drain_ready(display, milli_sec, live, out);
}

td_s32 decoder::drain(bool display, td_s32 milli_sec, const std::atomic<bool>& live, std::vector<held_frame>* out) {
    // A null packet puts libavcodec into draining mode, so receive_frame then returns every
    // buffered picture until end of stream.
    avcodec_send_packet(ctx_, nullptr);
    return drain_ready(display, milli_sec, live, out);
}

td_s32 decoder::drain_ready(bool display, td_s32 milli_sec, const std::atomic<bool>& live,
                            std::vector<held_frame>* out) {
    td_s32 status = TD_SUCCESS;
    // Pictures that are not displayed are still received and released, so the decoder does not
    // stall with full output.
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
        td_s32 r = display ? take_picture(milli_sec, live, out) : TD_SUCCESS;
        if (status == TD_SUCCESS) status = r;
        av_frame_unref(frame_);
    }
    return status;
}

td_s32 decoder::take_picture(td_s32 milli_sec, const std::atomic<bool>& live, std::vector<held_frame>* out) {
    const AVFrame& f = *frame_;
    // Damaged pictures are skipped silently.
    if ((f.flags & AV_FRAME_FLAG_CORRUPT) != 0 || f.decode_error_flags != 0) return TD_SUCCESS;
    if (f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUVJ420P) return OT_ERR_VDEC_NOT_SUPPORT;
    if (f.width <= 0 || f.height <= 0 || static_cast<td_u32>(f.width) > cfg_.max_width ||
        static_cast<td_u32>(f.height) > cfg_.max_height) {
        return OT_ERR_VDEC_ILLEGAL_PARAM;
    }
    // The reserved block serves the first picture. Later pictures from the same drain wait for
    // blocks of their own, and the next feed reserves a new block.
    block_ref blk = reserved_ ? std::move(reserved_) : wait_block(milli_sec, live);
    if (!blk) return TD_SUCCESS;  // the piece is taken already; this picture is lost
    auto pic = sp420_frame_in(std::move(blk), static_cast<td_u32>(f.width), static_cast<td_u32>(f.height),
                              OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420, OT_ID_VDEC);
    if (!pic) return TD_SUCCESS;
    to_nv21(f, *pic);
    ot_video_frame& v = pic->info.video_frame;
    v.pts = static_cast<td_u64>(f.pts != AV_NOPTS_VALUE ? f.pts : f.best_effort_timestamp);
    v.time_ref = time_ref_;
    // The frame counter advances by 2 for each picture: 0, 2, 4 and so on.
    time_ref_ += 2;
    out->push_back(std::move(*pic));
    return TD_SUCCESS;
}

}  // namespace ss_mpi_core
