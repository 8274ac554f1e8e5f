// VENC: module parameters and channels with their attributes, rate-control
// and channel parameters, receive state and pollable descriptor. Encoding is
// not here yet: no channel ever holds a stream.
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>

#include "checks.h"
#include "mpi_core.h"
#include "ss_mpi_venc.h"

namespace core = ss_mpi_core;

namespace {

constexpr td_u32 kMaxGop = 65536;
constexpr td_u32 kMaxStatsTime = 60;
constexpr td_u32 kMaxFrameRate = 240;
constexpr td_u32 kMaxBitRate = 1U << 20;  // kbit/s
constexpr td_s32 kMaxReencode = 3;

struct chn_state {
    ot_venc_chn_attr attr{};
    ot_venc_rc_param rc_param{};
    ot_venc_chn_param chn_param{};
    bool receiving = false;
    td_s32 recv_pic_num = 0;
    int fd = -1;
};

struct venc_state {
    std::mutex mu;
    std::array<ot_venc_codec_mod_param, OT_VENC_MOD_BUTT> mod_params{};
    std::map<ot_venc_chn, chn_state> chns;
};

venc_state& st();

void close_fd(chn_state& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
}

void reset_all() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& [id, c] : s.chns) close_fd(c);
    s.chns.clear();
}

std::size_t count_objects() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.chns.size();
}

venc_state& st() {
    static venc_state s;
    static const bool hooked = [] {
        core::register_module(OT_ID_VENC, {reset_all, count_objects, true});
        return true;
    }();
    (void)hooked;
    return s;
}

bool rate_ok(td_u32 gop, td_u32 stats, td_u32 src, td_u32 dst, bool with_gop = true, bool with_stats = true) {
    if (with_gop && (gop == 0 || gop > kMaxGop)) return false;
    if (with_stats && (stats == 0 || stats > kMaxStatsTime)) return false;
    return src != 0 && src <= kMaxFrameRate && dst != 0 && dst <= src;
}

bool bit_rate_ok(td_u32 kbps) { return kbps != 0 && kbps <= kMaxBitRate; }

bool cvbr_ok(const ot_venc_h264_cvbr& c) {
    return rate_ok(c.gop, c.stats_time, c.src_frame_rate, c.dst_frame_rate) && bit_rate_ok(c.max_bit_rate) &&
           c.short_term_stats_time != 0 && c.short_term_stats_time <= kMaxStatsTime && c.long_term_stats_time != 0 &&
           bit_rate_ok(c.long_term_max_bit_rate) && bit_rate_ok(c.long_term_min_bit_rate) &&
           c.long_term_min_bit_rate <= c.long_term_max_bit_rate;
}

bool fixqp_ok(const ot_venc_h264_fixqp& f) {
    return rate_ok(f.gop, 1, f.src_frame_rate, f.dst_frame_rate) && f.i_qp <= OT_VENC_MAX_QP &&
           f.p_qp <= OT_VENC_MAX_QP && f.b_qp <= OT_VENC_MAX_QP;
}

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
        case OT_VENC_RC_MODE_MJPEG_CBR:
            if (!rate_ok(1, rc.mjpeg_cbr.stats_time, rc.mjpeg_cbr.src_frame_rate, rc.mjpeg_cbr.dst_frame_rate, false) ||
                !bit_rate_ok(rc.mjpeg_cbr.bit_rate)) {
                return false;
            }
            break;
        case OT_VENC_RC_MODE_MJPEG_VBR:
            if (!rate_ok(1, rc.mjpeg_vbr.stats_time, rc.mjpeg_vbr.src_frame_rate, rc.mjpeg_vbr.dst_frame_rate, false) ||
                !bit_rate_ok(rc.mjpeg_vbr.max_bit_rate)) {
                return false;
            }
            break;
        case OT_VENC_RC_MODE_MJPEG_FIXQP:
            if (!rate_ok(1, 1, rc.mjpeg_fixqp.src_frame_rate, rc.mjpeg_fixqp.dst_frame_rate, false, false) ||
                rc.mjpeg_fixqp.qfactor == 0 || rc.mjpeg_fixqp.qfactor > 99) {
                return false;
            }
            break;
        default: return type == OT_PT_JPEG;
    }
    // The mode must belong to the payload.
    switch (type) {
        case OT_PT_H264: return rc.rc_mode >= OT_VENC_RC_MODE_H264_CBR && rc.rc_mode <= OT_VENC_RC_MODE_H264_QPMAP;
        case OT_PT_H265: return rc.rc_mode >= OT_VENC_RC_MODE_H265_CBR && rc.rc_mode <= OT_VENC_RC_MODE_H265_QPMAP;
        case OT_PT_MJPEG: return rc.rc_mode >= OT_VENC_RC_MODE_MJPEG_CBR && rc.rc_mode <= OT_VENC_RC_MODE_MJPEG_FIXQP;
        default: return true;
    }
}

bool gop_ok(const ot_venc_attr& a, const ot_venc_gop_attr& g) {
    if (!core::below(g.gop_mode, OT_VENC_GOP_MODE_BUTT)) return false;
    if (a.type == OT_PT_JPEG || a.type == OT_PT_MJPEG) return g.gop_mode == OT_VENC_GOP_MODE_NORMAL_P;
    // Baseline H.264 has no B-frames.
    if (a.type == OT_PT_H264 && a.profile == OT_VENC_H264_PROFILE_BASELINE &&
        (g.gop_mode == OT_VENC_GOP_MODE_BIPRED_B || g.gop_mode == OT_VENC_GOP_MODE_LOW_DELAY_B)) {
        return false;
    }
    if ((g.gop_mode == OT_VENC_GOP_MODE_SMART_P || g.gop_mode == OT_VENC_GOP_MODE_ADV_SMART_P) &&
        g.smart_p.bg_interval == 0) {
        return false;
    }
    return true;
}

td_s32 check_attr(const ot_venc_chn_attr& c) {
    const ot_venc_attr& a = c.venc_attr;
    if (a.type != OT_PT_H264 && a.type != OT_PT_H265 && a.type != OT_PT_JPEG && a.type != OT_PT_MJPEG) {
        return OT_ERR_VENC_NOT_SUPPORT;
    }
    td_u32 max_profile = a.type == OT_PT_H264   ? OT_VENC_H264_PROFILE_BUTT
                         : a.type == OT_PT_H265 ? OT_VENC_H265_PROFILE_BUTT
                                                : 1;
    if (!core::size_in(a.max_pic_width, a.max_pic_height, OT_VENC_MIN_SIZE, OT_VENC_MAX_SIZE) ||
        !core::size_in(a.pic_width, a.pic_height, OT_VENC_MIN_SIZE, OT_VENC_MAX_SIZE) ||
        a.pic_width > a.max_pic_width || a.pic_height > a.max_pic_height || a.pic_width % 2 != 0 ||
        a.pic_height % 2 != 0 || a.buf_size == 0 || a.profile >= max_profile || !core::is_bool(a.is_by_frame)) {
        return OT_ERR_VENC_ILLEGAL_PARAM;
    }
    if ((a.type == OT_PT_H264 || a.type == OT_PT_H265) &&
        (!core::is_bool(a.h264_attr.rcn_ref_share_buf_en) || a.h264_attr.frame_buf_ratio > 100)) {
        return OT_ERR_VENC_ILLEGAL_PARAM;
    }
    if (!rc_ok(a.type, c.rc_attr) || !gop_ok(a, c.gop_attr)) return OT_ERR_VENC_ILLEGAL_PARAM;
    return TD_SUCCESS;
}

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
    p.frame_rate = {-1, -1};
    return p;
}

bool chn_frame_rate_ok(const ot_frame_rate_ctrl& fr) {
    if (fr.src_frame_rate == -1 && fr.dst_frame_rate == -1) return true;
    return fr.src_frame_rate > 0 && fr.dst_frame_rate > 0 && fr.src_frame_rate <= static_cast<td_s32>(kMaxFrameRate) &&
           fr.dst_frame_rate <= static_cast<td_s32>(kMaxFrameRate);
}

template <class F>
td_s32 with_chn(ot_venc_chn chn, F&& f) {
    if (chn < 0 || chn >= OT_VENC_MAX_CHN_NUM) return OT_ERR_VENC_INVALID_CHN_ID;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!core::sys_ready()) return OT_ERR_VENC_NOT_READY;
    auto it = s.chns.find(chn);
    if (it == s.chns.end()) return OT_ERR_VENC_UNEXIST;
    return f(it->second);
}

// Reads a field of an existing channel.
template <class T>
td_s32 get_field(ot_venc_chn chn, T* out, T chn_state::*field) {
    if (out == nullptr) return OT_ERR_VENC_NULL_PTR;
    return with_chn(chn, [&](chn_state& c) {
        *out = c.*field;
        return TD_SUCCESS;
    });
}

}  // namespace

extern "C" {

td_s32 ss_mpi_venc_set_mod_param(const ot_venc_mod_param* mod_param) {
    return core::call("ss_mpi_venc_set_mod_param", {mod_param ? mod_param->mod_type : -1}, [&]() -> td_s32 {
        if (mod_param == nullptr) return OT_ERR_VENC_NULL_PTR;
        if (!core::below(mod_param->mod_type, OT_VENC_MOD_BUTT)) return OT_ERR_VENC_ILLEGAL_PARAM;
        const ot_venc_codec_mod_param& m = mod_param->h264_mod_param;
        if (m.one_stream_buf > 1 || m.power_save_en > 1 || m.mini_buf_mode > 1 || m.vb_src > 3) {
            return OT_ERR_VENC_ILLEGAL_PARAM;
        }
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VENC_NOT_READY;
        if (!s.chns.empty()) return OT_ERR_VENC_NOT_PERM;
        s.mod_params[mod_param->mod_type] = m;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_venc_get_mod_param(ot_venc_mod_param* mod_param) {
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
        chn_state& c = s.chns[chn];
        c.attr = *chn_attr;
        c.rc_param = default_rc_param();
        c.chn_param = default_chn_param();
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_venc_destroy_chn(ot_venc_chn chn) {
    return core::call("ss_mpi_venc_destroy_chn", {chn}, [&]() -> td_s32 {
        if (chn < 0 || chn >= OT_VENC_MAX_CHN_NUM) return OT_ERR_VENC_INVALID_CHN_ID;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VENC_NOT_READY;
        auto it = s.chns.find(chn);
        if (it == s.chns.end()) return OT_ERR_VENC_UNEXIST;
        if (it->second.receiving) return OT_ERR_VENC_NOT_PERM;
        close_fd(it->second);
        s.chns.erase(it);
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
        if (recv_param->recv_pic_num < -1 || recv_param->recv_pic_num == 0) {
            return OT_ERR_VENC_ILLEGAL_PARAM;
        }
        return with_chn(chn, [&](chn_state& c) {
            c.receiving = true;
            c.recv_pic_num = recv_param->recv_pic_num;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_venc_stop_chn(ot_venc_chn chn) {
    return core::call("ss_mpi_venc_stop_chn", {chn}, [&]() -> td_s32 {
        return with_chn(chn, [](chn_state& c) {
            c.receiving = false;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_venc_send_frame(ot_venc_chn chn, const ot_video_frame_info* frame, td_s32 milli_sec) {
    return core::call("ss_mpi_venc_send_frame", {chn, milli_sec}, [&]() -> td_s32 {
        if (frame == nullptr) return OT_ERR_VENC_NULL_PTR;
        if (!core::valid_timeout(milli_sec)) return OT_ERR_VENC_ILLEGAL_PARAM;
        return with_chn(chn, [&](chn_state& c) {
            if (!c.receiving) return OT_ERR_VENC_NOT_PERM;
            const ot_video_frame& f = frame->video_frame;
            if (f.width != c.attr.venc_attr.pic_width || f.height != c.attr.venc_attr.pic_height ||
                !core::video_pixel_format(f.pixel_format)) {
                return OT_ERR_VENC_ILLEGAL_PARAM;
            }
            if (!core::frame_in_memory(f)) return OT_ERR_VENC_BAD_ADDR;
            return OT_ERR_VENC_NOT_SUPPORT;
        });
    });
}

td_s32 ss_mpi_venc_query_status(ot_venc_chn chn, ot_venc_chn_status* status) {
    return core::call("ss_mpi_venc_query_status", {chn}, [&]() -> td_s32 {
        if (status == nullptr) return OT_ERR_VENC_NULL_PTR;
        return with_chn(chn, [&](chn_state&) {
            *status = ot_venc_chn_status{};
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_venc_get_stream(ot_venc_chn chn, ot_venc_stream* stream, td_s32 milli_sec) {
    return core::call("ss_mpi_venc_get_stream", {chn, milli_sec}, [&]() -> td_s32 {
        if (stream == nullptr || stream->pack == nullptr) return OT_ERR_VENC_NULL_PTR;
        if (!core::valid_timeout(milli_sec) || stream->pack_cnt == 0) return OT_ERR_VENC_ILLEGAL_PARAM;
        return with_chn(chn, [&](chn_state&) { return OT_ERR_VENC_BUF_EMPTY; });
    });
}

td_s32 ss_mpi_venc_release_stream(ot_venc_chn chn, const ot_venc_stream* stream) {
    return core::call("ss_mpi_venc_release_stream", {chn}, [&]() -> td_s32 {
        if (stream == nullptr) return OT_ERR_VENC_NULL_PTR;
        // No channel gives streams out yet, so none can come back.
        return with_chn(chn, [&](chn_state&) { return OT_ERR_VENC_ILLEGAL_PARAM; });
    });
}

td_s32 ss_mpi_venc_get_fd(ot_venc_chn chn) {
    return core::call("ss_mpi_venc_get_fd", {chn}, [&]() -> td_s32 {
        return with_chn(chn, [](chn_state& c) -> td_s32 {
            if (c.fd < 0) c.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            return c.fd >= 0 ? c.fd : OT_ERR_VENC_NO_MEM;
        });
    });
}

td_s32 ss_mpi_venc_close_fd(ot_venc_chn chn) {
    return core::call("ss_mpi_venc_close_fd", {chn}, [&]() -> td_s32 {
        return with_chn(chn, [](chn_state& c) {
            close_fd(c);
            return TD_SUCCESS;
        });
    });
}

}  // extern "C"
