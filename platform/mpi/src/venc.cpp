// VENC: module parameters and channels with their attributes, rate-control
// and channel parameters. Each channel has a worker that encodes the pictures
// it receives (bound input or ss_mpi_venc_send_frame) with its own encoder
// (encoder.h) into a stream buffer of buf_size bytes, one pack per NAL unit;
// a pollable descriptor is readable while an encoded frame is ready.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "checks.h"
#include "encoder.h"
#include "frames.h"
#include "mpi_core.h"
#include "ss_mpi_venc.h"

namespace core = ss_mpi_core;

namespace {

// GOP of up to 65536 frames, statistics time of up to 60, and at most 240 frames per second.
constexpr td_u32 kMaxGop = 65536;
constexpr td_u32 kMaxStatsTime = 60;
constexpr td_u32 kMaxFrameRate = 240;
// 1U << 20 is 1048576 kbit/s, the largest bit rate accepted.
constexpr td_u32 kMaxBitRate = 1U << 20;  // kbit/s
// rc_param_ok accepts 0 to 3 re-encodes.
constexpr td_s32 kMaxReencode = 3;
// Pictures a channel holds before its encoder takes them.
constexpr std::size_t kInputDepth = 4;

// One encoded frame in the stream buffer.
struct stream_frame {
    // Assigned only when the frame joins the buffer, so dropped frames leave no gap in the
    // numbers.
    td_u32 seq = 0;
    std::vector<td_u8> bytes;
    std::vector<ot_venc_pack> packs;  // one per NAL unit, pointing into bytes
};

struct chn_state {
    ot_venc_chn id = 0;
    ot_venc_chn_attr attr{};
    ot_venc_rc_param rc_param{};
    ot_venc_chn_param chn_param{};
    bool receiving = false;
    td_s32 recv_pic_num = 0;  // -1: no limit
    // Counted by accept and reset to 0 at each start.
    td_u32 received = 0;      // pictures taken since the start
    // An eventfd created on demand by ss_mpi_venc_get_fd; -1 when none exists.
    int fd = -1;
    // Pictures waiting for the worker, at most kInputDepth. Each one holds its VB block.
    std::deque<core::held_frame> input;
    std::deque<std::unique_ptr<stream_frame>> ready;   // encoded, not taken
    std::vector<std::unique_ptr<stream_frame>> taken;  // given out, not released
    // A frame is charged when it joins ready and uncharged only at release, so it weighs against
    // buf_size from encoding until the caller releases it.
    td_u64 held_bytes = 0;                             // of ready and taken frames
    td_u32 next_seq = 0;
    bool force_idr = false;  // the stream restarts with an IDR
    bool gone = false;       // destroyed; waiters give up
    std::condition_variable work_cv;    // input arrived, or the worker must end
    std::condition_variable stream_cv;  // a frame is ready, or the channel went
    // Started by create; joined by destroy or reset without the module lock.
    std::thread worker;
};

using chn_ptr = std::shared_ptr<chn_state>;

struct venc_state {
    std::mutex mu;
    // One record per mod_type, indexed after a bounds check against OT_VENC_MOD_BUTT.
    std::array<ot_venc_codec_mod_param, OT_VENC_MOD_BUTT> mod_params{};
    std::map<ot_venc_chn, chn_ptr> chns;
};

venc_state& st();

void close_fd(chn_state& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
}

// Keeps the descriptor readable exactly while a frame is ready (its counter
// is emptied, then set to 1, whatever a caller read from it meanwhile).
// Under the module lock.
void update_fd(chn_state& c) {
    // On a non-blocking eventfd, a read of an empty counter just fails and leaves it at 0.
    if (c.fd < 0) return;
    eventfd_t v = 0;
    ::eventfd_read(c.fd, &v);
    if (!c.ready.empty()) ::eventfd_write(c.fd, 1);
}

// Ends the channel's worker (the caller joins the returned thread without
// the module lock) and wakes its waiters. Under the module lock.
std::thread end_channel(chn_state& c) {
    // Set before notifying, so the woken worker returns and a waiting get_stream reports that the
    // channel no longer exists.
    c.gone = true;
    c.input.clear();
    c.work_cv.notify_all();
    c.stream_cv.notify_all();
    close_fd(c);
    // The channel keeps no thread; the caller joins the one returned.
    return std::move(c.worker);
}

// Workers are joined after the module lock is released, because each needs that lock to see gone.
// chns keeps every state alive until its worker is joined.
void reset_all() {
    auto& s = st();
    std::vector<std::thread> workers;
    std::vector<chn_ptr> chns;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (auto& [id, c] : s.chns) {
            workers.push_back(end_channel(*c));
            chns.push_back(c);
        }
        s.chns.clear();
    }
    for (auto& t : workers) {
        if (t.joinable()) t.join();
    }
}

std::size_t count_objects() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.chns.size();
}

// Declared ahead so st() can register it.
td_s32 chn_sink(const ot_mpp_chn& dest, const ot_video_frame_info& frame);

venc_state& st() {
    static venc_state s;
    static const bool hooked = [] {
        core::register_module(OT_ID_VENC, {reset_all, count_objects, true});
        // Pictures arriving at a bound VENC channel are routed to chn_sink.
        core::set_frame_sink(OT_ID_VENC, chn_sink);
        return true;
    }();
    (void)hooked;
    return s;
}

// The output rate may not exceed the input rate: a source of 30 with a target of 25 passes, a
// target of 60 fails.
bool rate_ok(td_u32 gop, td_u32 stats, td_u32 src, td_u32 dst) {
    if (gop == 0 || gop > kMaxGop) return false;
    if (stats == 0 || stats > kMaxStatsTime) return false;
    return src != 0 && src <= kMaxFrameRate && dst != 0 && dst <= src;
}

bool bit_rate_ok(td_u32 kbps) { return kbps != 0 && kbps <= kMaxBitRate; }

bool cvbr_ok(const ot_venc_h264_cvbr& c) {
    // The long-term statistics time needs only to be nonzero; the long-term minimum bit rate may
    // not exceed the maximum.
    return rate_ok(c.gop, c.stats_time, c.src_frame_rate, c.dst_frame_rate) && bit_rate_ok(c.max_bit_rate) &&
           c.short_term_stats_time != 0 && c.short_term_stats_time <= kMaxStatsTime && c.long_term_stats_time != 0 &&
           bit_rate_ok(c.long_term_max_bit_rate) && bit_rate_ok(c.long_term_min_bit_rate) &&
           c.long_term_min_bit_rate <= c.long_term_max_bit_rate;
}

bool fixqp_ok(const ot_venc_h264_fixqp& f) {
    // Fixed QP has no statistics time, so 1 is passed to satisfy that test in rate_ok.
    return rate_ok(f.gop, 1, f.src_frame_rate, f.dst_frame_rate) && f.i_qp <= OT_VENC_MAX_QP &&
           f.p_qp <= OT_VENC_MAX_QP && f.b_qp <= OT_VENC_MAX_QP;
}

// First the record of the mode is checked. H.265 modes are read through the same h264_ records.
// Then the mode must belong to the payload.
bool rc_ok(ot_payload_type type, const ot_venc_rc_attr& rc) {
    switch (rc.rc_mode) {
        case OT_VENC_RC_MODE_H264_CBR:
        case OT_VENC_RC_MODE_H265_CBR: {
            const auto& c = rc.h264_cbr;
            if (!rate_ok(c.gop, c.stats_time, c.src_frame_rate, c.dst_frame_rate) || !bit_rate_ok(c.bit_rate))
                return false;
            break;
        }
        case OT_VENC_RC_MODE_H264_VBR:
        case OT_VENC_RC_MODE_H264_AVBR:
        case OT_VENC_RC_MODE_H265_VBR:
        case OT_VENC_RC_MODE_H265_AVBR: {
            const auto& v = rc.h264_vbr;
            if (!rate_ok(v.gop, v.stats_time, v.src_frame_rate, v.dst_frame_rate) || !bit_rate_ok(v.max_bit_rate)) {
                return false;
            }
            break;
        }
        case OT_VENC_RC_MODE_H264_QVBR:
        case OT_VENC_RC_MODE_H265_QVBR: {
            const auto& q = rc.h264_qvbr;
            if (!rate_ok(q.gop, q.stats_time, q.src_frame_rate, q.dst_frame_rate) || !bit_rate_ok(q.target_bit_rate)) {
                return false;
            }
            break;
        }
        case OT_VENC_RC_MODE_H264_CVBR:
        case OT_VENC_RC_MODE_H265_CVBR:
            if (!cvbr_ok(rc.h264_cvbr)) return false;
            break;
        case OT_VENC_RC_MODE_H264_FIXQP:
        case OT_VENC_RC_MODE_H265_FIXQP:
            if (!fixqp_ok(rc.h264_fixqp)) return false;
            break;
        case OT_VENC_RC_MODE_H264_QPMAP:
        case OT_VENC_RC_MODE_H265_QPMAP: {
            const auto& q = rc.h264_qpmap;
            if (!rate_ok(q.gop, q.stats_time, q.src_frame_rate, q.dst_frame_rate)) return false;
            break;
        }
        default: return false;
    }
    // The mode must belong to the payload.
    switch (type) {
        // The range test treats each codec's modes from CBR to QPMAP as one run of enum values, so
        // an H.265 mode on an H.264 channel is rejected.
        case OT_PT_H264: return rc.rc_mode >= OT_VENC_RC_MODE_H264_CBR && rc.rc_mode <= OT_VENC_RC_MODE_H264_QPMAP;
        case OT_PT_H265: return rc.rc_mode >= OT_VENC_RC_MODE_H265_CBR && rc.rc_mode <= OT_VENC_RC_MODE_H265_QPMAP;
        default: return true;
    }
}

bool gop_ok(const ot_venc_attr& a, const ot_venc_gop_attr& g) {
    if (!core::below(g.gop_mode, OT_VENC_GOP_MODE_BUTT)) return false;
    // Baseline H.264 has no B-frames.
    if (a.type == OT_PT_H264 && a.profile == OT_VENC_H264_PROFILE_BASELINE &&
        (g.gop_mode == OT_VENC_GOP_MODE_BIPRED_B || g.gop_mode == OT_VENC_GOP_MODE_LOW_DELAY_B)) {
        return false;
    }
    // Smart P modes need a nonzero background interval.
    if ((g.gop_mode == OT_VENC_GOP_MODE_SMART_P || g.gop_mode == OT_VENC_GOP_MODE_ADV_SMART_P) &&
        g.smart_p.bg_interval == 0) {
        return false;
    }
    return true;
}

td_s32 check_attr(const ot_venc_chn_attr& c) {
    const ot_venc_attr& a = c.venc_attr;
    // The encoders here: H.264 and H.265.
    if (a.type != OT_PT_H264 && a.type != OT_PT_H265) return OT_ERR_VENC_NOT_SUPPORT;
    // Profiles are numbered per codec, so the upper bound depends on the payload.
    td_u32 max_profile = a.type == OT_PT_H264 ? static_cast<td_u32>(OT_VENC_H264_PROFILE_BUTT)
                                              : static_cast<td_u32>(OT_VENC_H265_PROFILE_BUTT);
    // Both sizes lie within the encoder limits and the picture fits the maximum with even sides; a
    // width of 1919 is rejected.
    if (!core::size_in(a.max_pic_width, a.max_pic_height, OT_VENC_MIN_SIZE, OT_VENC_MAX_SIZE) ||
        !core::size_in(a.pic_width, a.pic_height, OT_VENC_MIN_SIZE, OT_VENC_MAX_SIZE) ||
        a.pic_width > a.max_pic_width || a.pic_height > a.max_pic_height || a.pic_width % 2 != 0 ||
        a.pic_height % 2 != 0 || a.buf_size == 0 || a.profile >= max_profile || !core::is_bool(a.is_by_frame)) {
        return OT_ERR_VENC_ILLEGAL_PARAM;
    }
    if (!core::is_bool(a.h264_attr.rcn_ref_share_buf_en) || a.h264_attr.frame_buf_ratio > 100) {
        return OT_ERR_VENC_ILLEGAL_PARAM;
    }
    if (!rc_ok(a.type, c.rc_attr) || !gop_ok(a, c.gop_attr)) return OT_ERR_VENC_ILLEGAL_PARAM;
    return TD_SUCCESS;
}

// Only the h264_cbr_param QP record is checked, and encoder_config reads the same record for every
// mode. The first-frame start QP runs from -1, the default, to the maximum QP.
bool rc_param_ok(const ot_venc_rc_param& p) {
    const ot_venc_rc_qp_param& q = p.h264_cbr_param;
    return q.max_i_qp <= OT_VENC_MAX_QP && q.max_qp <= OT_VENC_MAX_QP && q.min_i_qp <= q.max_i_qp &&
           q.min_qp <= q.max_qp && q.max_reencode_times >= 0 && q.max_reencode_times <= kMaxReencode &&
           core::is_bool(q.qpmap_en) && p.first_frame_start_qp >= -1 &&
           p.first_frame_start_qp <= static_cast<td_s32>(OT_VENC_MAX_QP);
}

ot_venc_rc_param default_rc_param() {
    ot_venc_rc_param p{};
    p.row_qp_delta = 1;
    p.first_frame_start_qp = -1;
    p.h264_cbr_param = ot_venc_rc_qp_param{OT_VENC_MAX_QP, 0, OT_VENC_MAX_QP, 0, 2, TD_FALSE};
    return p;
}

ot_venc_chn_param default_chn_param() {
    ot_venc_chn_param p{};
    p.max_stream_cnt = 3;
    p.poll_wake_up_frame_cnt = 1;
    // A pair of -1 values, which chn_frame_rate_ok accepts.
    p.frame_rate = {-1, -1};
    return p;
}

bool chn_frame_rate_ok(const ot_frame_rate_ctrl& fr) {
    // Either both are -1 or both lie within 1 and 240; mixing -1 with a positive rate is rejected.
    if (fr.src_frame_rate == -1 && fr.dst_frame_rate == -1) return true;
    return fr.src_frame_rate > 0 && fr.dst_frame_rate > 0 && fr.src_frame_rate <= static_cast<td_s32>(kMaxFrameRate) &&
           fr.dst_frame_rate <= static_cast<td_s32>(kMaxFrameRate);
}


template <class F>
td_s32 with_chn(ot_venc_chn chn, F&& f) {
    // Same order as in the decoder: id range, then readiness and lookup under the module lock,
    // with the callback run while the lock is held.
    if (chn < 0 || chn >= OT_VENC_MAX_CHN_NUM) return OT_ERR_VENC_INVALID_CHN_ID;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!core::sys_ready()) return OT_ERR_VENC_NOT_READY;
    auto it = s.chns.find(chn);
    if (it == s.chns.end()) return OT_ERR_VENC_UNEXIST;
    return f(*it->second);
}

// Reads a field of an existing channel.
template <class T>
td_s32 get_field(ot_venc_chn chn, T* out, T chn_state::*field) {
    // A null output is reported before the channel is looked up.
    if (out == nullptr) return OT_ERR_VENC_NULL_PTR;
    return with_chn(chn, [&](chn_state& c) {
        *out = c.*field;
        return TD_SUCCESS;
    });
}

// GOP and frame rate of a rate-control record (every mode's starts with the
// GOP and has the output frame rate), and the bit rate it aims at.
template <class Rc>
void take_rate(const Rc& rc, td_u32 kbps, core::encoder::config* cfg) {
    // Every rate-control record read here has gop and dst_frame_rate, so one template serves all
    // modes.
    cfg->gop = rc.gop;
    cfg->fps = rc.dst_frame_rate;
    cfg->kbps = kbps;
}

// The encoder's settings from the channel's attributes and rate-control
// parameters, for pictures of `input` format. Under the module lock.
core::encoder::config encoder_config(const chn_state& c, ot_pixel_format input) {
    // Built again for each picture, so attribute or rate-control changes apply from the next
    // picture encoded.
    const ot_venc_attr& a = c.attr.venc_attr;
    const ot_venc_rc_attr& rc = c.attr.rc_attr;
    core::encoder::config cfg;
    cfg.type = a.type;
    cfg.width = a.pic_width;
    cfg.height = a.pic_height;
    cfg.input = input;
    cfg.profile = a.profile;
    switch (rc.rc_mode) {
        case OT_VENC_RC_MODE_H264_CBR:
        case OT_VENC_RC_MODE_H265_CBR: take_rate(rc.h264_cbr, rc.h264_cbr.bit_rate, &cfg); break;
        case OT_VENC_RC_MODE_H264_VBR:
        case OT_VENC_RC_MODE_H264_AVBR:
        case OT_VENC_RC_MODE_H265_VBR:
        case OT_VENC_RC_MODE_H265_AVBR: take_rate(rc.h264_vbr, rc.h264_vbr.max_bit_rate, &cfg); break;
        case OT_VENC_RC_MODE_H264_QVBR:
        case OT_VENC_RC_MODE_H265_QVBR: take_rate(rc.h264_qvbr, rc.h264_qvbr.target_bit_rate, &cfg); break;
        case OT_VENC_RC_MODE_H264_CVBR:
        case OT_VENC_RC_MODE_H265_CVBR: take_rate(rc.h264_cvbr, rc.h264_cvbr.max_bit_rate, &cfg); break;
        case OT_VENC_RC_MODE_H264_FIXQP:
        case OT_VENC_RC_MODE_H265_FIXQP:
            // Fixed QP has no bit rate; the P-frame QP becomes the fixed QP.
            take_rate(rc.h264_fixqp, 0, &cfg);
            cfg.fixed_qp = static_cast<td_s32>(rc.h264_fixqp.p_qp);
            break;
        default: take_rate(rc.h264_qpmap, 0, &cfg); break;  // QP map: the encoder's own quality target
    }
    // One pair of bounds for every frame: the wider of the I and P bounds.
    const ot_venc_rc_qp_param& q = c.rc_param.h264_cbr_param;
    // With min_i_qp 10 and min_qp 20 the bound is 10; with max_i_qp 40 and max_qp 45 it is 45.
    cfg.min_qp = std::min(q.min_i_qp, q.min_qp);
    cfg.max_qp = std::max(q.max_i_qp, q.max_qp);
    return cfg;
}

// Splits an encoded frame into packs, one per NAL unit with its start code.
std::unique_ptr<stream_frame> make_stream_frame(std::vector<td_u8>&& bytes, ot_payload_type type, td_u64 pts) {
    auto f = std::make_unique<stream_frame>();
    // Moved in before splitting, so each pack address points into the frame's own storage and
    // stays valid until the frame is released.
    f->bytes = std::move(bytes);
    for (const core::nal_unit& u : core::split_nal_units(f->bytes, type)) {
        ot_venc_pack p{};
        p.addr = f->bytes.data() + u.pos;
        p.len = static_cast<td_u32>(u.len);
        p.pts = pts;
        p.data_type = u.type;
        f->packs.push_back(p);
    }
    // Only the last pack marks the end of the frame. A frame with no NAL unit has no packs, and
    // the worker drops it.
    if (!f->packs.empty()) f->packs.back().is_frame_end = TD_TRUE;
    return f;
}

// The channel's worker: each picture is encoded; the frame joins the stream
// buffer when it fits, else it is dropped and the next frame is an IDR, so
// the stream stays decodable. No lock is held while encoding.
void run_worker(chn_ptr c) {
    auto& s = st();
    core::encoder enc;
    // The lock is held except while encoding; the wait releases it.
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        c->work_cv.wait(lock, [&] { return c->gone || !c->input.empty(); });
        if (c->gone) return;
        core::held_frame pic = std::move(c->input.front());
        c->input.pop_front();
        const core::encoder::config cfg = encoder_config(*c, pic.info.video_frame.pixel_format);
        // Takes the IDR request and clears it for the following pictures.
        const bool idr = std::exchange(c->force_idr, false);
        lock.unlock();
        std::vector<td_u8> bytes;
        const bool ok = enc.encode(cfg, pic, idr, &bytes);
        // The hold on the picture's block ends before the lock is taken again.
        pic.ref.reset();
        auto frame = ok && !bytes.empty() ? make_stream_frame(std::move(bytes), cfg.type, pic.info.video_frame.pts)
                                          : nullptr;
        lock.lock();
        if (frame == nullptr || frame->packs.empty()) {
            // After a failed encode, an IDR that was due is still owed. A request set by a start
            // during the encode also survives.
            c->force_idr = c->force_idr || idr;
            continue;
        }
        // With buf_size 1000000, 900000 held and a frame of 150000 bytes, the frame is dropped.
        if (c->held_bytes + frame->bytes.size() > c->attr.venc_attr.buf_size) {
            c->force_idr = true;  // the stream buffer is full: this frame is dropped
            continue;
        }
        frame->seq = c->next_seq++;
        c->held_bytes += frame->bytes.size();
        c->ready.push_back(std::move(frame));
        // Makes the descriptor readable and wakes waiting get_stream calls.
        update_fd(*c);
        c->stream_cv.notify_all();
    }
}

// Takes a picture for encoding with a reference of the channel's own; never
// waits. Under the module lock.
td_s32 accept(chn_state& c, const ot_video_frame_info& frame) {
    // Checks in order: receiving, picture limit, size and format, memory, input room.
    if (!c.receiving) return OT_ERR_VENC_NOT_PERM;
    // A limit of -1 never stops pictures. With a limit of 10, the eleventh picture is refused.
    if (c.recv_pic_num > 0 && c.received >= static_cast<td_u32>(c.recv_pic_num)) return OT_ERR_VENC_NOT_PERM;
    const ot_video_frame& f = frame.video_frame;
    if (f.width != c.attr.venc_attr.pic_width || f.height != c.attr.venc_attr.pic_height ||
        !core::is_sp420(f.pixel_format)) {
        return OT_ERR_VENC_ILLEGAL_PARAM;
    }
    if (!core::frame_in_memory(f)) return OT_ERR_VENC_BAD_ADDR;
    // With 4 pictures pending, a fifth is refused at once with BUF_FULL.
    if (c.input.size() >= kInputDepth) return OT_ERR_VENC_BUF_FULL;
    // The hold keeps the block alive until the worker resets it after encoding.
    auto h = core::hold_frame(frame);
    if (!h) return OT_ERR_VENC_ILLEGAL_PARAM;  // not in a VB block: nothing keeps it alive
    c.input.push_back(std::move(*h));
    ++c.received;
    c.work_cv.notify_one();
    return TD_SUCCESS;
}

// Bound input (from VPSS): taken like a sent picture.
td_s32 chn_sink(const ot_mpp_chn& dest, const ot_video_frame_info& frame) {
    // Runs under the module lock through with_chn, like a sent frame.
    return with_chn(dest.chn_id, [&](chn_state& c) { return accept(c, frame); });
}

}  // namespace

extern "C" {

td_s32 ss_mpi_venc_set_mod_param(const ot_venc_mod_param* mod_param) {
    return core::call("ss_mpi_venc_set_mod_param", {mod_param ? mod_param->mod_type : -1}, [&]() -> td_s32 {
        if (mod_param == nullptr) return OT_ERR_VENC_NULL_PTR;
        if (!core::below(mod_param->mod_type, OT_VENC_MOD_BUTT)) return OT_ERR_VENC_ILLEGAL_PARAM;
        const ot_venc_codec_mod_param& m = mod_param->h264_mod_param;
        // The three flags must be 0 or 1, and vb_src at most 3. These are checked before the lock.
        if (m.one_stream_buf > 1 || m.power_save_en > 1 || m.mini_buf_mode > 1 || m.vb_src > 3) {
            return OT_ERR_VENC_ILLEGAL_PARAM;
        }
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VENC_NOT_READY;
        // Like the decoder's, module parameters change only while no channel exists.
        if (!s.chns.empty()) return OT_ERR_VENC_NOT_PERM;
        s.mod_params[mod_param->mod_type] = m;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_venc_get_mod_param(ot_venc_mod_param* mod_param) {
    // The mod_type the caller sets selects which record is returned.
    return core::call("ss_mpi_venc_get_mod_param", {mod_param ? mod_param->mod_type : -1}, [&]() -> td_s32 {
        if (mod_param == nullptr) return OT_ERR_VENC_NULL_PTR;
        if (!core::below(mod_param->mod_type, OT_VENC_MOD_BUTT)) return OT_ERR_VENC_ILLEGAL_PARAM;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VENC_NOT_READY;
        mod_param->h264_mod_param = s.mod_params[mod_param->mod_type];
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_venc_create_chn(ot_venc_chn chn, const ot_venc_chn_attr* chn_attr) {
    return core::call("ss_mpi_venc_create_chn", {chn}, [&]() -> td_s32 {
        if (chn < 0 || chn >= OT_VENC_MAX_CHN_NUM) return OT_ERR_VENC_INVALID_CHN_ID;
        if (chn_attr == nullptr) return OT_ERR_VENC_NULL_PTR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VENC_NOT_READY;
        if (s.chns.count(chn) != 0) return OT_ERR_VENC_EXIST;
        if (td_s32 r = check_attr(*chn_attr); r != TD_SUCCESS) return r;
        auto c = std::make_shared<chn_state>();
        c->id = chn;
        c->attr = *chn_attr;
        c->rc_param = default_rc_param();
        c->chn_param = default_chn_param();
        try {
            // The worker starts under the module lock and blocks on it until this call returns. It
            // holds its own copy of the channel pointer.
            c->worker = std::thread(run_worker, c);
        } catch (const std::system_error&) {
            // If no thread could be started, the channel is not added.
            return OT_ERR_VENC_NO_MEM;
        }
        s.chns.emplace(chn, std::move(c));
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_venc_destroy_chn(ot_venc_chn chn) {
    return core::call("ss_mpi_venc_destroy_chn", {chn}, [&]() -> td_s32 {
        if (chn < 0 || chn >= OT_VENC_MAX_CHN_NUM) return OT_ERR_VENC_INVALID_CHN_ID;
        auto& s = st();
        std::thread worker;
        chn_ptr c;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (!core::sys_ready()) return OT_ERR_VENC_NOT_READY;
            auto it = s.chns.find(chn);
            if (it == s.chns.end()) return OT_ERR_VENC_UNEXIST;
            // A receiving channel must be stopped first.
            if (it->second->receiving) return OT_ERR_VENC_NOT_PERM;
            c = it->second;
            worker = end_channel(*c);
            s.chns.erase(it);
        }
        // The join waits without the lock, which the worker needs to see gone.
        if (worker.joinable()) worker.join();
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_venc_get_chn_attr(ot_venc_chn chn, ot_venc_chn_attr* chn_attr) {
    return core::call("ss_mpi_venc_get_chn_attr", {chn},
                      [&]() -> td_s32 { return get_field(chn, chn_attr, &chn_state::attr); });
}

td_s32 ss_mpi_venc_set_chn_attr(ot_venc_chn chn, const ot_venc_chn_attr* chn_attr) {
    return core::call("ss_mpi_venc_set_chn_attr", {chn}, [&]() -> td_s32 {
        if (chn_attr == nullptr) return OT_ERR_VENC_NULL_PTR;
        return with_chn(chn, [&](chn_state& c) {
            // Unlike the decoder, attributes may change while receiving. Only the codec, maximum
            // sizes and buffer size are fixed, and the worker uses the rest from the next picture.
            if (td_s32 r = check_attr(*chn_attr); r != TD_SUCCESS) return r;
            // The codec and the buffer sizes are fixed at creation.
            const ot_venc_attr& a = chn_attr->venc_attr;
            if (a.type != c.attr.venc_attr.type || a.max_pic_width != c.attr.venc_attr.max_pic_width ||
                a.max_pic_height != c.attr.venc_attr.max_pic_height || a.buf_size != c.attr.venc_attr.buf_size) {
                return OT_ERR_VENC_NOT_PERM;
            }
            c.attr = *chn_attr;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_venc_get_rc_param(ot_venc_chn chn, ot_venc_rc_param* rc_param) {
    return core::call("ss_mpi_venc_get_rc_param", {chn},
                      [&]() -> td_s32 { return get_field(chn, rc_param, &chn_state::rc_param); });
}

td_s32 ss_mpi_venc_set_rc_param(ot_venc_chn chn, const ot_venc_rc_param* rc_param) {
    return core::call("ss_mpi_venc_set_rc_param", {chn}, [&]() -> td_s32 {
        if (rc_param == nullptr) return OT_ERR_VENC_NULL_PTR;
        return with_chn(chn, [&](chn_state& c) {
            // Takes effect from the next picture, through encoder_config.
            if (!rc_param_ok(*rc_param)) return OT_ERR_VENC_ILLEGAL_PARAM;
            c.rc_param = *rc_param;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_venc_get_chn_param(ot_venc_chn chn, ot_venc_chn_param* chn_param) {
    return core::call("ss_mpi_venc_get_chn_param", {chn},
                      [&]() -> td_s32 { return get_field(chn, chn_param, &chn_state::chn_param); });
}

td_s32 ss_mpi_venc_set_chn_param(ot_venc_chn chn, const ot_venc_chn_param* chn_param) {
    return core::call("ss_mpi_venc_set_chn_param", {chn}, [&]() -> td_s32 {
        if (chn_param == nullptr) return OT_ERR_VENC_NULL_PTR;
        return with_chn(chn, [&](chn_state& c) {
            const ot_venc_chn_param& p = *chn_param;
            // max_stream_cnt must be nonzero; the other fields are only stored.
            if (!core::is_bool(p.color_to_grey_en) || !chn_frame_rate_ok(p.frame_rate) || p.max_stream_cnt == 0 ||
                !core::is_bool(p.crop_info.enable)) {
                return OT_ERR_VENC_ILLEGAL_PARAM;
            }
            c.chn_param = p;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_venc_start_recv_pic(ot_venc_chn chn, const ot_venc_start_param* recv_param) {
    return core::call("ss_mpi_venc_start_recv_pic", {chn, recv_param ? recv_param->recv_pic_num : 0}, [&]() -> td_s32 {
        if (recv_param == nullptr) return OT_ERR_VENC_NULL_PTR;
        // Only -1, meaning no limit, or a positive count.
        if (recv_param->recv_pic_num < -1 || recv_param->recv_pic_num == 0) {
            return OT_ERR_VENC_ILLEGAL_PARAM;
        }
        return with_chn(chn, [&](chn_state& c) {
            // Each start begins the stream anew with an IDR.
            if (!c.receiving) c.force_idr = true;
            c.receiving = true;
            c.recv_pic_num = recv_param->recv_pic_num;
            c.received = 0;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_venc_stop_chn(ot_venc_chn chn) {
    return core::call("ss_mpi_venc_stop_chn", {chn}, [&]() -> td_s32 {
        return with_chn(chn, [](chn_state& c) {
            c.receiving = false;
            // Frames already encoded, in ready and taken, can still be fetched and released.
            c.input.clear();  // pictures not yet encoded go back
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_venc_send_frame(ot_venc_chn chn, const ot_video_frame_info* frame, td_s32 milli_sec) {
    return core::call("ss_mpi_venc_send_frame", {chn, milli_sec}, [&]() -> td_s32 {
        if (frame == nullptr) return OT_ERR_VENC_NULL_PTR;
        if (!core::valid_timeout(milli_sec)) return OT_ERR_VENC_ILLEGAL_PARAM;
        // Never waits: a full input refuses the picture at once.
        return with_chn(chn, [&](chn_state& c) { return accept(c, *frame); });
    });
}

td_s32 ss_mpi_venc_query_status(ot_venc_chn chn, ot_venc_chn_status* status) {
    return core::call("ss_mpi_venc_query_status", {chn}, [&]() -> td_s32 {
        if (status == nullptr) return OT_ERR_VENC_NULL_PTR;
        return with_chn(chn, [&](chn_state& c) {
            *status = ot_venc_chn_status{};
            // left_pics and left_enc_pics both report the pictures waiting for the worker.
            status->left_pics = static_cast<td_u32>(c.input.size());
            status->left_enc_pics = static_cast<td_u32>(c.input.size());
            status->left_stream_frames = static_cast<td_u32>(c.ready.size());
            for (const auto& f : c.ready) status->left_stream_bytes += static_cast<td_u32>(f->bytes.size());
            // Packs of the oldest frame, the next one get_stream returns.
            status->cur_packs = c.ready.empty() ? 0 : static_cast<td_u32>(c.ready.front()->packs.size());
            if (c.recv_pic_num > 0) {
                // With a limit of 10 and 3 received, 7 remain; min keeps the result at 0 once the
                // limit is reached.
                status->left_recv_pics = static_cast<td_u32>(c.recv_pic_num) - std::min<td_u32>(
                                                                                     c.received,
                                                                                     static_cast<td_u32>(c.recv_pic_num));
            }
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_venc_get_stream(ot_venc_chn chn, ot_venc_stream* stream, td_s32 milli_sec) {
    return core::call("ss_mpi_venc_get_stream", {chn, milli_sec}, [&]() -> td_s32 {
        if (stream == nullptr || stream->pack == nullptr) return OT_ERR_VENC_NULL_PTR;
        if (!core::valid_timeout(milli_sec) || stream->pack_cnt == 0) return OT_ERR_VENC_ILLEGAL_PARAM;
        if (chn < 0 || chn >= OT_VENC_MAX_CHN_NUM) return OT_ERR_VENC_INVALID_CHN_ID;
        auto& s = st();
        std::unique_lock<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VENC_NOT_READY;
        auto it = s.chns.find(chn);
        if (it == s.chns.end()) return OT_ERR_VENC_UNEXIST;
        chn_ptr c = it->second;
        auto ready = [&] { return c->gone || !c->ready.empty(); };
        // A negative timeout waits with no limit; 0 checks once without waiting.
        if (milli_sec < 0) {
            c->stream_cv.wait(lock, ready);
        } else {
            c->stream_cv.wait_for(lock, std::chrono::milliseconds(milli_sec), ready);
        }
        // A destroyed channel reports that it does not exist, even with frames ready.
        if (c->gone) return OT_ERR_VENC_UNEXIST;
        if (c->ready.empty()) return OT_ERR_VENC_BUF_EMPTY;
        // The oldest frame, the one ss_mpi_venc_query_status described.
        stream_frame& f = *c->ready.front();
        // A pack array that is too small leaves the frame queued. For example, 4 NAL units with
        // pack_cnt 3 fail.
        if (stream->pack_cnt < f.packs.size()) return OT_ERR_VENC_ILLEGAL_PARAM;
        std::copy(f.packs.begin(), f.packs.end(), stream->pack);
        stream->pack_cnt = static_cast<td_u32>(f.packs.size());
        stream->seq = f.seq;
        // Moved to taken; its bytes stay charged until release.
        c->taken.push_back(std::move(c->ready.front()));
        c->ready.pop_front();
        update_fd(*c);
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_venc_release_stream(ot_venc_chn chn, const ot_venc_stream* stream) {
    return core::call("ss_mpi_venc_release_stream", {chn}, [&]() -> td_s32 {
        if (stream == nullptr || stream->pack == nullptr) return OT_ERR_VENC_NULL_PTR;
        // Only a frame the channel gave out, once.
        return with_chn(chn, [&](chn_state& c) {
            for (auto it = c.taken.begin(); it != c.taken.end(); ++it) {
                const stream_frame& f = **it;
                // Identified by sequence number, pack count and first pack address, so the stream
                // filled by get_stream matches. A second release of it finds nothing and fails.
                if (f.seq == stream->seq && stream->pack_cnt == f.packs.size() &&
                    stream->pack[0].addr == f.packs[0].addr) {
                    c.held_bytes -= f.bytes.size();
                    c.taken.erase(it);
                    return TD_SUCCESS;
                }
            }
            return OT_ERR_VENC_ILLEGAL_PARAM;
        });
    });
}

td_s32 ss_mpi_venc_get_fd(ot_venc_chn chn) {
    return core::call("ss_mpi_venc_get_fd", {chn}, [&]() -> td_s32 {
        return with_chn(chn, [](chn_state& c) -> td_s32 {
            if (c.fd < 0) {
                // Non-blocking, so update_fd's read never blocks; also closed on exec.
                c.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
                if (c.fd < 0) return OT_ERR_VENC_NO_MEM;
                // Readable at once if frames are already waiting.
                update_fd(c);
            }
            // Later calls return the same descriptor until it is closed.
            return c.fd;
        });
    });
}

td_s32 ss_mpi_venc_close_fd(ot_venc_chn chn) {
    return core::call("ss_mpi_venc_close_fd", {chn}, [&]() -> td_s32 {
        return with_chn(chn, [](chn_state& c) {
            // The next get_fd creates a new descriptor.
            close_fd(c);
            return TD_SUCCESS;
        });
    });
}

}  // extern "C"
