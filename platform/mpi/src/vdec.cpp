// VDEC: module parameters and channels with their attributes, parameters,
// low delay and display mode; each receiving channel decodes what it is sent
// (decoder.h) and delivers the pictures to its bound destinations.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "checks.h"
#include "decoder.h"
#include "mpi_core.h"
#include "ss_mpi_vdec.h"

namespace core = ss_mpi_core;

namespace {

// Per-channel state, reached through a shared pointer so that a send can keep decoding after it
// drops the module lock, even if the channel is destroyed meanwhile.
struct chn_state {
    // Under the module lock.
    ot_vdec_chn_attr attr{};
    // Starts from default_param and is replaced only while the channel is stopped; check_param
    // requires its type to equal attr.type.
    ot_vdec_chn_param param{};
    bool receiving = false;
    ot_low_delay_info low_delay{};
    ot_video_display_mode display_mode = OT_VIDEO_DISPLAY_MODE_PLAYBACK;
    // Filled by ss_mpi_vdec_attach_vb_pool; when the module uses user VB pools, a channel without
    // one cannot start receiving.
    std::optional<ot_vdec_chn_pool> user_pool;  // attached user pools
    // It starts at 0, so the first start makes it 1, and it never equals the 0 that stop_decoding
    // leaves in dec_gen.
    td_u64 recv_gen = 0;  // one more at every start of receiving
    // Counted after each send, without the module lock.
    std::atomic<td_u32> recv_frames{0};
    // Added by the send that got the pictures, even when that send then returns an error.
    std::atomic<td_u32> dec_pictures{0};
    // Read without the lock by a send waiting for a frame buffer.
    std::atomic<bool> live{false};
    // The decoder, under dec_mu (taken after the module lock, never before).
    std::mutex dec_mu;
    core::decoder dec;
    // A send compares this with the recv_gen it copied; a mismatch means receiving restarted since
    // the open, so the decoder is reopened with the current attributes.
    td_u64 dec_gen = 0;  // the recv_gen the decoder was opened for
};

using chn_ptr = std::shared_ptr<chn_state>;

struct vdec_state {
    // Guards mod_param, the map and every chn_state field that is neither atomic nor under dec_mu.
    std::mutex mu;
    ot_vdec_mod_param mod_param{OT_VB_SRC_COMMON, 0, 0, OT_VDEC_MAX_VIDEO_SIZE, OT_VDEC_MAX_VIDEO_SIZE};
    // Each entry holds a shared pointer, so erasing it frees the state only once no send still
    // holds a copy.
    std::map<ot_vdec_chn, chn_ptr> chns;
};

vdec_state& st();

// Stops the decoder of a channel that no longer receives; its buffers go
// back. Called with the module lock held.
void stop_decoding(chn_state& c) {
    // live is cleared before waiting for dec_mu. A send blocked inside feed waiting for a frame
    // buffer reads it, gives up and releases dec_mu, so the lock below is not held up behind that
    // send.
    c.receiving = false;
    c.live = false;
    std::lock_guard<std::mutex> dec_lock(c.dec_mu);
    c.dec.close();
    // 0 matches no started generation, so the first send after the next start reopens the decoder.
    c.dec_gen = 0;
}

// Reset hook registered in st(): it closes every decoder and forgets all channels; a send still
// holding a channel pointer then finds live false and returns not permitted.
void reset_all() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& [id, c] : s.chns) stop_decoding(*c);
    s.chns.clear();
}

// Count hook for the core: the number of channels that exist.
std::size_t count_objects() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.chns.size();
}

vdec_state& st() {
    static vdec_state s;
    // A function-local static is initialised once and thread-safely, so the hooks are registered
    // with the core on the first call to st(), whichever entry point makes it.
    static const bool hooked = [] {
        core::register_module(OT_ID_VDEC, {reset_all, count_objects, true});
        return true;
    }();
    (void)hooked;
    return s;
}

// H.264, H.265 and MPEG-4 take the video branches of the checks; JPEG and MJPEG take the picture
// ones; check_attr rejects every other payload.
bool video_payload(ot_payload_type t) { return t == OT_PT_H264 || t == OT_PT_H265 || t == OT_PT_MP4VIDEO; }
bool picture_payload(ot_payload_type t) { return t == OT_PT_JPEG || t == OT_PT_MJPEG; }

// Picture size limit per payload: MPEG-4 has its own, JPEG and MJPEG the picture limit, H.264 and
// H.265 the video limit.
td_u32 max_size(ot_payload_type t) {
    if (t == OT_PT_MP4VIDEO) return OT_VDEC_MAX_MP4_SIZE;
    return picture_payload(t) ? OT_VDEC_MAX_PIC_SIZE : OT_VDEC_MAX_VIDEO_SIZE;
}

// Checks the attributes on their own; create_chn adds the module's size limit and buffer check. An
// unsupported payload is reported before any other error.
td_s32 check_attr(const ot_vdec_chn_attr& a) {
    if (!video_payload(a.type) && !picture_payload(a.type)) return OT_ERR_VDEC_NOT_SUPPORT;
    if (!core::below(a.mode, OT_VDEC_SEND_MODE_BUTT) ||
        !core::size_in(a.pic_width, a.pic_height, OT_VDEC_MIN_SIZE, max_size(a.type)) || a.stream_buf_size == 0 ||
        a.frame_buf_cnt == 0 || a.frame_buf_cnt > OT_VDEC_MAX_FRAME_BUF_CNT || a.frame_buf_size == 0) {
        return OT_ERR_VDEC_ILLEGAL_PARAM;
    }
    // The reference frame count and temporal MVP flag are checked only for H.264 and H.265; other
    // payloads ignore video_attr.
    if (a.type == OT_PT_H264 || a.type == OT_PT_H265) {
        if (a.video_attr.ref_frame_num > OT_VDEC_MAX_REF_FRAME_NUM || !core::is_bool(a.video_attr.temporal_mvp_en)) {
            return OT_ERR_VDEC_ILLEGAL_PARAM;
        }
    }
    return TD_SUCCESS;
}

// With module-pool buffers the decoder's module pool must hold the channel's
// frame buffers.
td_s32 check_buffers(const ot_vdec_mod_param& mod, const ot_vdec_chn_attr& a) {
    // Other VB sources skip the check. One module pool must cover both size and count: for 3 MB
    // frame buffers times 5, a pool of 4 MB times 4 fails and a pool of 3 MB times 6 passes.
    if (mod.vb_src != OT_VB_SRC_MOD) return TD_SUCCESS;
    for (const auto& p : core::vb_mod_pools(OT_VB_UID_VDEC)) {
        if (p.blk_size >= a.frame_buf_size && p.blk_cnt >= a.frame_buf_cnt) return TD_SUCCESS;
    }
    return OT_ERR_VDEC_NO_BUF;
}

td_s32 check_param(const ot_vdec_chn_attr& a, const ot_vdec_chn_param& p) {
    // The parameters must carry the channel's payload type. The display frame number is checked
    // for every payload.
    if (p.type != a.type || p.display_frame_num > OT_VDEC_MAX_DISPLAY_FRAME_NUM) return OT_ERR_VDEC_ILLEGAL_PARAM;
    if (video_payload(p.type)) {
        const ot_vdec_video_param& v = p.video_param;
        if (!core::below(v.dec_mode, OT_VIDEO_DEC_MODE_BUTT) || !core::below(v.out_order, OT_VIDEO_OUT_ORDER_BUTT) ||
            !core::below(v.compress_mode, OT_COMPRESS_MODE_BUTT) ||
            !core::below(v.video_format, OT_VIDEO_FORMAT_BUTT) || !core::is_bool(v.low_delay_en)) {
            return OT_ERR_VDEC_ILLEGAL_PARAM;
        }
    } else if (!core::video_pixel_format(p.pic_param.pixel_format) || p.pic_param.alpha > 255) {
        return OT_ERR_VDEC_ILLEGAL_PARAM;
    }
    return TD_SUCCESS;
}

// The parameters a new channel starts with.
ot_vdec_chn_param default_param(const ot_vdec_chn_attr& a) {
    // Value-initialised, so the video parameters of a new channel are all zero, with low delay
    // off.
    ot_vdec_chn_param p{};
    p.type = a.type;
    p.display_frame_num = 2;
    if (picture_payload(a.type)) {
        p.pic_param.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        p.pic_param.alpha = 255;
    }
    return p;
}

template <class F>
td_s32 with_chn(ot_vdec_chn chn, F&& f) {
    // The id is checked before locking. The callback runs with the module lock held, so it must
    // not lock it again. Errors come in this order: invalid id, not ready, no such channel.
    if (chn < 0 || chn >= OT_VDEC_MAX_CHN_NUM) return OT_ERR_VDEC_INVALID_CHN_ID;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!core::sys_ready()) return OT_ERR_VDEC_NOT_READY;
    auto it = s.chns.find(chn);
    if (it == s.chns.end()) return OT_ERR_VDEC_UNEXIST;
    return f(*it->second);
}

// Reads a field of an existing channel.
template <class T>
td_s32 get_field(ot_vdec_chn chn, T* out, T chn_state::*field) {
    // A null output is reported before the channel is looked up, so a null pointer with a bad id
    // gives the null-pointer error.
    if (out == nullptr) return OT_ERR_VDEC_NULL_PTR;
    return with_chn(chn, [&](chn_state& c) {
        *out = c.*field;
        return TD_SUCCESS;
    });
}

}  // namespace

extern "C" {

td_s32 ss_mpi_vdec_set_mod_param(const ot_vdec_mod_param* mod_param) {
    // The logged argument is -1 when the pointer is null.
    return core::call("ss_mpi_vdec_set_mod_param", {mod_param ? mod_param->vb_src : -1}, [&]() -> td_s32 {
        if (mod_param == nullptr) return OT_ERR_VDEC_NULL_PTR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VDEC_NOT_READY;
        // Module parameters change only while no channel exists, because create_chn checks each
        // channel against them.
        if (!s.chns.empty()) return OT_ERR_VDEC_NOT_PERM;
        if (!core::below(mod_param->vb_src, OT_VB_SRC_BUTT) ||
            !core::size_in(mod_param->max_pic_width, mod_param->max_pic_height, OT_VDEC_MIN_SIZE,
                           OT_VDEC_MAX_PIC_SIZE)) {
            return OT_ERR_VDEC_ILLEGAL_PARAM;
        }
        s.mod_param = *mod_param;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vdec_get_mod_param(ot_vdec_mod_param* mod_param) {
    return core::call("ss_mpi_vdec_get_mod_param", {}, [&]() -> td_s32 {
        if (mod_param == nullptr) return OT_ERR_VDEC_NULL_PTR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VDEC_NOT_READY;
        *mod_param = s.mod_param;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vdec_create_chn(ot_vdec_chn chn, const ot_vdec_chn_attr* attr) {
    return core::call("ss_mpi_vdec_create_chn", {chn}, [&]() -> td_s32 {
        if (chn < 0 || chn >= OT_VDEC_MAX_CHN_NUM) return OT_ERR_VDEC_INVALID_CHN_ID;
        if (attr == nullptr) return OT_ERR_VDEC_NULL_PTR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VDEC_NOT_READY;
        if (s.chns.count(chn) != 0) return OT_ERR_VDEC_EXIST;
        if (td_s32 r = check_attr(*attr); r != TD_SUCCESS) return r;
        // The picture must also fit the module's maximum. For example, with a module maximum width
        // of 1920, a width of 2560 is rejected even when check_attr accepts it.
        if (attr->pic_width > s.mod_param.max_pic_width || attr->pic_height > s.mod_param.max_pic_height) {
            return OT_ERR_VDEC_ILLEGAL_PARAM;
        }
        if (td_s32 r = check_buffers(s.mod_param, *attr); r != TD_SUCCESS) return r;
        auto c = std::make_shared<chn_state>();
        c->attr = *attr;
        // The parameters are seeded from the attributes, so their type matches the channel from
        // the start.
        c->param = default_param(*attr);
        s.chns.emplace(chn, std::move(c));
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vdec_destroy_chn(ot_vdec_chn chn) {
    return core::call("ss_mpi_vdec_destroy_chn", {chn}, [&]() -> td_s32 {
        if (chn < 0 || chn >= OT_VDEC_MAX_CHN_NUM) return OT_ERR_VDEC_INVALID_CHN_ID;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VDEC_NOT_READY;
        auto it = s.chns.find(chn);
        if (it == s.chns.end()) return OT_ERR_VDEC_UNEXIST;
        // A receiving channel must be stopped first. stop_decoding then closes any decoder still
        // open before the state is dropped.
        if (it->second->receiving) return OT_ERR_VDEC_NOT_PERM;
        stop_decoding(*it->second);
        s.chns.erase(it);
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vdec_get_chn_attr(ot_vdec_chn chn, ot_vdec_chn_attr* attr) {
    return core::call("ss_mpi_vdec_get_chn_attr", {chn},
                      [&]() -> td_s32 { return get_field(chn, attr, &chn_state::attr); });
}

td_s32 ss_mpi_vdec_set_chn_attr(ot_vdec_chn chn, const ot_vdec_chn_attr* attr) {
    return core::call("ss_mpi_vdec_set_chn_attr", {chn}, [&]() -> td_s32 {
        if (attr == nullptr) return OT_ERR_VDEC_NULL_PTR;
        return with_chn(chn, [&](chn_state& c) {
            // Attributes change only while the channel is stopped; the decoder opened after the
            // next start reads them.
            if (c.receiving) return OT_ERR_VDEC_NOT_PERM;
            if (td_s32 r = check_attr(*attr); r != TD_SUCCESS) return r;
            c.attr = *attr;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vdec_get_chn_param(ot_vdec_chn chn, ot_vdec_chn_param* chn_param) {
    return core::call("ss_mpi_vdec_get_chn_param", {chn},
                      [&]() -> td_s32 { return get_field(chn, chn_param, &chn_state::param); });
}

td_s32 ss_mpi_vdec_set_chn_param(ot_vdec_chn chn, const ot_vdec_chn_param* chn_param) {
    return core::call("ss_mpi_vdec_set_chn_param", {chn}, [&]() -> td_s32 {
        if (chn_param == nullptr) return OT_ERR_VDEC_NULL_PTR;
        return with_chn(chn, [&](chn_state& c) {
            if (c.receiving) return OT_ERR_VDEC_NOT_PERM;
            // Checked against the channel's current attributes, chiefly that the payload type is
            // the same.
            if (td_s32 r = check_param(c.attr, *chn_param); r != TD_SUCCESS) return r;
            c.param = *chn_param;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vdec_attach_vb_pool(ot_vdec_chn chn, const ot_vdec_chn_pool* pool) {
    return core::call("ss_mpi_vdec_attach_vb_pool", {chn}, [&]() -> td_s32 {
        if (pool == nullptr) return OT_ERR_VDEC_NULL_PTR;
        return with_chn(chn, [&](chn_state& c) {
            // Allowed only when the module uses user VB pools and the channel is stopped. The
            // picture pool must exist with blocks of at least frame_buf_size. A TMV pool is
            // optional, OT_VB_INVALID_POOL_ID meaning none. A new attachment replaces an earlier
            // one.
            if (st().mod_param.vb_src != OT_VB_SRC_USER || c.receiving) return OT_ERR_VDEC_NOT_PERM;
            const auto pic = core::vb_user_pool(pool->pic_vb_pool);
            if (!pic || pic->blk_size < c.attr.frame_buf_size) return OT_ERR_VDEC_ILLEGAL_PARAM;
            if (pool->tmv_vb_pool != OT_VB_INVALID_POOL_ID && !core::vb_user_pool(pool->tmv_vb_pool)) {
                return OT_ERR_VDEC_ILLEGAL_PARAM;
            }
            c.user_pool = *pool;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vdec_detach_vb_pool(ot_vdec_chn chn) {
    return core::call("ss_mpi_vdec_detach_vb_pool", {chn}, [&]() -> td_s32 {
        return with_chn(chn, [&](chn_state& c) {
            if (c.receiving) return OT_ERR_VDEC_NOT_PERM;
            // Detaching when nothing is attached reports that the pool does not exist.
            if (!c.user_pool) return OT_ERR_VDEC_UNEXIST;
            c.user_pool.reset();
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vdec_start_recv_stream(ot_vdec_chn chn) {
    return core::call("ss_mpi_vdec_start_recv_stream", {chn}, [&]() -> td_s32 {
        return with_chn(chn, [](chn_state& c) {
            if (st().mod_param.vb_src == OT_VB_SRC_USER && !c.user_pool) return OT_ERR_VDEC_NOT_PERM;
            // Only the change from stopped to receiving makes a new generation. A repeated start
            // keeps the open decoder and its pending bytes.
            if (!c.receiving) ++c.recv_gen;
            c.receiving = true;
            c.live = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vdec_stop_recv_stream(ot_vdec_chn chn) {
    return core::call("ss_mpi_vdec_stop_recv_stream", {chn}, [&]() -> td_s32 {
        return with_chn(chn, [](chn_state& c) {
            // Also succeeds on a stopped channel. Closing the decoder discards the bytes of an
            // unfinished frame.
            stop_decoding(c);
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vdec_get_low_delay_attr(ot_vdec_chn chn, ot_low_delay_info* low_delay_info) {
    return core::call("ss_mpi_vdec_get_low_delay_attr", {chn},
                      [&]() -> td_s32 { return get_field(chn, low_delay_info, &chn_state::low_delay); });
}

td_s32 ss_mpi_vdec_set_low_delay_attr(ot_vdec_chn chn, const ot_low_delay_info* low_delay_info) {
    return core::call("ss_mpi_vdec_set_low_delay_attr", {chn}, [&]() -> td_s32 {
        if (low_delay_info == nullptr) return OT_ERR_VDEC_NULL_PTR;
        return with_chn(chn, [&](chn_state& c) {
            const ot_low_delay_info& ld = *low_delay_info;
            if (!core::is_bool(ld.enable) || !core::is_bool(ld.one_buf_en)) return OT_ERR_VDEC_ILLEGAL_PARAM;
            // When enabled, line_cnt must be within 1 and pic_height. For a height of 1080, 1080
            // is accepted and 0 or 1081 are rejected; a disabled setting ignores line_cnt. A send
            // uses the setting only when it opens the decoder, so a change made while receiving
            // applies from the next start.
            if (ld.enable == TD_TRUE && (ld.line_cnt == 0 || ld.line_cnt > c.attr.pic_height)) {
                return OT_ERR_VDEC_ILLEGAL_PARAM;
            }
            c.low_delay = ld;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vdec_set_display_mode(ot_vdec_chn chn, ot_video_display_mode display_mode) {
    return core::call("ss_mpi_vdec_set_display_mode", {chn, display_mode}, [&]() -> td_s32 {
        return with_chn(chn, [&](chn_state& c) {
            // The mode is only stored and read back here.
            if (!core::below(display_mode, OT_VIDEO_DISPLAY_MODE_BUTT)) return OT_ERR_VDEC_ILLEGAL_PARAM;
            c.display_mode = display_mode;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vdec_get_display_mode(ot_vdec_chn chn, ot_video_display_mode* display_mode) {
    return core::call("ss_mpi_vdec_get_display_mode", {chn},
                      [&]() -> td_s32 { return get_field(chn, display_mode, &chn_state::display_mode); });
}

td_s32 ss_mpi_vdec_query_status(ot_vdec_chn chn, ot_vdec_chn_status* status) {
    return core::call("ss_mpi_vdec_query_status", {chn}, [&]() -> td_s32 {
        if (status == nullptr) return OT_ERR_VDEC_NULL_PTR;
        return with_chn(chn, [&](chn_state& c) {
            *status = ot_vdec_chn_status{};
            status->type = c.attr.type;
            status->is_started = c.receiving ? TD_TRUE : TD_FALSE;
            status->recv_stream_frames = c.recv_frames.load();
            status->dec_stream_frames = c.dec_pictures.load();
            // Pictures are decoded and handed on during the send itself; only
            // the pieces of an unfinished frame can be left.
            std::lock_guard<std::mutex> dec_lock(c.dec_mu);
            // dec_mu is taken while with_chn holds the module lock, the order chn_state
            // prescribes.
            status->left_stream_bytes = static_cast<td_u32>(c.dec.pending_bytes());
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vdec_send_stream(ot_vdec_chn chn, const ot_vdec_stream* stream, td_s32 milli_sec) {
    return core::call(
        "ss_mpi_vdec_send_stream", {chn, stream ? static_cast<long long>(stream->len) : -1LL, milli_sec},
        [&]() -> td_s32 {
            if (stream == nullptr) return OT_ERR_VDEC_NULL_PTR;
            // An empty send may have a null address; any send carrying bytes needs one.
            if (!core::valid_timeout(milli_sec) || (stream->len != 0 && stream->addr == nullptr)) {
                return OT_ERR_VDEC_ILLEGAL_PARAM;
            }
            // The channel's state under the module lock, the decoding under
            // the channel's own, the delivery under none.
            chn_ptr c;
            core::decoder::config cfg;
            td_u64 gen = 0;
            td_s32 r = with_chn(chn, [&](chn_state& cs) {
                if (!cs.receiving) return OT_ERR_VDEC_NOT_PERM;
                if (stream->len > cs.attr.stream_buf_size) return OT_ERR_VDEC_ILLEGAL_PARAM;
                // The copied pointer keeps the state alive after the module lock is released.
                c = st().chns.at(chn);
                cfg.type = cs.attr.type;
                cfg.mode = cs.attr.mode;
                cfg.max_width = cs.attr.pic_width;
                cfg.max_height = cs.attr.pic_height;
                cfg.stream_buf_size = cs.attr.stream_buf_size;
                // Low delay comes from either the low-delay attribute or, for video payloads, the
                // channel parameter. Like the rest of cfg, it reaches the decoder only through
                // open.
                cfg.low_delay = cs.low_delay.enable == TD_TRUE ||
                                (video_payload(cs.attr.type) && cs.param.video_param.low_delay_en == TD_TRUE);
                // With module pools the decoder takes buffers from the VDEC module pools; with
                // user pools it takes them from the attached picture pool.
                if (st().mod_param.vb_src == OT_VB_SRC_MOD) cfg.pool = OT_VB_UID_VDEC;
                if (st().mod_param.vb_src == OT_VB_SRC_USER && cs.user_pool) cfg.user_pool = cs.user_pool->pic_vb_pool;
                gen = cs.recv_gen;
                return TD_SUCCESS;
            });
            if (r != TD_SUCCESS) return r;
            std::vector<core::held_frame> pictures;
            {
                std::lock_guard<std::mutex> dec_lock(c->dec_mu);
                // Covers a stop that came between the module lock above and this one.
                if (!c->live) return OT_ERR_VDEC_NOT_PERM;  // stopped meanwhile
                // Reopened on a new generation or when not open. dec_gen is set before open, so
                // after a failed open is_open stays false and the next send tries again.
                if (c->dec_gen != gen || !c->dec.is_open()) {
                    c->dec_gen = gen;
                    if (td_s32 o = c->dec.open(cfg); o != TD_SUCCESS) return o;
                }
                // Gets c->live so that a wait for a frame buffer ends when the channel is stopped.
                r = c->dec.feed(*stream, milli_sec, c->live, &pictures);
            }
            // In stream mode each successful send that carries bytes counts as a frame. Otherwise
            // only the send marking the end of frame counts, so a frame sent in three pieces
            // counts once.
            if (r == TD_SUCCESS && stream->len != 0 &&
                (cfg.mode == OT_VDEC_SEND_MODE_STREAM || stream->end_of_frame == TD_TRUE)) {
                ++c->recv_frames;
            }
            c->dec_pictures += static_cast<td_u32>(pictures.size());
            // Delivery happens with no lock held, so a slow destination blocks neither stop nor
            // status. The source is the VDEC module, device 0, this channel.
            for (const auto& p : pictures) core::deliver_frame({OT_ID_VDEC, 0, chn}, p.info);
            return r;
        });
}

}  // extern "C"
