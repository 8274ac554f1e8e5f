// HDMI: init, open, attributes, start and their reverse. The state and the
// attributes are kept; the HDMI layer is independent of the media system's
// start and exit.
#include <mutex>

#include "checks.h"
#include "mpi_core.h"
#include "ss_mpi_hdmi.h"

namespace core = ss_mpi_core;

namespace {

// One mutex guards all four fields. The entry points keep the flags nested: open needs inited,
// start needs opened, close clears opened and started, and deinit and reset clear all three.
struct hdmi_state {
    std::mutex mu;
    bool inited = false;
    bool opened = false;
    bool started = false;
    ot_hdmi_attr attr{};
};

// Both first use and a module reset start from these attributes; set_attr replaces them wholesale.
ot_hdmi_attr default_attr() {
    ot_hdmi_attr a{};
    a.hdmi_en = TD_TRUE;
    a.video_format = OT_HDMI_VIDEO_FORMAT_1080P_60;
    a.deep_color_mode = OT_HDMI_DEEP_COLOR_24BIT;
    a.sample_rate = 48000;
    a.bit_depth = 16;
    return a;
}

// Declared ahead because reset_all and count_objects use it, while st itself registers those two
// functions.
hdmi_state& st();

void reset_all() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    s.inited = s.opened = s.started = false;
    s.attr = default_attr();
}

std::size_t count_objects() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    // Reports 0 to 3 live objects, one for each stage that is set.
    return (s.inited ? 1U : 0U) + (s.opened ? 1U : 0U) + (s.started ? 1U : 0U);
}

hdmi_state& st() {
    static hdmi_state s;
    // The lambda runs once, on the first HDMI call of any kind. It fills the defaults and
    // registers the module's reset and count hooks before the state is returned.
    static const bool hooked = [] {
        s.attr = default_attr();
        core::register_module(OT_ID_HDMI, {reset_all, count_objects, false});
        return true;
    }();
    (void)hooked;
    return s;
}

bool attr_ok(const ot_hdmi_attr& a) {
    // Codes 38 and 39 name no format.
    bool format_ok =
        core::below(a.video_format, OT_HDMI_VIDEO_FORMAT_BUTT) && a.video_format != 38 && a.video_format != 39;
    // Each flag field must be a valid boolean and the deep colour mode must be in range; sample
    // rate and bit depth are stored unchecked.
    return format_ok && core::is_bool(a.hdmi_en) && core::below(a.deep_color_mode, OT_HDMI_DEEP_COLOR_BUTT) &&
           core::is_bool(a.audio_en) && core::is_bool(a.auth_mode_en) && core::is_bool(a.deep_color_adapt_en);
}

// Runs f on the open device.
template <class F>
td_s32 with_open(ot_hdmi_id hdmi, F&& f) {
    // Errors come in a fixed order: a wrong device, then not initialised, then not opened. f runs
    // while the lock is still held.
    if (hdmi != OT_HDMI_ID_0) return OT_ERR_HDMI_INVALID_DEV_ID;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.inited) return OT_ERR_HDMI_NOT_READY;
    if (!s.opened) return OT_ERR_HDMI_NOT_PERM;
    return f(s);
}

}  // namespace

extern "C" {

td_s32 ss_mpi_hdmi_init(td_void) {
    return core::call("ss_mpi_hdmi_init", {}, []() -> td_s32 {
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        // Repeated init succeeds and leaves the opened and started flags untouched.
        s.inited = true;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_hdmi_deinit(td_void) {
    return core::call("ss_mpi_hdmi_deinit", {}, []() -> td_s32 {
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        // Deinit without init fails; otherwise it drops every stage but keeps the stored
        // attributes.
        if (!s.inited) return OT_ERR_HDMI_NOT_READY;
        s.inited = s.opened = s.started = false;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_hdmi_open(ot_hdmi_id hdmi) {
    return core::call("ss_mpi_hdmi_open", {hdmi}, [&]() -> td_s32 {
        if (hdmi != OT_HDMI_ID_0) return OT_ERR_HDMI_INVALID_DEV_ID;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.inited) return OT_ERR_HDMI_NOT_READY;
        s.opened = true;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_hdmi_close(ot_hdmi_id hdmi) {
    return core::call("ss_mpi_hdmi_close", {hdmi}, [&]() -> td_s32 {
        if (hdmi != OT_HDMI_ID_0) return OT_ERR_HDMI_INVALID_DEV_ID;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.inited) return OT_ERR_HDMI_NOT_READY;
        // Close succeeds even when the device was never opened, as long as init has run.
        s.opened = s.started = false;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_hdmi_get_attr(ot_hdmi_id hdmi, ot_hdmi_attr* attr) {
    return core::call("ss_mpi_hdmi_get_attr", {hdmi}, [&]() -> td_s32 {
        if (attr == nullptr) return OT_ERR_HDMI_NULL_PTR;
        return with_open(hdmi, [&](hdmi_state& s) {
            *attr = s.attr;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_hdmi_set_attr(ot_hdmi_id hdmi, const ot_hdmi_attr* attr) {
    // The attribute's video format, or -1 when attr is null, is passed to the call wrapper.
    return core::call("ss_mpi_hdmi_set_attr", {hdmi, attr ? attr->video_format : -1}, [&]() -> td_s32 {
        if (attr == nullptr) return OT_ERR_HDMI_NULL_PTR;
        return with_open(hdmi, [&](hdmi_state& s) {
            // Validation runs inside with_open, so a closed device reports its state error before
            // a bad attribute is noticed; a rejected attribute leaves the stored one unchanged.
            if (!attr_ok(*attr)) return OT_ERR_HDMI_ILLEGAL_PARAM;
            s.attr = *attr;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_hdmi_start(ot_hdmi_id hdmi) {
    return core::call("ss_mpi_hdmi_start", {hdmi}, [&]() -> td_s32 {
        // Start and stop only flip the flag; repeating either one succeeds.
        return with_open(hdmi, [](hdmi_state& s) {
            s.started = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_hdmi_stop(ot_hdmi_id hdmi) {
    return core::call("ss_mpi_hdmi_stop", {hdmi}, [&]() -> td_s32 {
        return with_open(hdmi, [](hdmi_state& s) {
            s.started = false;
            return TD_SUCCESS;
        });
    });
}

}  // extern "C"
