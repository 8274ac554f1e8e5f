// VPSS: groups and channels with their attributes, low delay, crops and
// rotation. A started group has a worker that scales every input picture
// (bound input or ss_mpi_vpss_send_frame) to each enabled channel's size,
// hands the result to the channel's bound destinations and keeps it for
// ss_mpi_vpss_get_chn_frame when the channel has a depth.
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "checks.h"
#include "frames.h"
#include "mpi_core.h"
#include "ss_mpi_vpss.h"

namespace core = ss_mpi_core;

namespace {

// Input pictures a group holds before its worker takes them.
constexpr std::size_t kInputDepth = 8;

// Keeps every VPSS group in a map keyed by id, all behind one module mutex; each group owns a
// fixed array of channel states, a bounded input queue and at most one worker thread. Setter and
// getter calls validate and copy their values under that mutex. A channel must be configured
// before it can be enabled or given low delay settings. Starting a group spawns run_worker, which
// pops pictures queued by ss_mpi_vpss_send_frame or group_sink and processes them with the mutex
// released. Stopping bumps worker_gen so the worker exits; destroy and module reset set gone so
// blocked callers wake and give up.
struct chn_state {
    // Set by the first successful attribute set and never cleared; ss_mpi_vpss_enable_chn and the
    // low delay setter refuse a channel without it.
    bool configured = false;
    // Only enabled channels get output jobs, and keep_for_user and ss_mpi_vpss_get_chn_frame test
    // it again after waits and unlocked work.
    bool enabled = false;
    ot_vpss_chn_attr attr{};          // physical channels
    ot_vpss_ext_chn_attr ext_attr{};  // extended channels
    ot_low_delay_info low_delay{};
    ot_crop_info crop{};
    ot_rotation rotation = OT_ROTATION_0;
    // Bounded by user_depth; when full, the oldest frame is dropped to make room, so it never
    // holds more than the depth.
    std::deque<core::held_frame> queue;   // kept for ss_mpi_vpss_get_chn_frame
    // Holds the reference of each frame given to the user until ss_mpi_vpss_release_chn_frame
    // removes it; disabling the channel does not clear it.
    std::vector<core::held_frame> given;  // taken by the user, not yet released
    // Waited on by ss_mpi_vpss_get_chn_frame; notified on a new frame, on disable and by
    // mark_gone.
    std::condition_variable ready;        // queued a frame, or the channel went
};

struct grp_state {
    ot_vpss_grp id = 0;
    ot_vpss_grp_attr attr{};
    bool started = false;
    // Checked by waiters before started, because reset_all marks a group gone without clearing
    // started.
    bool gone = false;  // destroyed; waiters give up
    ot_crop_info crop{};
    std::array<chn_state, OT_VPSS_MAX_CHN_NUM> chns{};
    std::deque<core::held_frame> input;
    std::condition_variable input_cv;  // input arrived, or the worker must end
    std::condition_variable room_cv;   // room in the input
    // Incremented by both start and stop; the worker keeps the value it was started with and exits
    // once the group's value differs, so a stop followed by a start cannot revive an old worker.
    td_u64 worker_gen = 0;             // the worker runs while its number is this one
    // Moved out by stop_worker so the join can happen after the mutex is released.
    std::thread worker;
};

using grp_ptr = std::shared_ptr<grp_state>;

struct vpss_state {
    std::mutex mu;
    std::map<ot_vpss_grp, grp_ptr> groups;
};

vpss_state& st();

// Ends the group's worker (the caller joins the returned thread without the
// module lock) and drops the pictures waiting for it. Under the module lock.
std::thread stop_worker(grp_state& g) {
    // The worker's wait predicate compares against this number, so bumping it is what makes the
    // worker return.
    ++g.worker_gen;
    g.input.clear();
    g.input_cv.notify_all();
    g.room_cv.notify_all();
    // The worker needs the mutex to see the new number, so joining here under the lock would
    // deadlock; the caller joins instead.
    return std::move(g.worker);
}

// Wakes everybody waiting on the group; it is going. Under the module lock.
void mark_gone(grp_state& g) {
    g.gone = true;
    g.room_cv.notify_all();
    for (auto& c : g.chns) c.ready.notify_all();
}

// Stops and forgets every group: workers are collected and marked gone under the lock, then joined
// outside it.
void reset_all() {
    auto& s = st();
    std::vector<std::thread> workers;
    std::vector<grp_ptr> groups;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (auto& [id, g] : s.groups) {
            workers.push_back(stop_worker(*g));
            mark_gone(*g);
            // Keeps each group referenced until after the joins, even though the map is cleared.
            groups.push_back(g);
        }
        s.groups.clear();
    }
    for (auto& t : workers) {
        if (t.joinable()) t.join();
    }
}

// Counts live objects as the number of groups plus every enabled channel; for example, two groups
// with three enabled channels in total give 5.
std::size_t count_objects() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    std::size_t n = s.groups.size();
    for (const auto& [id, g] : s.groups) {
        for (const auto& c : g->chns) n += c.enabled ? 1 : 0;
    }
    return n;
}

td_s32 group_sink(const ot_mpp_chn& dest, const ot_video_frame_info& frame);

// The first call registers the module's reset and count hooks and the bound-input sink exactly
// once, through the static initializer of hooked.
vpss_state& st() {
    static vpss_state s;
    static const bool hooked = [] {
        core::register_module(OT_ID_VPSS, {reset_all, count_objects, true});
        core::set_frame_sink(OT_ID_VPSS, group_sink);
        return true;
    }();
    (void)hooked;
    return s;
}

// Physical channels come first in the id range and extended channels follow, up to
// OT_VPSS_MAX_CHN_NUM.
bool phys_chn(ot_vpss_chn chn) { return chn >= 0 && chn < OT_VPSS_MAX_PHYS_CHN_NUM; }
bool ext_chn(ot_vpss_chn chn) { return chn >= OT_VPSS_MAX_PHYS_CHN_NUM && chn < OT_VPSS_MAX_CHN_NUM; }
bool any_chn(ot_vpss_chn chn) { return chn >= 0 && chn < OT_VPSS_MAX_CHN_NUM; }

bool valid_grp_attr(const ot_vpss_grp_attr& a) {
    return core::is_bool(a.nr_en) && core::size_in(a.max_width, a.max_height, OT_VPSS_MIN_SIZE, OT_VPSS_MAX_SIZE) &&
           core::video_pixel_format(a.pixel_format) && a.nr_level <= OT_VPSS_MAX_NR_LEVEL &&
           core::below(a.dynamic_range, OT_DYNAMIC_RANGE_BUTT) && core::valid_frame_rate(a.frame_rate);
}

// Output sizes must lie in the VPSS size range and be even in both directions; for example, 1920 x
// 1080 passes and 1921 x 1080 fails.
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

// An extended channel is tied to a physical channel by bind_chn; ss_mpi_vpss_enable_chn requires
// that physical channel to be configured.
bool valid_ext_attr(const ot_vpss_ext_chn_attr& a) {
    return phys_chn(a.bind_chn) && valid_out(a.width, a.height, a.depth, a.video_format, a.pixel_format,
                                             a.dynamic_range, a.compress_mode, a.frame_rate);
}

// A crop rectangle inside a picture of w x h (absolute) or inside 1000 x 1000
// (ratio, thousandths).
bool valid_crop(const ot_crop_info& c, td_u32 w, td_u32 h) {
    if (!core::is_bool(c.enable) || !core::below(c.crop_coord, OT_COORD_BUTT)) return false;
    if (c.enable == TD_FALSE) return true;
    // With ratio coordinates, x = 500 and width = 600 give 1100 > 1000 and are rejected; absolute
    // coordinates are checked against the picture size passed in. The sums are done in 64 bits.
    td_u64 max_w = c.crop_coord == OT_COORD_RATIO ? 1000 : w;
    td_u64 max_h = c.crop_coord == OT_COORD_RATIO ? 1000 : h;
    const ot_rect& r = c.crop_rect;
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && static_cast<td_u64>(r.x) + r.width <= max_w &&
           static_cast<td_u64>(r.y) + r.height <= max_h;
}

// Used as the upper bound of the low delay line count.
td_u32 chn_height(const chn_state& c, ot_vpss_chn chn) { return phys_chn(chn) ? c.attr.height : c.ext_attr.height; }

// Runs f on an existing group under the module lock.
template <class F>
td_s32 with_grp(ot_vpss_grp grp, F&& f) {
    // The id is range-checked before locking; readiness and existence are checked under the lock,
    // so f always runs with the mutex held.
    if (grp < 0 || grp >= OT_VPSS_MAX_GRP_NUM) return OT_ERR_VPSS_INVALID_DEV_ID;
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!core::sys_ready()) return OT_ERR_VPSS_NOT_READY;
    auto it = s.groups.find(grp);
    if (it == s.groups.end()) return OT_ERR_VPSS_UNEXIST;
    return f(*it->second);
}

// Runs f on a channel (ids allowed by `ok`) of an existing group.
template <class F>
td_s32 with_chn(ot_vpss_grp grp, ot_vpss_chn chn, bool (*ok)(ot_vpss_chn), F&& f) {
    // The channel id is checked before the group id, so a bad channel reports INVALID_CHN_ID even
    // for a missing group.
    if (!ok(chn)) return OT_ERR_VPSS_INVALID_CHN_ID;
    return with_grp(grp, [&](grp_state& g) { return f(g, g.chns[chn]); });
}

// Sets a channel's output attributes (physical or extended); the channel is
// configured from then on.
template <class Attr>
td_s32 set_out_attr(ot_vpss_grp grp, ot_vpss_chn chn, const Attr* in, bool (*ids)(ot_vpss_chn),
                    bool (*valid)(const Attr&), Attr chn_state::*slot) {
    // The null check comes before the group lookup; validation runs under the lock and leaves the
    // stored attribute unchanged on failure.
    if (in == nullptr) return OT_ERR_VPSS_NULL_PTR;
    return with_chn(grp, chn, ids, [&](grp_state&, chn_state& c) {
        if (!valid(*in)) return OT_ERR_VPSS_ILLEGAL_PARAM;
        c.*slot = *in;
        c.configured = true;
        return TD_SUCCESS;
    });
}

// Fails with NOT_CONFIG until some attribute has been set on the channel, even for the other
// channel kind's slot.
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
    // Unlike get_out_attr, this does not require the channel to be configured, so default values
    // can be read back.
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
        // Both group and channel crops are checked against the group's maximum width and height,
        // not the channel's output size.
        if (!valid_crop(*crop_info, g.attr.max_width, g.attr.max_height)) return OT_ERR_VPSS_ILLEGAL_PARAM;
        slot = *crop_info;
        return TD_SUCCESS;
    };
    // Channel crops are limited to physical channel ids by phys_chn.
    if (chn < 0) return with_grp(grp, [&](grp_state& g) { return apply(g, g.crop); });
    return with_chn(grp, chn, phys_chn, [&](grp_state& g, chn_state& c) { return apply(g, c.crop); });
}


// One output a channel wants of the picture at hand.
struct out_job {
    ot_vpss_chn chn;
    td_u32 width;
    td_u32 height;
    ot_pixel_format format;
};

// The outputs of the enabled channels (semi-planar 4:2:0 only), by their
// attributes as they are now. Under the module lock.
std::vector<out_job> output_jobs(const grp_state& g) {
    // Channels whose pixel format is not semi-planar 4:2:0 are skipped silently; they get no
    // output and no error.
    std::vector<out_job> jobs;
    for (ot_vpss_chn i = 0; i < OT_VPSS_MAX_CHN_NUM; ++i) {
        const chn_state& c = g.chns[i];
        if (!c.enabled) continue;
        out_job j = phys_chn(i) ? out_job{i, c.attr.width, c.attr.height, c.attr.pixel_format}
                                : out_job{i, c.ext_attr.width, c.ext_attr.height, c.ext_attr.pixel_format};
        if (core::is_sp420(j.format)) jobs.push_back(j);
    }
    return jobs;
}

// Frames a channel keeps for ss_mpi_vpss_get_chn_frame: its depth, in user
// mode for a physical channel.
td_u32 user_depth(const chn_state& c, ot_vpss_chn chn) {
    // A physical channel in any mode other than user keeps nothing, so ss_mpi_vpss_get_chn_frame
    // refuses it with NOT_PERM.
    if (phys_chn(chn)) return c.attr.chn_mode == OT_VPSS_CHN_MODE_USER ? c.attr.depth : 0;
    return c.ext_attr.depth;
}

// Keeps an output frame for the user; a full queue drops its oldest. Under
// the module lock.
void keep_for_user(chn_state& c, ot_vpss_chn chn, core::held_frame&& f) {
    const td_u32 depth = user_depth(c, chn);
    // A channel disabled while the worker was scaling without the lock gets nothing queued here.
    if (!c.enabled || depth == 0) return;
    while (c.queue.size() >= depth) c.queue.pop_front();
    c.queue.push_back(std::move(f));
    c.ready.notify_all();
}

// The group's worker: every input picture, scaled into a new common block
// for each enabled channel, goes to the channel's bound destinations and its
// user queue. No lock is held while scaling or delivering.
void run_worker(grp_ptr g, td_u64 gen) {
    auto& s = st();
    // One scaler per channel, kept for the life of this worker.
    std::array<core::scaler, OT_VPSS_MAX_CHN_NUM> scalers;
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        // Sleeps until there is input or this worker's number is stale; a stale number wins even
        // when input is still queued.
        g->input_cv.wait(lock, [&] { return g->worker_gen != gen || !g->input.empty(); });
        if (g->worker_gen != gen) return;
        core::held_frame in = std::move(g->input.front());
        g->input.pop_front();
        // Frees one slot, so a sender blocked in ss_mpi_vpss_send_frame can proceed.
        g->room_cv.notify_all();
        // The job list is a snapshot taken under the lock; attribute or enable changes after the
        // unlock apply from the next picture on.
        const std::vector<out_job> jobs = output_jobs(*g);
        lock.unlock();
        const ot_video_frame& iv = in.info.video_frame;
        // If the input planes cannot be resolved, every job skips this picture.
        const auto src = core::planes_of(iv);
        for (const out_job& j : jobs) {
            // No free block: this channel skips the picture.
            auto out = src ? core::new_sp420_frame(j.width, j.height, j.format, OT_ID_VPSS) : std::nullopt;
            if (!out) continue;
            const auto dst = core::planes_of(out->info.video_frame);
            // A failed plane lookup or scale also skips only this channel.
            if (!dst || !scalers[j.chn].run(*src, *dst)) continue;
            out->info.video_frame.pts = iv.pts;
            out->info.video_frame.time_ref = iv.time_ref;
            // Delivered to bound destinations before it is offered to the user queue, so delivery
            // happens even if the channel is disabled meanwhile.
            core::deliver_frame({OT_ID_VPSS, g->id, j.chn}, out->info);
            lock.lock();
            keep_for_user(g->chns[j.chn], j.chn, std::move(*out));
            lock.unlock();
        }
        // Drops the group's own reference to the input picture before relocking for the next wait.
        in.ref.reset();
        lock.lock();
    }
}

// Whether a picture may enter a running group. Under the module lock.
td_s32 check_input(const grp_state& g, const ot_video_frame& v) {
    if (!g.started) return OT_ERR_VPSS_NOT_PERM;
    // Input may not exceed the group's maximum size and must be semi-planar 4:2:0.
    if (v.width > g.attr.max_width || v.height > g.attr.max_height || !core::is_sp420(v.pixel_format)) {
        return OT_ERR_VPSS_ILLEGAL_PARAM;
    }
    if (!core::frame_in_memory(v)) return OT_ERR_VPSS_BAD_ADDR;
    return TD_SUCCESS;
}

// Queues a checked picture for the worker with a reference of the group's
// own. Under the module lock.
td_s32 admit(grp_state& g, const ot_video_frame_info& f) {
    // Takes a reference to the picture's VB block so it outlives the sender's call.
    auto h = core::hold_frame(f);
    if (!h) return OT_ERR_VPSS_ILLEGAL_PARAM;  // not in a VB block: nothing keeps it alive
    g.input.push_back(std::move(*h));
    g.input_cv.notify_one();
    return TD_SUCCESS;
}

// Bound input (from VDEC, or another group): taken when there is room.
td_s32 group_sink(const ot_mpp_chn& dest, const ot_video_frame_info& frame) {
    // Bound input never waits: a full queue returns BUF_FULL, so the upstream module keeps the
    // picture.
    return with_grp(dest.dev_id, [&](grp_state& g) {
        if (td_s32 r = check_input(g, frame.video_frame); r != TD_SUCCESS) return r;
        if (g.input.size() >= kInputDepth) return OT_ERR_VPSS_BUF_FULL;
        return admit(g, frame);
    });
}

// Waits on `cv` with the module lock for at most milli_sec (-1: no limit)
// until `done`; whether it is.
template <class Pred>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, td_s32 milli_sec, Pred done) {
    // A negative timeout waits without limit; callers ignore the result and re-check the state
    // themselves.
    if (milli_sec < 0) {
        cv.wait(lock, done);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(milli_sec), done);
}

// The group of a call that waits: checked id, system running, group there.
td_s32 find_grp(ot_vpss_grp grp, std::unique_lock<std::mutex>& lock, grp_ptr* out) {
    (void)lock;
    if (grp < 0 || grp >= OT_VPSS_MAX_GRP_NUM) return OT_ERR_VPSS_INVALID_DEV_ID;
    if (!core::sys_ready()) return OT_ERR_VPSS_NOT_READY;
    auto& s = st();
    auto it = s.groups.find(grp);
    if (it == s.groups.end()) return OT_ERR_VPSS_UNEXIST;
    *out = it->second;
    return TD_SUCCESS;
}

}  // namespace

extern "C" {

td_s32 ss_mpi_vpss_create_grp(ot_vpss_grp grp, const ot_vpss_grp_attr* grp_attr) {
    return core::call("ss_mpi_vpss_create_grp", {grp}, [&]() -> td_s32 {
        // Validation order is id, then null pointer, then system readiness, then duplicates, then
        // attributes.
        if (grp < 0 || grp >= OT_VPSS_MAX_GRP_NUM) return OT_ERR_VPSS_INVALID_DEV_ID;
        if (grp_attr == nullptr) return OT_ERR_VPSS_NULL_PTR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!core::sys_ready()) return OT_ERR_VPSS_NOT_READY;
        if (s.groups.count(grp) != 0) return OT_ERR_VPSS_EXIST;
        if (!valid_grp_attr(*grp_attr)) return OT_ERR_VPSS_ILLEGAL_PARAM;
        // A new group is created stopped, with every channel unconfigured and disabled.
        auto g = std::make_shared<grp_state>();
        g->id = grp;
        g->attr = *grp_attr;
        s.groups.emplace(grp, std::move(g));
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
        // A started group has a worker, so it must be stopped first; a stopped group has none to
        // join.
        if (it->second->started) return OT_ERR_VPSS_NOT_PERM;
        // Wakes senders and channel readers that still hold the group pointer; they see gone and
        // return UNEXIST.
        mark_gone(*it->second);
        s.groups.erase(it);
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vpss_start_grp(ot_vpss_grp grp) {
    return core::call("ss_mpi_vpss_start_grp", {grp}, [&]() -> td_s32 {
        std::unique_lock<std::mutex> lock(st().mu);
        grp_ptr g;
        // A unique_lock is needed here because find_grp takes one, even though this call never
        // waits.
        if (td_s32 r = find_grp(grp, lock, &g); r != TD_SUCCESS) return r;
        // Starting an already started group succeeds without creating a second worker.
        if (g->started) return TD_SUCCESS;
        try {
            // The gen is bumped before the thread is created; if creation throws, started stays
            // false and the group remains stopped.
            g->worker = std::thread(run_worker, g, ++g->worker_gen);
        } catch (const std::system_error&) {
            return OT_ERR_VPSS_NO_MEM;
        }
        g->started = true;
        return TD_SUCCESS;
    });
}

// Stopping a group that is not started still succeeds and clears any queued input.
td_s32 ss_mpi_vpss_stop_grp(ot_vpss_grp grp) {
    return core::call("ss_mpi_vpss_stop_grp", {grp}, [&]() -> td_s32 {
        std::thread worker;
        td_s32 r = with_grp(grp, [&](grp_state& g) {
            g.started = false;
            worker = stop_worker(g);
            return TD_SUCCESS;
        });
        // The join happens outside the mutex because the worker must reacquire it to exit.
        if (worker.joinable()) worker.join();
        return r;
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
            // Allowed while the group runs; later input is checked against the new maximum size.
            if (!valid_grp_attr(*grp_attr)) return OT_ERR_VPSS_ILLEGAL_PARAM;
            g.attr = *grp_attr;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_set_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_chn_attr* chn_attr) {
    return core::call("ss_mpi_vpss_set_chn_attr", {grp, chn}, [&]() -> td_s32 {
        // Only physical channel ids are accepted; the attribute is validated by valid_chn_attr.
        return set_out_attr(grp, chn, chn_attr, phys_chn, valid_chn_attr, &chn_state::attr);
    });
}

td_s32 ss_mpi_vpss_get_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, ot_vpss_chn_attr* chn_attr) {
    return core::call("ss_mpi_vpss_get_chn_attr", {grp, chn},
                      [&]() -> td_s32 { return get_out_attr(grp, chn, chn_attr, phys_chn, &chn_state::attr); });
}

td_s32 ss_mpi_vpss_set_ext_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_ext_chn_attr* ext_chn_attr) {
    return core::call("ss_mpi_vpss_set_ext_chn_attr", {grp, chn}, [&]() -> td_s32 {
        // Only extended channel ids are accepted; bind_chn must name a physical channel.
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
            // For an extended channel, the bound physical channel must be configured, but it need
            // not be enabled.
            if (ext_chn(chn) && !g.chns[c.ext_attr.bind_chn].configured) return OT_ERR_VPSS_NOT_CONFIG;
            c.enabled = true;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_vpss_disable_chn(ot_vpss_grp grp, ot_vpss_chn chn) {
    return core::call("ss_mpi_vpss_disable_chn", {grp, chn}, [&]() -> td_s32 {
        return with_chn(grp, chn, any_chn, [&](grp_state&, chn_state& c) {
            // Queued frames are dropped and waiting readers are woken to return NOT_PERM; frames
            // already given out stay referenced until released.
            c.enabled = false;
            c.queue.clear();
            c.ready.notify_all();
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
            // With a channel height of 1080, a line_cnt of 0 or 1081 is rejected when low delay is
            // enabled, while any count passes when it is disabled.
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
    // -1 selects the group crop in set_crop.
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
            // The channel id is checked first, so an invalid rotation on a bad channel reports the
            // channel error.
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
        std::unique_lock<std::mutex> lock(st().mu);
        grp_ptr g;
        if (td_s32 r = find_grp(grp, lock, &g); r != TD_SUCCESS) return r;
        // The picture is checked before waiting, so a bad frame fails at once without blocking.
        if (td_s32 r = check_input(*g, frame_info->video_frame); r != TD_SUCCESS) return r;
        // The caller keeps its frame alive for the call, so it may wait.
        wait_for(g->room_cv, lock, milli_sec,
                 [&] { return g->gone || !g->started || g->input.size() < kInputDepth; });
        // Gone is checked before started because reset_all marks a group gone without clearing
        // started; the size re-check then catches a timeout.
        if (g->gone) return OT_ERR_VPSS_UNEXIST;
        if (!g->started) return OT_ERR_VPSS_NOT_PERM;
        if (g->input.size() >= kInputDepth) return OT_ERR_VPSS_BUF_FULL;
        return admit(*g, *frame_info);
    });
}

td_s32 ss_mpi_vpss_get_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, ot_video_frame_info* frame_info, td_s32 milli_sec) {
    return core::call("ss_mpi_vpss_get_chn_frame", {grp, chn, milli_sec}, [&]() -> td_s32 {
        if (frame_info == nullptr) return OT_ERR_VPSS_NULL_PTR;
        if (!core::valid_timeout(milli_sec)) return OT_ERR_VPSS_ILLEGAL_PARAM;
        if (!any_chn(chn)) return OT_ERR_VPSS_INVALID_CHN_ID;
        std::unique_lock<std::mutex> lock(st().mu);
        grp_ptr g;
        if (td_s32 r = find_grp(grp, lock, &g); r != TD_SUCCESS) return r;
        chn_state& c = g->chns[chn];
        // Refused at once when the channel keeps nothing, instead of waiting out the whole
        // timeout.
        if (!c.enabled || user_depth(c, chn) == 0) return OT_ERR_VPSS_NOT_PERM;
        wait_for(c.ready, lock, milli_sec, [&] { return g->gone || !c.enabled || !c.queue.empty(); });
        if (g->gone) return OT_ERR_VPSS_UNEXIST;
        if (!c.enabled) return OT_ERR_VPSS_NOT_PERM;
        // After a timeout with nothing queued, the result is BUF_EMPTY.
        if (c.queue.empty()) return OT_ERR_VPSS_BUF_EMPTY;
        *frame_info = c.queue.front().info;
        // The reference moves into given, so the block stays held until the user releases it.
        c.given.push_back(std::move(c.queue.front()));
        c.queue.pop_front();
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vpss_release_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, const ot_video_frame_info* frame_info) {
    return core::call("ss_mpi_vpss_release_chn_frame", {grp, chn}, [&]() -> td_s32 {
        if (frame_info == nullptr) return OT_ERR_VPSS_NULL_PTR;
        // Only a frame the channel gave out, once.
        return with_chn(grp, chn, any_chn, [&](grp_state&, chn_state& c) {
            for (auto it = c.given.begin(); it != c.given.end(); ++it) {
                // Frames are matched by the physical address of the first plane only; the first
                // match is removed, so releasing the same frame a second time fails.
                if (it->info.video_frame.phys_addr[0] == frame_info->video_frame.phys_addr[0]) {
                    c.given.erase(it);
                    return TD_SUCCESS;
                }
            }
            return OT_ERR_VPSS_ILLEGAL_PARAM;
        });
    });
}

}  // extern "C"
