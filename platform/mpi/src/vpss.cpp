// VPSS: groups and channels with their attributes, low delay, crops and
// rotation. Scaling (frame input and output) is not here yet.
#include <array>
#include <map>
#include <mutex>

#include "checks.h"
#include "mpi_core.h"
#include "ss_mpi_vpss.h"

namespace core = ss_mpi_core;

namespace {

struct chn_state {
    bool configured = false;
    bool enabled = false;
    ot_vpss_chn_attr attr{};          // physical channels
    ot_vpss_ext_chn_attr ext_attr{};  // extended channels
    ot_low_delay_info low_delay{};
    ot_crop_info crop{};
    ot_rotation rotation = OT_ROTATION_0;
};

struct grp_state {
    ot_vpss_grp_attr attr{};
    bool started = false;
    ot_crop_info crop{};
    std::array<chn_state, OT_VPSS_MAX_CHN_NUM> chns{};
};

struct vpss_state {
    std::mutex mu;
    std::map<ot_vpss_grp, grp_state> groups;
};

vpss_state& st();

void reset_all() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    s.groups.clear();
}

std::size_t count_objects() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    std::size_t n = s.groups.size();
    for (const auto& [id, g] : s.groups) {
        for (const auto& c : g.chns) n += c.enabled ? 1 : 0;
    }
    return n;
}

vpss_state& st() {
    static vpss_state s;
    static const bool hooked = [] {
        core::register_module(OT_ID_VPSS, {reset_all, count_objects, true});
        return true;
    }();
    (void)hooked;
    return s;
}

bool phys_chn(ot_vpss_chn chn) { return chn >= 0 && chn < OT_VPSS_MAX_PHYS_CHN_NUM; }
bool ext_chn(ot_vpss_chn chn) { return chn >= OT_VPSS_MAX_PHYS_CHN_NUM && chn < OT_VPSS_MAX_CHN_NUM; }
bool any_chn(ot_vpss_chn chn) { return chn >= 0 && chn < OT_VPSS_MAX_CHN_NUM; }

bool valid_grp_attr(const ot_vpss_grp_attr& a) {
    return core::is_bool(a.nr_en) && core::size_in(a.max_width, a.max_height, OT_VPSS_MIN_SIZE, OT_VPSS_MAX_SIZE) &&
           core::video_pixel_format(a.pixel_format) && a.nr_level <= OT_VPSS_MAX_NR_LEVEL &&
           core::below(a.dynamic_range, OT_DYNAMIC_RANGE_BUTT) && core::valid_frame_rate(a.frame_rate);
}

bool valid_out(td_u32 w, td_u32 h, td_u32 depth, ot_video_format vf, ot_pixel_format pf, ot_dynamic_range dr,
               ot_compress_mode cm, const ot_frame_rate_ctrl& fr) {
    return core::size_in(w, h, OT_VPSS_MIN_SIZE, OT_VPSS_MAX_SIZE) && w % 2 == 0 && h % 2 == 0 &&
           depth <= OT_VPSS_MAX_DEPTH && core::below(vf, OT_VIDEO_FORMAT_BUTT) && core::video_pixel_format(pf) &&
           core::below(dr, OT_DYNAMIC_RANGE_BUTT) && core::below(cm, OT_COMPRESS_MODE_BUTT) &&
           core::valid_frame_rate(fr);
}

bool valid_chn_attr(const ot_vpss_chn_attr& a) {
    return core::is_bool(a.mirror_en) && core::is_bool(a.flip_en) && core::is_bool(a.border_en) &&
           core::below(a.chn_mode, OT_VPSS_CHN_MODE_BUTT) &&
           valid_out(a.width, a.height, a.depth, a.video_format, a.pixel_format, a.dynamic_range, a.compress_mode,
                     a.frame_rate);
}

bool valid_ext_attr(const ot_vpss_ext_chn_attr& a) {
    return phys_chn(a.bind_chn) && valid_out(a.width, a.height, a.depth, a.video_format, a.pixel_format,
                                             a.dynamic_range, a.compress_mode, a.frame_rate);
}

// A crop rectangle inside a picture of w x h (absolute) or inside 1000 x 1000
// (ratio, thousandths).
bool valid_crop(const ot_crop_info& c, td_u32 w, td_u32 h) {
    if (!core::is_bool(c.enable) || !core::below(c.crop_coord, OT_COORD_BUTT)) return false;
    if (c.enable == TD_FALSE) return true;
    td_u64 max_w = c.crop_coord == OT_COORD_RATIO ? 1000 : w;
    td_u64 max_h = c.crop_coord == OT_COORD_RATIO ? 1000 : h;
    const ot_rect& r = c.crop_rect;
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && static_cast<td_u64>(r.x) + r.width <= max_w &&
           static_cast<td_u64>(r.y) + r.height <= max_h;
}

td_u32 chn_height(const chn_state& c, ot_vpss_chn chn) { return phys_chn(chn) ? c.attr.height : c.ext_attr.height; }

// Runs f on an existing group under the module lock.
template <class F>
td_s32 with_grp(ot_vpss_grp grp, F&& f) {
    if (grp < 0 || grp >= OT_VPSS_MAX_GRP_NUM) return OT_ERR_VPSS_INVALID_DEV_ID;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!core::sys_ready()) return OT_ERR_VPSS_NOT_READY;
    auto it = s.groups.find(grp);
    if (it == s.groups.end()) return OT_ERR_VPSS_UNEXIST;
    return f(it->second);
}

// Runs f on a channel (ids allowed by `ok`) of an existing group.
template <class F>
td_s32 with_chn(ot_vpss_grp grp, ot_vpss_chn chn, bool (*ok)(ot_vpss_chn), F&& f) {
    if (!ok(chn)) return OT_ERR_VPSS_INVALID_CHN_ID;
    return with_grp(grp, [&](grp_state& g) { return f(g, g.chns[chn]); });
}

// Sets a channel's output attributes (physical or extended); the channel is
// configured from then on.
template <class Attr>
td_s32 set_out_attr(ot_vpss_grp grp, ot_vpss_chn chn, const Attr* in, bool (*ids)(ot_vpss_chn),
                    bool (*valid)(const Attr&), Attr chn_state::*slot) {
    if (in == nullptr) return OT_ERR_VPSS_NULL_PTR;
    return with_chn(grp, chn, ids, [&](grp_state&, chn_state& c) {
        if (!valid(*in)) return OT_ERR_VPSS_ILLEGAL_PARAM;
        c.*slot = *in;
        c.configured = true;
        return TD_SUCCESS;
    });
}

template <class Attr>
td_s32 get_out_attr(ot_vpss_grp grp, ot_vpss_chn chn, Attr* out, bool (*ids)(ot_vpss_chn), Attr chn_state::*slot) {
    if (out == nullptr) return OT_ERR_VPSS_NULL_PTR;
    return with_chn(grp, chn, ids, [&](grp_state&, chn_state& c) {
        if (!c.configured) return OT_ERR_VPSS_NOT_CONFIG;
        *out = c.*slot;
        return TD_SUCCESS;
    });
}

// Reads any field of a channel.
template <class T>
td_s32 get_chn_field(ot_vpss_grp grp, ot_vpss_chn chn, T* out, bool (*ids)(ot_vpss_chn), T chn_state::*field) {
    if (out == nullptr) return OT_ERR_VPSS_NULL_PTR;
    return with_chn(grp, chn, ids, [&](grp_state&, chn_state& c) {
        *out = c.*field;
        return TD_SUCCESS;
    });
}

// Sets a crop of the group or of a physical channel (chn < 0: the group's).
td_s32 set_crop(ot_vpss_grp grp, ot_vpss_chn chn, const ot_crop_info* crop_info) {
    if (crop_info == nullptr) return OT_ERR_VPSS_NULL_PTR;
    auto apply = [&](grp_state& g, ot_crop_info& slot) {
        if (!valid_crop(*crop_info, g.attr.max_width, g.attr.max_height)) return OT_ERR_VPSS_ILLEGAL_PARAM;
        slot = *crop_info;
        return TD_SUCCESS;
    };
    if (chn < 0) return with_grp(grp, [&](grp_state& g) { return apply(g, g.crop); });
    return with_chn(grp, chn, phys_chn, [&](grp_state& g, chn_state& c) { return apply(g, c.crop); });
}

}  // namespace

extern "C" {

td_s32 ss_mpi_vpss_create_grp(ot_vpss_grp grp, const ot_vpss_grp_attr* grp_attr) {
    return core::call("ss_mpi_vpss_create_grp", {grp}, [&]() -> td_s32 {
        if (grp < 0 || grp >= OT_VPSS_MAX_GRP_NUM) return OT_ERR_VPSS_INVALID_DEV_ID;
        if (grp_attr == nullptr) return OT_ERR_VPSS_NULL_PTR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VPSS_NOT_READY;
        if (s.groups.count(grp) != 0) return OT_ERR_VPSS_EXIST;
        if (!valid_grp_attr(*grp_attr)) return OT_ERR_VPSS_ILLEGAL_PARAM;
        s.groups[grp].attr = *grp_attr;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vpss_destroy_grp(ot_vpss_grp grp) {
    return core::call("ss_mpi_vpss_destroy_grp", {grp}, [&]() -> td_s32 {
        if (grp < 0 || grp >= OT_VPSS_MAX_GRP_NUM) return OT_ERR_VPSS_INVALID_DEV_ID;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VPSS_NOT_READY;
        auto it = s.groups.find(grp);
        if (it == s.groups.end()) return OT_ERR_VPSS_UNEXIST;
        if (it->second.started) return OT_ERR_VPSS_NOT_PERM;
        s.groups.erase(it);
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vpss_start_grp(ot_vpss_grp grp) {
    return core::call("ss_mpi_vpss_start_grp", {grp}, [&]() -> td_s32 {
        return with_grp(grp, [](grp_state& g) {
            g.started = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_stop_grp(ot_vpss_grp grp) {
    return core::call("ss_mpi_vpss_stop_grp", {grp}, [&]() -> td_s32 {
        return with_grp(grp, [](grp_state& g) {
            g.started = false;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_get_grp_attr(ot_vpss_grp grp, ot_vpss_grp_attr* grp_attr) {
    return core::call("ss_mpi_vpss_get_grp_attr", {grp}, [&]() -> td_s32 {
        if (grp_attr == nullptr) return OT_ERR_VPSS_NULL_PTR;
        return with_grp(grp, [&](grp_state& g) {
            *grp_attr = g.attr;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_set_grp_attr(ot_vpss_grp grp, const ot_vpss_grp_attr* grp_attr) {
    return core::call("ss_mpi_vpss_set_grp_attr", {grp}, [&]() -> td_s32 {
        if (grp_attr == nullptr) return OT_ERR_VPSS_NULL_PTR;
        return with_grp(grp, [&](grp_state& g) {
            if (!valid_grp_attr(*grp_attr)) return OT_ERR_VPSS_ILLEGAL_PARAM;
            g.attr = *grp_attr;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_set_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_chn_attr* chn_attr) {
    return core::call("ss_mpi_vpss_set_chn_attr", {grp, chn}, [&]() -> td_s32 {
        return set_out_attr(grp, chn, chn_attr, phys_chn, valid_chn_attr, &chn_state::attr);
    });
}

td_s32 ss_mpi_vpss_get_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, ot_vpss_chn_attr* chn_attr) {
    return core::call("ss_mpi_vpss_get_chn_attr", {grp, chn},
                      [&]() -> td_s32 { return get_out_attr(grp, chn, chn_attr, phys_chn, &chn_state::attr); });
}

td_s32 ss_mpi_vpss_set_ext_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_ext_chn_attr* ext_chn_attr) {
    return core::call("ss_mpi_vpss_set_ext_chn_attr", {grp, chn}, [&]() -> td_s32 {
        return set_out_attr(grp, chn, ext_chn_attr, ext_chn, valid_ext_attr, &chn_state::ext_attr);
    });
}

td_s32 ss_mpi_vpss_get_ext_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, ot_vpss_ext_chn_attr* ext_chn_attr) {
    return core::call("ss_mpi_vpss_get_ext_chn_attr", {grp, chn},
                      [&]() -> td_s32 { return get_out_attr(grp, chn, ext_chn_attr, ext_chn, &chn_state::ext_attr); });
}

td_s32 ss_mpi_vpss_enable_chn(ot_vpss_grp grp, ot_vpss_chn chn) {
    return core::call("ss_mpi_vpss_enable_chn", {grp, chn}, [&]() -> td_s32 {
        return with_chn(grp, chn, any_chn, [&](grp_state& g, chn_state& c) {
            if (!c.configured) return OT_ERR_VPSS_NOT_CONFIG;
            if (ext_chn(chn) && !g.chns[c.ext_attr.bind_chn].configured) return OT_ERR_VPSS_NOT_CONFIG;
            c.enabled = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_disable_chn(ot_vpss_grp grp, ot_vpss_chn chn) {
    return core::call("ss_mpi_vpss_disable_chn", {grp, chn}, [&]() -> td_s32 {
        return with_chn(grp, chn, any_chn, [&](grp_state&, chn_state& c) {
            c.enabled = false;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_set_low_delay_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_low_delay_info* low_delay_info) {
    return core::call("ss_mpi_vpss_set_low_delay_attr", {grp, chn}, [&]() -> td_s32 {
        if (low_delay_info == nullptr) return OT_ERR_VPSS_NULL_PTR;
        return with_chn(grp, chn, any_chn, [&](grp_state&, chn_state& c) {
            if (!c.configured) return OT_ERR_VPSS_NOT_CONFIG;
            const ot_low_delay_info& ld = *low_delay_info;
            if (!core::is_bool(ld.enable) || !core::is_bool(ld.one_buf_en)) return OT_ERR_VPSS_ILLEGAL_PARAM;
            if (ld.enable == TD_TRUE && (ld.line_cnt == 0 || ld.line_cnt > chn_height(c, chn))) {
                return OT_ERR_VPSS_ILLEGAL_PARAM;
            }
            c.low_delay = ld;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_get_low_delay_attr(ot_vpss_grp grp, ot_vpss_chn chn, ot_low_delay_info* low_delay_info) {
    return core::call("ss_mpi_vpss_get_low_delay_attr", {grp, chn}, [&]() -> td_s32 {
        return get_chn_field(grp, chn, low_delay_info, any_chn, &chn_state::low_delay);
    });
}

td_s32 ss_mpi_vpss_set_grp_crop(ot_vpss_grp grp, const ot_crop_info* crop_info) {
    return core::call("ss_mpi_vpss_set_grp_crop", {grp}, [&]() -> td_s32 { return set_crop(grp, -1, crop_info); });
}

td_s32 ss_mpi_vpss_get_grp_crop(ot_vpss_grp grp, ot_crop_info* crop_info) {
    return core::call("ss_mpi_vpss_get_grp_crop", {grp}, [&]() -> td_s32 {
        if (crop_info == nullptr) return OT_ERR_VPSS_NULL_PTR;
        return with_grp(grp, [&](grp_state& g) {
            *crop_info = g.crop;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_set_chn_crop(ot_vpss_grp grp, ot_vpss_chn chn, const ot_crop_info* crop_info) {
    return core::call("ss_mpi_vpss_set_chn_crop", {grp, chn},
                      [&]() -> td_s32 { return set_crop(grp, chn, crop_info); });
}

td_s32 ss_mpi_vpss_get_chn_crop(ot_vpss_grp grp, ot_vpss_chn chn, ot_crop_info* crop_info) {
    return core::call("ss_mpi_vpss_get_chn_crop", {grp, chn},
                      [&]() -> td_s32 { return get_chn_field(grp, chn, crop_info, phys_chn, &chn_state::crop); });
}

td_s32 ss_mpi_vpss_set_chn_rotation(ot_vpss_grp grp, ot_vpss_chn chn, ot_rotation rotation) {
    return core::call("ss_mpi_vpss_set_chn_rotation", {grp, chn, rotation}, [&]() -> td_s32 {
        return with_chn(grp, chn, phys_chn, [&](grp_state&, chn_state& c) {
            if (!core::below(rotation, OT_ROTATION_BUTT)) return OT_ERR_VPSS_ILLEGAL_PARAM;
            c.rotation = rotation;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_get_chn_rotation(ot_vpss_grp grp, ot_vpss_chn chn, ot_rotation* rotation) {
    return core::call("ss_mpi_vpss_get_chn_rotation", {grp, chn},
                      [&]() -> td_s32 { return get_chn_field(grp, chn, rotation, phys_chn, &chn_state::rotation); });
}

td_s32 ss_mpi_vpss_send_frame(ot_vpss_grp grp, const ot_video_frame_info* frame_info, td_s32 milli_sec) {
    return core::call("ss_mpi_vpss_send_frame", {grp, milli_sec}, [&]() -> td_s32 {
        if (frame_info == nullptr) return OT_ERR_VPSS_NULL_PTR;
        if (!core::valid_timeout(milli_sec)) return OT_ERR_VPSS_ILLEGAL_PARAM;
        return with_grp(grp, [&](grp_state& g) {
            if (!g.started) return OT_ERR_VPSS_NOT_PERM;
            const ot_video_frame& f = frame_info->video_frame;
            if (f.width > g.attr.max_width || f.height > g.attr.max_height) return OT_ERR_VPSS_ILLEGAL_PARAM;
            if (!core::frame_in_memory(f)) return OT_ERR_VPSS_BAD_ADDR;
            return OT_ERR_VPSS_NOT_SUPPORT;
        });
    });
}

td_s32 ss_mpi_vpss_get_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, ot_video_frame_info* frame_info, td_s32 milli_sec) {
    return core::call("ss_mpi_vpss_get_chn_frame", {grp, chn, milli_sec}, [&]() -> td_s32 {
        if (frame_info == nullptr) return OT_ERR_VPSS_NULL_PTR;
        if (!core::valid_timeout(milli_sec)) return OT_ERR_VPSS_ILLEGAL_PARAM;
        return with_chn(grp, chn, any_chn, [&](grp_state&, chn_state& c) {
            if (!c.enabled) return OT_ERR_VPSS_NOT_PERM;
            td_u32 depth = phys_chn(chn) ? c.attr.depth : c.ext_attr.depth;
            if (depth == 0 || (phys_chn(chn) && c.attr.chn_mode != OT_VPSS_CHN_MODE_USER)) return OT_ERR_VPSS_NOT_PERM;
            return OT_ERR_VPSS_NOT_SUPPORT;
        });
    });
}

td_s32 ss_mpi_vpss_release_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, const ot_video_frame_info* frame_info) {
    return core::call("ss_mpi_vpss_release_chn_frame", {grp, chn}, [&]() -> td_s32 {
        if (frame_info == nullptr) return OT_ERR_VPSS_NULL_PTR;
        // No channel gives frames out yet, so none can come back.
        return with_chn(grp, chn, any_chn, [&](grp_state&, chn_state&) { return OT_ERR_VPSS_ILLEGAL_PARAM; });
    });
}

}  // extern "C"
