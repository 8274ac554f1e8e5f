// One VENC channel's encoder on libavcodec with libx264 or libx265.
#include "encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <string>

namespace ss_mpi_core {

namespace {

// Encoder threads of one channel.
constexpr int kThreads = 2;

// Gives the block reference of a picture handed to libavcodec back when the
// library lets go of the picture.
void release_block(void* opaque, uint8_t* /*data*/) {
    vb_release(static_cast<ot_vb_blk>(reinterpret_cast<std::uintptr_t>(opaque)));
}

const char* h264_profile(td_u32 p) {
    switch (p) {
        case 0: return "baseline";
        case 1: return "main";
        default: return "high";
    }
}

}  // namespace

bool encoder::open(const config& cfg) {
    close();
    quiet_codec_logs();
    const bool h264 = cfg.type == OT_PT_H264;
    const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    if (codec == nullptr || cfg.fps == 0) return false;
    ctx_ = avcodec_alloc_context3(codec);
    pkt_ = av_packet_alloc();
    if (ctx_ == nullptr || pkt_ == nullptr) {
        close();
        return false;
    }
    ctx_->width = static_cast<int>(cfg.width);
    ctx_->height = static_cast<int>(cfg.height);
    ctx_->time_base = AVRational{1, static_cast<int>(cfg.fps)};
    ctx_->framerate = AVRational{static_cast<int>(cfg.fps), 1};
    // libx264 reads semi-planar pictures as they are; libx265 wants planes.
    ctx_->pix_fmt = !h264                                               ? AV_PIX_FMT_YUV420P
                    : cfg.input == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420 ? AV_PIX_FMT_NV21
                                                                      : AV_PIX_FMT_NV12;
    ctx_->gop_size = static_cast<int>(cfg.gop);
    ctx_->max_b_frames = 0;
    ctx_->thread_count = kThreads;
    // No global header: the parameter sets travel in the stream, before
    // every IDR, so a reader joining at any key frame can decode.
    ctx_->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
    if (cfg.kbps != 0 && cfg.fixed_qp < 0) {
        const int64_t bps = static_cast<int64_t>(cfg.kbps) * 1000;
        ctx_->bit_rate = bps;
        ctx_->rc_max_rate = bps;
        ctx_->rc_buffer_size = static_cast<int>(bps);  // one second
    }
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    if (h264) {
        ctx_->qmin = static_cast<int>(cfg.min_qp);
        ctx_->qmax = static_cast<int>(cfg.max_qp);
        av_dict_set(&opts, "profile", h264_profile(cfg.profile), 0);
        av_dict_set(&opts, "x264-params", "scenecut=0:repeat-headers=1", 0);
        if (cfg.fixed_qp >= 0) av_dict_set_int(&opts, "qp", cfg.fixed_qp, 0);
    } else {
        // A closed GOP: every key frame an IDR with VPS, SPS and PPS (an open
        // GOP makes later key frames CRA pictures without parameter sets).
        // One frame thread: more hold pictures back for as many frames.
        std::string params = "open-gop=0:repeat-headers=1:scenecut=0:log-level=error:frame-threads=1:pools=" +
                             std::to_string(kThreads) + ":qpmin=" + std::to_string(cfg.min_qp) +
                             ":qpmax=" + std::to_string(cfg.max_qp);
        if (cfg.fixed_qp >= 0) params += ":qp=" + std::to_string(cfg.fixed_qp);
        av_dict_set(&opts, "x265-params", params.c_str(), 0);
        conv_ = av_frame_alloc();
        if (conv_ == nullptr) {
            av_dict_free(&opts);
            close();
            return false;
        }
        conv_->format = AV_PIX_FMT_YUV420P;
        conv_->width = ctx_->width;
        conv_->height = ctx_->height;
        if (av_frame_get_buffer(conv_, 0) < 0) {
            av_dict_free(&opts);
            close();
            return false;
        }
    }
    int r = avcodec_open2(ctx_, codec, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        close();
        return false;
    }
    cfg_ = cfg;
    next_pts_ = 0;
    return true;
}

void encoder::close() {
    avcodec_free_context(&ctx_);
    av_frame_free(&conv_);
    av_packet_free(&pkt_);
}

AVFrame* encoder::picture_frame(const held_frame& pic) {
    const auto planes = planes_of(pic.info.video_frame);
    if (!planes) return nullptr;
    AVFrame* f = nullptr;
    if (conv_ != nullptr) {
        // libx265: a planar copy, so the block is not read after this.
        if (av_frame_make_writable(conv_) < 0) return nullptr;
        frame_planes dst;
        for (int i = 0; i < 3; ++i) {
            dst.data[i] = conv_->data[i];
            dst.linesize[i] = conv_->linesize[i];
        }
        dst.av_format = AV_PIX_FMT_YUV420P;
        dst.width = conv_->width;
        dst.height = conv_->height;
        if (!to_planar_.run(*planes, dst)) return nullptr;
        f = av_frame_clone(conv_);
    } else {
        // libx264 reads the block itself: the frame carries a reference of
        // its own, given back when libavcodec releases the frame.
        const ot_vb_blk blk = pic.ref.get();
        if (vb_add_ref(blk) != TD_SUCCESS) return nullptr;
        // The buffer spans the luma plane and, when it follows, the chroma plane.
        std::size_t span = static_cast<std::size_t>(planes->linesize[0]) * planes->height;
        if (planes->data[1] > planes->data[0]) {
            span = static_cast<std::size_t>(planes->data[1] - planes->data[0]) +
                   static_cast<std::size_t>(planes->linesize[1]) * ((planes->height + 1) / 2);
        }
        AVBufferRef* buf = av_buffer_create(planes->data[0], span, release_block,
                                            reinterpret_cast<void*>(static_cast<std::uintptr_t>(blk)), 0);
        if (buf == nullptr) {
            vb_release(blk);
            return nullptr;
        }
        f = av_frame_alloc();
        if (f == nullptr) {
            av_buffer_unref(&buf);
            return nullptr;
        }
        f->buf[0] = buf;
        for (int i = 0; i < 2; ++i) {
            f->data[i] = planes->data[i];
            f->linesize[i] = planes->linesize[i];
        }
        f->format = planes->av_format;
        f->width = planes->width;
        f->height = planes->height;
    }
    return f;
}

bool encoder::encode(const config& cfg, const held_frame& pic, bool force_idr, std::vector<td_u8>* out) {
    if (ctx_ == nullptr || !(cfg == cfg_)) {
        if (!open(cfg)) return false;
    }
    AVFrame* f = picture_frame(pic);
    if (f == nullptr) return false;
    f->pts = next_pts_++;
    f->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int r = avcodec_send_frame(ctx_, f);
    av_frame_free(&f);
    if (r < 0) return false;
    while (avcodec_receive_packet(ctx_, pkt_) == 0) {
        out->insert(out->end(), pkt_->data, pkt_->data + pkt_->size);
        av_packet_unref(pkt_);
    }
    return true;
}

std::vector<nal_unit> split_nal_units(const std::vector<td_u8>& b, ot_payload_type type) {
    std::vector<nal_unit> units;
    const std::size_t n = b.size();
    auto start_code_at = [&](std::size_t i) -> std::size_t {
        if (i + 3 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return 3;
        if (i + 4 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) return 4;
        return 0;
    };
    for (std::size_t i = 0; i < n;) {
        const std::size_t sc = start_code_at(i);
        if (sc == 0) {
            ++i;
            continue;
        }
        nal_unit u;
        u.pos = i;
        u.start_code = sc;
        std::size_t j = i + sc;
        while (j < n && start_code_at(j) == 0) ++j;
        u.len = j - i;
        if (i + sc < n) u.type = type == OT_PT_H265 ? (b[i + sc] >> 1) & 0x3F : b[i + sc] & 0x1F;
        units.push_back(u);
        i = j;
    }
    return units;
}

}  // namespace ss_mpi_core
