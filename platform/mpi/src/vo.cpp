// VO: devices, their video layers and the layers' windows, with their
// attributes and enable state. Each enabled window shows the newest frame
// bound to it; the screen is composed from them when tests look at it
// (ss_mpi_test::vo_snapshot).
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "checks.h"
#include "frames.h"
#include "mpi_core.h"
#include "ss_mpi_test.h"
#include "ss_mpi_vo.h"

namespace core = ss_mpi_core;

namespace {

// Upper bound, inclusive, both for a device's frame rate and for a video layer's display frame
// rate.
constexpr td_u32 kMaxFrameRate = 240;
// bg_color is read as 0xRRGGBB (compose takes red from bits 16 to 23), so any bit above the low 24
// is rejected.
constexpr td_u32 kMaxBgColor = 0xFFFFFF;
// intf_type must be nonzero and use only the low six bits; for example 0x40 fails pub_attr_ok.
constexpr td_u32 kKnownIntfBits = 0x3F;
// Window priorities 0 to 15 are accepted; compose does not read the priority.
constexpr td_u32 kMaxPriority = 15;
// Each CSC level (luma, contrast, hue, saturation) is accepted in 0..100 inclusive.
constexpr td_u32 kMaxCscLevel = 100;
// Largest accepted image width and height of a video layer, per side.
constexpr td_u32 kMaxImgSize = 8192;

// Screen size of each interface timing (the user timing's comes from the
// device's sync information).
constexpr ot_size kSyncSize[OT_VO_OUT_USER] = {
    {720, 576},   {720, 480},   {960, 576},   {960, 480},   {640, 480},   {720, 480},   {720, 576},   {800, 600},
    {1024, 768},  {1280, 720},  {1280, 720},  {1280, 800},  {1280, 1024}, {1366, 768},  {1400, 1050}, {1440, 900},
    {1680, 1050}, {1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080},
    {1600, 1200}, {1920, 1200}, {1920, 2160}, {2560, 1440}, {2560, 1440}, {2560, 1600}, {3840, 2160}, {3840, 2160},
    {3840, 2160}, {3840, 2160}, {3840, 2160}, {4096, 2160}, {4096, 2160}, {4096, 2160}, {4096, 2160}, {4096, 2160},
    {7680, 4320}, {240, 320},   {320, 240},   {240, 320},   {320, 240},   {800, 600},   {720, 1280},  {1080, 1920},
};

// One window of a layer. configured is set only by ss_mpi_vo_set_chn_attr. enabled needs
// configured and an enabled layer. shown and enabled are both cleared when the window or its layer
// is disabled.
struct chn_state {
    bool configured = false;
    bool enabled = false;
    ot_vo_chn_attr attr{};
    std::optional<core::held_frame> shown;  // the newest frame bound to the window
    td_u64 frames = 0;                      // frames received since enabled
};

// The picture-in-picture layer is the one slot that initial_layers leaves without a device.
// Unbinding it resets the whole struct, windows included.
struct layer_state {
    bool configured = false;
    bool enabled = false;
    std::optional<ot_vo_dev> dev;  // the device the layer shows on (video layers: their own)
    ot_vo_video_layer_attr attr{};
    std::map<ot_vo_chn, chn_state> chns;
};

// configured is set by ss_mpi_vo_set_pub_attr. Enabling needs it, and the user timing also needs
// user_sync_set and a nonzero frame_rate.
struct dev_state {
    bool configured = false;
    bool enabled = false;
    ot_vo_pub_attr pub{};
    bool user_sync_set = false;
    ot_vo_user_sync_info user_sync{};
    td_u32 frame_rate = 0;
    // Defaults to the identity matrix with each level at 50, the middle of the 0..100 range
    // ss_mpi_vo_set_hdmi_param accepts. reset_all restores these defaults.
    ot_vo_hdmi_param hdmi{{OT_VO_CSC_MATRIX_IDENTITY, 50, 50, 50, 50, TD_FALSE}};
};

// One mutex guards every device, layer and window. Every API call, window_sink and the test hooks
// take it.
struct vo_state {
    std::mutex mu;
    std::array<dev_state, OT_VO_MAX_DEV_NUM> devs{};
    std::array<layer_state, OT_VO_MAX_LAYER_NUM> layers{};
};

// Declared ahead because reset_all and count_objects use st, while st registers them.
vo_state& st();

// Video layers belong to the device of the same id; the picture-in-picture
// layer to none until it is bound.
void initial_layers(vo_state& s) {
    // Drops every layer's attributes, windows and held frames before the fixed bindings are set
    // again.
    s.layers = {};
    // Video layer d shows on device d. This indexes layers by device id, so it needs at least as
    // many layers as devices. Higher layers are left unbound.
    for (ot_vo_dev d = 0; d < OT_VO_MAX_DEV_NUM; ++d) s.layers[d].dev = d;
}

void reset_all() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    s.devs = {};
    initial_layers(s);
}

// Only enabled devices, layers and windows count; configured but disabled ones add nothing.
std::size_t count_objects() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    std::size_t n = 0;
    for (const auto& d : s.devs) n += d.enabled ? 1 : 0;
    for (const auto& l : s.layers) {
        n += l.enabled ? 1 : 0;
        for (const auto& [id, c] : l.chns) n += c.enabled ? 1 : 0;
    }
    return n;
}

// Declared ahead because st installs it as the VO frame sink.
td_s32 window_sink(const ot_mpp_chn& dest, const ot_video_frame_info& frame);

vo_state& st() {
    static vo_state s;
    // Runs once, on the first call to st. The layers are bound before the module and sink are
    // registered, so no later caller sees them unset.
    static const bool hooked = [] {
        initial_layers(s);
        core::register_module(OT_ID_VO, {reset_all, count_objects, true});
        core::set_frame_sink(OT_ID_VO, window_sink);
        return true;
    }();
    (void)hooked;
    return s;
}

ot_size screen_size(const ot_vo_pub_attr& pub) {
    // For the user timing the screen is the active area given in the public attributes.
    if (pub.intf_sync == OT_VO_OUT_USER) return {pub.sync_info.hact, pub.sync_info.vact};
    // Every other timing indexes kSyncSize, which has one entry per timing below OT_VO_OUT_USER;
    // for example, index 0 gives 720x576.
    return kSyncSize[pub.intf_sync];
}

bool pub_attr_ok(const ot_vo_pub_attr& p) {
    if (p.bg_color > kMaxBgColor || p.intf_type == 0 || (p.intf_type & ~kKnownIntfBits) != 0) return false;
    if (!core::below(p.intf_sync, OT_VO_OUT_BUTT)) return false;
    // A user timing with a zero active width or height could not give a screen size.
    if (p.intf_sync == OT_VO_OUT_USER && (p.sync_info.hact == 0 || p.sync_info.vact == 0)) return false;
    return true;
}

bool rect_in(const ot_rect& r, td_u32 w, td_u32 h) {
    // The sums are taken in 64 bits so a large x plus width cannot wrap. For example, with w 1920,
    // x 1000 and width 920 pass, while width 921 fails.
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && static_cast<td_u64>(r.x) + r.width <= w &&
           static_cast<td_u64>(r.y) + r.height <= h;
}

bool layer_attr_ok(const ot_vo_video_layer_attr& a, ot_size screen) {
    // The display rectangle must lie inside the device's current screen. The image size is 1..8192
    // per side, the frame rate 1..240 and the buffer length within the SDK bounds. Every enum must
    // be below its BUTT and every flag a valid boolean.
    return rect_in(a.display_rect, screen.width, screen.height) && a.img_size.width > 0 && a.img_size.height > 0 &&
           a.img_size.width <= kMaxImgSize && a.img_size.height <= kMaxImgSize && a.display_frame_rate > 0 &&
           a.display_frame_rate <= kMaxFrameRate && core::video_pixel_format(a.pixel_format) &&
           core::is_bool(a.double_frame_en) && core::is_bool(a.cluster_mode_en) &&
           core::below(a.dst_dynamic_range, OT_DYNAMIC_RANGE_BUTT) && a.display_buf_len >= OT_VO_MIN_BUF_LEN &&
           a.display_buf_len <= OT_VO_MAX_BUF_LEN && core::below(a.partition_mode, OT_VO_PARTITION_MODE_BUTT) &&
           core::below(a.compress_mode, OT_COMPRESS_MODE_BUTT);
}

bool valid_dev(ot_vo_dev dev) { return dev >= 0 && dev < OT_VO_MAX_DEV_NUM; }
bool valid_layer(ot_vo_layer layer) { return layer >= 0 && layer < OT_VO_MAX_LAYER_NUM; }

template <class F>
td_s32 with_dev(ot_vo_dev dev, F&& f) {
    // The id is checked before locking, so a bad id is reported even when the system is not ready.
    if (!valid_dev(dev)) return OT_ERR_VO_INVALID_DEV_ID;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!core::sys_ready()) return OT_ERR_VO_NOT_READY;
    // f runs with the module lock held.
    return f(s.devs[dev]);
}

// The layer and the device it shows on; an unbound picture-in-picture layer
// has none yet.
template <class F>
td_s32 with_layer(ot_vo_layer layer, F&& f) {
    // A bad layer id gets the device-id error code, as in with_dev.
    if (!valid_layer(layer)) return OT_ERR_VO_INVALID_DEV_ID;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!core::sys_ready()) return OT_ERR_VO_NOT_READY;
    layer_state& l = s.layers[layer];
    // Only the unbound picture-in-picture layer has no device here; every call through with_layer
    // answers "not configured" for it.
    if (!l.dev) return OT_ERR_VO_NOT_CONFIG;
    return f(l, s.devs[*l.dev]);
}

template <class F>
td_s32 with_chn(ot_vo_layer layer, ot_vo_chn chn, F&& f) {
    // The window id is range-checked before the layer lookup and the lock.
    if (chn < 0 || chn >= OT_VO_MAX_CHN_NUM) return OT_ERR_VO_INVALID_CHN_ID;
    // operator[] creates a default window on first use, even from a get call. Such a window stays
    // disabled and unshown, so it is not counted or drawn.
    return with_layer(layer, [&](layer_state& l, dev_state&) { return f(l, l.chns[chn]); });
}

// Reads a field of a device.
template <class T>
td_s32 get_dev_field(ot_vo_dev dev, T* out, T dev_state::*field) {
    // No configured check is made. An unset field reads back its initial value, for example frame
    // rate 0 or the default HDMI parameters.
    if (out == nullptr) return OT_ERR_VO_NULL_PTR;
    return with_dev(dev, [&](dev_state& d) {
        *out = d.*field;
        return TD_SUCCESS;
    });
}


// Bound input: the window keeps the newest frame while it and its layer are
// enabled.
td_s32 window_sink(const ot_mpp_chn& dest, const ot_video_frame_info& frame) {
    // dest.dev_id is used as the layer id, not a device id.
    if (dest.chn_id < 0 || dest.chn_id >= OT_VO_MAX_CHN_NUM) return OT_ERR_VO_INVALID_CHN_ID;
    return with_layer(dest.dev_id, [&](layer_state& l, dev_state&) {
        auto it = l.chns.find(dest.chn_id);
        // find is used rather than operator[] so incoming frames never create windows.
        if (!l.enabled || it == l.chns.end() || !it->second.enabled) return OT_ERR_VO_NOT_PERM;
        // Only semi-planar 4:2:0 frames in memory are accepted, since compose scales them as two
        // planes.
        if (!core::is_sp420(frame.video_frame.pixel_format) || !core::frame_in_memory(frame.video_frame)) {
            return OT_ERR_VO_ILLEGAL_PARAM;
        }
        // The frame must be held to be kept; if that fails, the frame is refused and the old one
        // stays shown.
        auto h = core::hold_frame(frame);
        if (!h) return OT_ERR_VO_ILLEGAL_PARAM;
        it->second.shown = std::move(*h);
        // Counts accepted frames only; refused ones leave the count unchanged.
        ++it->second.frames;
        return TD_SUCCESS;
    });
}

// An NV21 picture in host memory (stride = width rounded up to even).
struct picture {
    td_u32 width = 0;
    td_u32 height = 0;
    td_u32 stride = 0;
    std::vector<td_u8> data;

    // Every byte is first set to y, then the chroma rows are filled with V-U pairs. For example, w
    // 5 and h 3 give stride 6, 18 luma bytes and 2 chroma rows of 6, 30 bytes in all.
    picture(td_u32 w, td_u32 h, td_u8 y, td_u8 v, td_u8 u) : width(w), height(h), stride(core::align_up(w, 2)) {
        const std::size_t luma = static_cast<std::size_t>(stride) * height;
        data.assign(luma + static_cast<std::size_t>(stride) * ((height + 1) / 2), y);
        // The stride is even, so the chroma area holds whole pairs.
        for (std::size_t i = luma; i + 1 < data.size(); i += 2) {
            data[i] = v;
            data[i + 1] = u;
        }
    }
    // The chroma plane starts right after stride x height luma bytes.
    td_u8* vu() { return data.data() + static_cast<std::size_t>(stride) * height; }
    // These are views into data, good only while this picture lives.
    core::frame_planes planes() { return core::nv21_planes(data.data(), vu(), stride, width, height); }
};

// Copies `src` into `dst` with its top left corner at (x, y) (rounded down
// to even, as the chroma is shared by 2 x 2 pixels), clipped to `dst`.
void blit(picture& src, picture& dst, td_s32 x, td_s32 y) {
    // Clearing bit 0 rounds down even for negatives: x = -3 gives -4, then x0 = 0.
    const td_s64 x0 = std::max<td_s64>(x & ~1, 0);
    const td_s64 y0 = std::max<td_s64>(y & ~1, 0);
    // Continuing that example, skip_x = 4, so the first 4 source columns fall off the left edge.
    const td_s64 skip_x = x0 - (x & ~1);  // columns of src left of dst
    const td_s64 skip_y = y0 - (y & ~1);
    // The width is clipped on both sides. For example, a 100-wide source at x 1850 on a 1920-wide
    // screen copies 70 columns.
    const td_s64 w = std::min<td_s64>(static_cast<td_s64>(src.width) - skip_x, dst.width - x0);
    const td_s64 h = std::min<td_s64>(static_cast<td_s64>(src.height) - skip_y, dst.height - y0);
    // A source wholly outside dst copies nothing.
    if (w <= 0 || h <= 0) return;
    for (td_s64 r = 0; r < h; ++r) {
        std::memcpy(&dst.data[static_cast<std::size_t>((y0 + r) * dst.stride + x0)],
                    &src.data[static_cast<std::size_t>((skip_y + r) * src.stride + skip_x)], static_cast<std::size_t>(w));
    }
    // Chroma rows cover two luma rows; widths are counted in pixels.
    const td_s64 cw = (w + 1) / 2 * 2;
    // y0 and skip_y are even, so halving them gives exact chroma rows. An odd h still copies the
    // chroma row shared by its last line.
    for (td_s64 r = 0; r < (h + 1) / 2; ++r) {
        // For an odd w, cw is one byte over the luma width (71 gives 72), so the length is also
        // clipped to the destination row.
        std::memcpy(dst.vu() + static_cast<std::size_t>((y0 / 2 + r) * dst.stride + x0),
                    src.vu() + static_cast<std::size_t>((skip_y / 2 + r) * src.stride + skip_x),
                    static_cast<std::size_t>(std::min<td_s64>(cw, static_cast<td_s64>(dst.stride) - x0)));
    }
}

// `src` at width x height (a copy when the size is the same).
picture resized(picture& src, td_u32 width, td_u32 height, core::scaler& sc) {
    // A same-sized request returns a copy of src without running the scaler.
    if (width == src.width && height == src.height) return src;
    // The output starts black (Y 16, V and U 128) before the scaler writes into it.
    picture out(width, height, 16, 128, 128);
    sc.run(src.planes(), out.planes());
    return out;
}

// A shown frame as a picture of the window's size.
std::optional<picture> window_picture(const core::held_frame& f, td_u32 width, td_u32 height, core::scaler& sc) {
    // A frame whose planes cannot be found, or that fails to scale, gives nullopt, and its
    // window's area stays black.
    const auto src = core::planes_of(f.info.video_frame);
    if (!src) return std::nullopt;
    picture out(width, height, 16, 128, 128);
    if (!sc.run(*src, out.planes())) return std::nullopt;
    return out;
}

// The screen of an enabled device: the background colour, then each of its
// layers' pictures (their windows' frames on black) scaled into their
// display rectangles, the video layer first, the picture-in-picture layer on
// top. Under the module lock.
picture compose(dev_state& d, const std::vector<layer_state*>& layers) {
    // The screen size comes from the public attributes, checked when they were set.
    const ot_size screen = screen_size(d.pub);
    const td_u32 rgb = d.pub.bg_color;
    const int r = static_cast<int>((rgb >> 16) & 0xFF), g = static_cast<int>((rgb >> 8) & 0xFF),
              b = static_cast<int>(rgb & 0xFF);
    // BT.601, limited range.
    const auto y = static_cast<td_u8>(16 + ((66 * r + 129 * g + 25 * b + 128) >> 8));
    const auto u = static_cast<td_u8>(128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8));
    const auto v = static_cast<td_u8>(128 + ((112 * r - 94 * g - 18 * b + 128) >> 8));
    // The constructor takes V before U, as NV21 stores them.
    picture out(screen.width, screen.height, y, v, u);
    // One scaler serves every window and layer of this composition.
    core::scaler sc;
    // Layers are drawn in the order given, each later one over the earlier ones.
    for (layer_state* shown : layers) {
        // A bound but disabled layer adds nothing, leaving the background.
        if (!shown->enabled) continue;
        layer_state& lay = *shown;
        // The layer canvas is img_size pixels of black.
        picture layer(lay.attr.img_size.width, lay.attr.img_size.height, 16, 128, 128);
        // Windows are drawn in ascending id order, so a higher id covers a lower one where they
        // overlap.
        for (auto& [id, c] : lay.chns) {
            if (!c.enabled || !c.shown) continue;
            // Each frame is scaled to its window's rectangle, then placed at the rectangle's
            // corner rounded down to even.
            auto w = window_picture(*c.shown, c.attr.rect.width, c.attr.rect.height, sc);
            if (w) blit(*w, layer, c.attr.rect.x, c.attr.rect.y);
        }
        const ot_rect& dr = lay.attr.display_rect;
        // The whole layer canvas is then scaled to its display rectangle on the screen.
        picture scaled = resized(layer, dr.width, dr.height, sc);
        blit(scaled, out, dr.x, dr.y);
    }
    return out;
}

}  // namespace

extern "C" {

td_s32 ss_mpi_vo_set_pub_attr(ot_vo_dev dev, const ot_vo_pub_attr* pub_attr) {
    // A null attribute is logged with timing -1.
    return core::call("ss_mpi_vo_set_pub_attr", {dev, pub_attr ? pub_attr->intf_sync : -1}, [&]() -> td_s32 {
        if (pub_attr == nullptr) return OT_ERR_VO_NULL_PTR;
        return with_dev(dev, [&](dev_state& d) {
            // Public attributes are fixed while the device is enabled.
            if (d.enabled) return OT_ERR_VO_NOT_PERM;
            if (!pub_attr_ok(*pub_attr)) return OT_ERR_VO_ILLEGAL_PARAM;
            d.pub = *pub_attr;
            d.configured = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_get_pub_attr(ot_vo_dev dev, ot_vo_pub_attr* pub_attr) {
    return core::call("ss_mpi_vo_get_pub_attr", {dev}, [&]() -> td_s32 {
        if (pub_attr == nullptr) return OT_ERR_VO_NULL_PTR;
        return with_dev(dev, [&](dev_state& d) {
            // A device that never had public attributes set has nothing to report.
            if (!d.configured) return OT_ERR_VO_NOT_CONFIG;
            *pub_attr = d.pub;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_set_user_sync_info(ot_vo_dev dev, const ot_vo_user_sync_info* sync_info) {
    return core::call("ss_mpi_vo_set_user_sync_info", {dev}, [&]() -> td_s32 {
        if (sync_info == nullptr) return OT_ERR_VO_NULL_PTR;
        return with_dev(dev, [&](dev_state& d) {
            if (d.enabled) return OT_ERR_VO_NOT_PERM;
            // The clock, divider and clock-reverse flag are only checked and stored here.
            // ss_mpi_vo_enable looks only at whether they were set.
            if (sync_info->pix_clk_khz == 0 || sync_info->dev_div == 0 || !core::is_bool(sync_info->clk_reverse_en)) {
                return OT_ERR_VO_ILLEGAL_PARAM;
            }
            d.user_sync = *sync_info;
            d.user_sync_set = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_set_dev_frame_rate(ot_vo_dev dev, td_u32 frame_rate) {
    return core::call("ss_mpi_vo_set_dev_frame_rate", {dev, frame_rate}, [&]() -> td_s32 {
        return with_dev(dev, [&](dev_state& d) {
            if (d.enabled) return OT_ERR_VO_NOT_PERM;
            // Accepted range is 1..240 inclusive.
            if (frame_rate == 0 || frame_rate > kMaxFrameRate) return OT_ERR_VO_ILLEGAL_PARAM;
            d.frame_rate = frame_rate;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_get_dev_frame_rate(ot_vo_dev dev, td_u32* frame_rate) {
    // Reads 0 until a frame rate has been set, even on a configured device.
    return core::call("ss_mpi_vo_get_dev_frame_rate", {dev},
                      [&]() -> td_s32 { return get_dev_field(dev, frame_rate, &dev_state::frame_rate); });
}

td_s32 ss_mpi_vo_enable(ot_vo_dev dev) {
    return core::call("ss_mpi_vo_enable", {dev}, [&]() -> td_s32 {
        return with_dev(dev, [](dev_state& d) {
            if (!d.configured) return OT_ERR_VO_NOT_CONFIG;
            // The user timing has no built-in size or rate, so both must have been given first.
            if (d.pub.intf_sync == OT_VO_OUT_USER && (!d.user_sync_set || d.frame_rate == 0)) {
                return OT_ERR_VO_NOT_CONFIG;
            }
            // Enabling an already enabled device succeeds again and changes nothing.
            d.enabled = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_disable(ot_vo_dev dev) {
    return core::call("ss_mpi_vo_disable", {dev}, [&]() -> td_s32 {
        // Written out rather than with with_dev because it scans every layer under the same lock.
        if (!valid_dev(dev)) return OT_ERR_VO_INVALID_DEV_ID;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VO_NOT_READY;
        for (const auto& l : s.layers) {
            // An unbound layer's empty optional never equals dev, so it never blocks here.
            if (l.enabled && l.dev == dev) return OT_ERR_VO_NOT_PERM;
        }
        // A device that was never configured or enabled also disables successfully.
        s.devs[dev].enabled = false;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vo_bind_layer(ot_vo_layer layer, ot_vo_dev dev) {
    return core::call("ss_mpi_vo_bind_layer", {layer, dev}, [&]() -> td_s32 {
        if (!valid_layer(layer) || !valid_dev(dev)) return OT_ERR_VO_INVALID_DEV_ID;
        // Video layers stay on their own device; only picture-in-picture can be bound.
        if (layer != OT_VO_LAYER_PIP) return OT_ERR_VO_NOT_SUPPORT;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VO_NOT_READY;
        layer_state& l = s.layers[layer];
        if (l.enabled) return OT_ERR_VO_NOT_PERM;
        // A bound layer must be unbound before it can move to another device.
        if (l.dev) return OT_ERR_VO_NOT_PERM;  // bound already
        l.dev = dev;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vo_unbind_layer(ot_vo_layer layer, ot_vo_dev dev) {
    return core::call("ss_mpi_vo_unbind_layer", {layer, dev}, [&]() -> td_s32 {
        if (!valid_layer(layer) || !valid_dev(dev)) return OT_ERR_VO_INVALID_DEV_ID;
        if (layer != OT_VO_LAYER_PIP) return OT_ERR_VO_NOT_SUPPORT;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VO_NOT_READY;
        layer_state& l = s.layers[layer];
        // An unbound layer also fails this test. It is checked before the enabled test, so the
        // wrong device answers "not configured".
        if (l.dev != dev) return OT_ERR_VO_NOT_CONFIG;
        if (l.enabled) return OT_ERR_VO_NOT_PERM;
        // This also drops its windows and their held frames and leaves the layer unbound.
        l = layer_state{};  // its attributes belonged to that device's screen
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vo_set_video_layer_attr(ot_vo_layer layer, const ot_vo_video_layer_attr* layer_attr) {
    return core::call("ss_mpi_vo_set_video_layer_attr", {layer}, [&]() -> td_s32 {
        if (layer_attr == nullptr) return OT_ERR_VO_NULL_PTR;
        return with_layer(layer, [&](layer_state& l, dev_state& d) {
            // The device must be enabled so its screen size is known. The layer must be disabled.
            if (!d.enabled || l.enabled) return OT_ERR_VO_NOT_PERM;
            if (!layer_attr_ok(*layer_attr, screen_size(d.pub))) return OT_ERR_VO_ILLEGAL_PARAM;
            l.attr = *layer_attr;
            l.configured = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_get_video_layer_attr(ot_vo_layer layer, ot_vo_video_layer_attr* layer_attr) {
    return core::call("ss_mpi_vo_get_video_layer_attr", {layer}, [&]() -> td_s32 {
        if (layer_attr == nullptr) return OT_ERR_VO_NULL_PTR;
        return with_layer(layer, [&](layer_state& l, dev_state&) {
            if (!l.configured) return OT_ERR_VO_NOT_CONFIG;
            *layer_attr = l.attr;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_enable_video_layer(ot_vo_layer layer) {
    return core::call("ss_mpi_vo_enable_video_layer", {layer}, [&]() -> td_s32 {
        return with_layer(layer, [](layer_state& l, dev_state& d) {
            // A layer needs attributes and an enabled device; enabling it again succeeds.
            if (!l.configured) return OT_ERR_VO_NOT_CONFIG;
            if (!d.enabled) return OT_ERR_VO_NOT_PERM;
            l.enabled = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_disable_video_layer(ot_vo_layer layer) {
    return core::call("ss_mpi_vo_disable_video_layer", {layer}, [&]() -> td_s32 {
        return with_layer(layer, [](layer_state& l, dev_state&) {
            // Every window is disabled with its frame dropped. Enabling the layer again does not
            // re-enable them.
            for (auto& [id, c] : l.chns) {
                c.enabled = false;
                c.shown.reset();
            }
            // An unconfigured layer is disabled successfully too.
            l.enabled = false;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_set_chn_attr(ot_vo_layer layer, ot_vo_chn chn, const ot_vo_chn_attr* chn_attr) {
    return core::call("ss_mpi_vo_set_chn_attr", {layer, chn}, [&]() -> td_s32 {
        if (chn_attr == nullptr) return OT_ERR_VO_NULL_PTR;
        return with_chn(layer, chn, [&](layer_state& l, chn_state& c) {
            if (!l.configured) return OT_ERR_VO_NOT_CONFIG;
            // The window must lie inside the layer's image, not the screen. For example, on a
            // 1920x1080 image, x 960 with width 960 fits.
            if (!rect_in(chn_attr->rect, l.attr.img_size.width, l.attr.img_size.height) ||
                chn_attr->priority > kMaxPriority || !core::is_bool(chn_attr->deflicker_en)) {
                return OT_ERR_VO_ILLEGAL_PARAM;
            }
            // No enabled check is made, so an enabled window's rectangle can change; compose uses
            // it on the next snapshot.
            c.attr = *chn_attr;
            c.configured = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_get_chn_attr(ot_vo_layer layer, ot_vo_chn chn, ot_vo_chn_attr* chn_attr) {
    return core::call("ss_mpi_vo_get_chn_attr", {layer, chn}, [&]() -> td_s32 {
        if (chn_attr == nullptr) return OT_ERR_VO_NULL_PTR;
        return with_chn(layer, chn, [&](layer_state&, chn_state& c) {
            if (!c.configured) return OT_ERR_VO_NOT_CONFIG;
            *chn_attr = c.attr;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_enable_chn(ot_vo_layer layer, ot_vo_chn chn) {
    return core::call("ss_mpi_vo_enable_chn", {layer, chn}, [&]() -> td_s32 {
        return with_chn(layer, chn, [](layer_state& l, chn_state& c) {
            if (!c.configured) return OT_ERR_VO_NOT_CONFIG;
            if (!l.enabled) return OT_ERR_VO_NOT_PERM;
            // The count restarts only when a disabled window is enabled. Enabling it again keeps
            // counting.
            if (!c.enabled) c.frames = 0;
            c.enabled = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_disable_chn(ot_vo_layer layer, ot_vo_chn chn) {
    return core::call("ss_mpi_vo_disable_chn", {layer, chn}, [&]() -> td_s32 {
        return with_chn(layer, chn, [](layer_state&, chn_state& c) {
            if (!c.configured) return OT_ERR_VO_NOT_CONFIG;
            c.enabled = false;
            // The frame count stays until the next enable, so tests can still read it.
            c.shown.reset();
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_set_hdmi_param(ot_vo_dev dev, const ot_vo_hdmi_param* hdmi_param) {
    return core::call("ss_mpi_vo_set_hdmi_param", {dev}, [&]() -> td_s32 {
        if (hdmi_param == nullptr) return OT_ERR_VO_NULL_PTR;
        return with_dev(dev, [&](dev_state& d) {
            const ot_vo_csc& c = hdmi_param->csc;
            // The matrix must be below its BUTT, each level 0..100 and the extended flag a valid
            // boolean.
            if (!core::below(c.csc_matrix, OT_VO_CSC_MATRIX_BUTT) || c.luma > kMaxCscLevel ||
                c.contrast > kMaxCscLevel || c.hue > kMaxCscLevel || c.saturation > kMaxCscLevel ||
                !core::is_bool(c.ex_csc_en)) {
                return OT_ERR_VO_ILLEGAL_PARAM;
            }
            // Accepted whether or not the device is enabled or configured.
            d.hdmi = *hdmi_param;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vo_get_hdmi_param(ot_vo_dev dev, ot_vo_hdmi_param* hdmi_param) {
    // Returns the defaults until parameters are set.
    return core::call("ss_mpi_vo_get_hdmi_param", {dev},
                      [&]() -> td_s32 { return get_dev_field(dev, hdmi_param, &dev_state::hdmi); });
}

}  // extern "C"

namespace ss_mpi_test {

bool vo_snapshot(td_s32 dev, vo_screen* out) {
    // Fails on a null output, a bad id or a disabled device; nothing is written then.
    if (out == nullptr || !valid_dev(dev)) return false;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.devs[dev].enabled) return false;
    std::vector<layer_state*> layers;
    for (auto& l : s.layers) {
        // Layers bound to this device are collected in layer index order, which compose keeps as
        // drawing order.
        if (l.dev == dev) layers.push_back(&l);
    }
    picture p = compose(s.devs[dev], layers);
    out->width = p.width;
    out->height = p.height;
    out->nv21.clear();
    // Rows of exactly `width` bytes.
    for (td_u32 r = 0; r < p.height; ++r) {
        const td_u8* row = p.data.data() + static_cast<std::size_t>(r) * p.stride;
        out->nv21.insert(out->nv21.end(), row, row + p.width);
    }
    // Chroma rows are also cut to width bytes. For example, 1920x1080 gives 2073600 + 1036800 =
    // 3110400 bytes.
    for (td_u32 r = 0; r < (p.height + 1) / 2; ++r) {
        const td_u8* row = p.vu() + static_cast<std::size_t>(r) * p.stride;
        out->nv21.insert(out->nv21.end(), row, row + p.width);
    }
    return true;
}

td_u64 vo_frame_count(td_s32 layer, td_s32 chn) {
    // A bad layer or an unknown window gives 0. The window id is not range-checked, but find
    // creates nothing.
    if (!valid_layer(layer)) return 0;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.layers[layer].chns.find(chn);
    return it == s.layers[layer].chns.end() ? 0 : it->second.frames;
}

}  // namespace ss_mpi_test
