// The media system: start and exit, the bind table with frame delivery, the
// VI-VPSS working modes, the time stamp, MMZ memory and its mapping.
#include <array>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "mpi_core.h"
#include "ss_mpi_sys.h"
#include "ss_mpi_vdec.h"
#include "ss_mpi_venc.h"
#include "ss_mpi_vo.h"
#include "ss_mpi_vpss.h"

namespace core = ss_mpi_core;

namespace {

// VI channel and AVS group/channel bounds used only by valid_addr.
constexpr td_s32 kViMaxChn = 4;
constexpr td_s32 kAvsMaxGrp = 32;
constexpr td_s32 kAvsMaxChn = 8;

// Guarded by mu; init, exit and the mode setters also test g_sys_ready while holding it, so those
// calls see one order of start and exit.
struct sys_state {
    std::mutex mu;
    std::map<std::array<td_s32, 3>, std::string> mem_cfg;  // channel address -> zone name
    ot_vi_vpss_mode vi_vpss_mode{};
    ot_vi_video_mode video_mode = OT_VI_VIDEO_MODE_NORM;
};

// Set by ss_mpi_sys_init, cleared by exit and sys_force_reset; read without the lock through
// sys_ready.
std::atomic<bool> g_sys_ready{false};

sys_state& sys() {
    static sys_state s;
    return s;
}

// Owns each MMZ buffer by its fake address; the same block is also in the registry with no
// counter, so it maps until freed.
struct mmz_table {
    std::mutex mu;
    std::map<td_phys_addr_t, core::host_buffer> blocks;
};

mmz_table& mmz() {
    static mmz_table t;
    return t;
}

struct bind_entry {
    ot_mpp_chn src;
    ot_mpp_chn dst;
};

// binds holds each destination at most once (bind refuses a second), while a source may appear
// many times; sinks is indexed by the destination's module id.
struct bind_table {
    std::shared_mutex mu;
    std::vector<bind_entry> binds;
    std::array<core::frame_sink, OT_ID_BUTT> sinks;
};

bind_table& binds() {
    static bind_table t;
    return t;
}

bool same(const ot_mpp_chn& a, const ot_mpp_chn& b) {
    return a.mod_id == b.mod_id && a.dev_id == b.dev_id && a.chn_id == b.chn_id;
}

bool in_range(td_s32 v, td_s32 count) { return v >= 0 && v < count; }

// Device and channel ids a module has, as a bind end.
bool valid_addr(const ot_mpp_chn& c) {
    // Each module has its own device and channel range; VDEC and VENC accept only device 0, and
    // any other module id is refused.
    switch (c.mod_id) {
        case OT_ID_VI: return in_range(c.dev_id, OT_VI_MAX_PIPE_NUM) && in_range(c.chn_id, kViMaxChn);
        case OT_ID_VDEC: return c.dev_id == 0 && in_range(c.chn_id, OT_VDEC_MAX_CHN_NUM);
        case OT_ID_VPSS: return in_range(c.dev_id, OT_VPSS_MAX_GRP_NUM) && in_range(c.chn_id, OT_VPSS_MAX_CHN_NUM);
        case OT_ID_VENC: return c.dev_id == 0 && in_range(c.chn_id, OT_VENC_MAX_CHN_NUM);
        case OT_ID_VO: return in_range(c.dev_id, OT_VO_MAX_LAYER_NUM) && in_range(c.chn_id, OT_VO_MAX_CHN_NUM);
        case OT_ID_AVS: return in_range(c.dev_id, kAvsMaxGrp) && in_range(c.chn_id, kAvsMaxChn);
        default: return false;
    }
}

// Module pairs a bind may join.
bool valid_pair(ot_mod_id src, ot_mod_id dst) {
    // Pairs are directional: VPSS to VENC is allowed but VENC to VPSS is not.
    static constexpr std::pair<ot_mod_id, ot_mod_id> kPairs[] = {
        {OT_ID_VI, OT_ID_VPSS},  {OT_ID_VI, OT_ID_VO},     {OT_ID_VI, OT_ID_VENC}, {OT_ID_VDEC, OT_ID_VPSS},
        {OT_ID_VDEC, OT_ID_VO},  {OT_ID_VPSS, OT_ID_VENC}, {OT_ID_VPSS, OT_ID_VO}, {OT_ID_VPSS, OT_ID_VPSS},
        {OT_ID_VPSS, OT_ID_AVS}, {OT_ID_AVS, OT_ID_VENC},  {OT_ID_AVS, OT_ID_VO},  {OT_ID_VO, OT_ID_VO},
    };
    for (const auto& p : kPairs) {
        if (p.first == src && p.second == dst) return true;
    }
    return false;
}

// Gives the i-th address word (0 module, 1 device, 2 channel) for the call's argument list, or -1
// when the pointer is null.
core::arg_list::value_type addr_word(const ot_mpp_chn* c, int i) {
    if (c == nullptr) return -1;
    return i == 0 ? c->mod_id : (i == 1 ? c->dev_id : c->chn_id);
}

// The caller must hold s.mu.
void reset_vi_modes(sys_state& s) {
    s.vi_vpss_mode = ot_vi_vpss_mode{};
    s.video_mode = OT_VI_VIDEO_MODE_NORM;
    s.mem_cfg.clear();
}

std::array<td_s32, 3> addr_key(const ot_mpp_chn& c) { return {c.mod_id, c.dev_id, c.chn_id}; }

}  // namespace

namespace ss_mpi_core {

bool sys_ready() { return g_sys_ready.load(std::memory_order_acquire); }

// Drops the ready flag, VI modes and every MMZ block without the usual checks; the bind table is
// left as it is.
void sys_force_reset() {
    g_sys_ready.store(false, std::memory_order_release);
    {
        auto& s = sys();
        std::lock_guard<std::mutex> lock(s.mu);
        reset_vi_modes(s);
    }
    auto& t = mmz();
    std::lock_guard<std::mutex> lock(t.mu);
    // Each block leaves the registry before clear() frees its buffer, so no lookup returns freed
    // memory.
    for (auto& [phys, buf] : t.blocks) registry_remove(phys);
    t.blocks.clear();
}

std::size_t mmz_count() {
    auto& t = mmz();
    std::lock_guard<std::mutex> lock(t.mu);
    return t.blocks.size();
}

// A module id outside [0, OT_ID_BUTT) is ignored rather than indexing past the array.
void set_frame_sink(ot_mod_id mod, frame_sink sink) {
    if (!in_range(mod, OT_ID_BUTT)) return;
    auto& t = binds();
    std::unique_lock<std::shared_mutex> lock(t.mu);
    t.sinks[mod] = std::move(sink);
}

// Returns how many sinks accepted the frame; e.g. a source bound to two VPSS groups and one VO
// with no VO sink set gives two targets, and if one of them fails the result is 1.
td_u32 deliver_frame(const ot_mpp_chn& src, const ot_video_frame_info& frame) {
    std::vector<std::pair<ot_mpp_chn, frame_sink>> targets;
    {
        auto& t = binds();
        std::shared_lock<std::shared_mutex> lock(t.mu);
        for (const auto& b : t.binds) {
            if (same(b.src, src) && t.sinks[b.dst.mod_id]) targets.emplace_back(b.dst, t.sinks[b.dst.mod_id]);
        }
    }
    td_u32 taken = 0;
    for (auto& [dst, sink] : targets) {
        if (sink(dst, frame) == TD_SUCCESS) ++taken;
    }
    return taken;
}

// Returns every destination fed by src, in bind order; empty when src is unbound.
std::vector<ot_mpp_chn> bound_destinations(const ot_mpp_chn& src) {
    auto& t = binds();
    std::shared_lock<std::shared_mutex> lock(t.mu);
    std::vector<ot_mpp_chn> out;
    for (const auto& b : t.binds) {
        if (same(b.src, src)) out.push_back(b.dst);
    }
    return out;
}

// Since a destination is bound at most once, the first match is the only one; src may be null to
// just test.
bool bound_source(const ot_mpp_chn& dest, ot_mpp_chn* src) {
    auto& t = binds();
    std::shared_lock<std::shared_mutex> lock(t.mu);
    for (const auto& b : t.binds) {
        if (same(b.dst, dest)) {
            if (src != nullptr) *src = b.src;
            return true;
        }
    }
    return false;
}

std::size_t bind_count() {
    auto& t = binds();
    std::shared_lock<std::shared_mutex> lock(t.mu);
    return t.binds.size();
}

void bind_clear() {
    auto& t = binds();
    std::unique_lock<std::shared_mutex> lock(t.mu);
    t.binds.clear();
}

}  // namespace ss_mpi_core

extern "C" {

// Refused when already started or when VB pools are not yet up, so ss_mpi_vb_init must come first.
td_s32 ss_mpi_sys_init(td_void) {
    return core::call("ss_mpi_sys_init", {}, []() -> td_s32 {
        auto& s = sys();
        std::lock_guard<std::mutex> lock(s.mu);
        if (g_sys_ready.load()) return OT_ERR_SYS_NOT_PERM;
        if (!core::vb_ready()) return OT_ERR_SYS_NOT_PERM;
        g_sys_ready.store(true, std::memory_order_release);
        return TD_SUCCESS;
    });
}

// exchange makes a second exit a no-op returning success; MMZ blocks survive exit and are freed
// only by ss_mpi_sys_mmz_free or sys_force_reset.
td_s32 ss_mpi_sys_exit(td_void) {
    return core::call("ss_mpi_sys_exit", {}, []() -> td_s32 {
        auto& s = sys();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!g_sys_ready.exchange(false)) return TD_SUCCESS;
        core::reset_modules(true);
        core::bind_clear();
        reset_vi_modes(s);
        return TD_SUCCESS;
    });
}

// Null pointers are reported before readiness, and address ranges and the module pair are checked
// before the table is locked.
td_s32 ss_mpi_sys_bind(const ot_mpp_chn* src_chn, const ot_mpp_chn* dst_chn) {
    return core::call(
        "ss_mpi_sys_bind",
        {addr_word(src_chn, 0), addr_word(src_chn, 1), addr_word(src_chn, 2), addr_word(dst_chn, 0),
         addr_word(dst_chn, 1), addr_word(dst_chn, 2)},
        [&]() -> td_s32 {
            if (src_chn == nullptr || dst_chn == nullptr) return OT_ERR_SYS_NULL_PTR;
            if (!core::sys_ready()) return OT_ERR_SYS_NOT_READY;
            if (!valid_addr(*src_chn) || !valid_addr(*dst_chn) || !valid_pair(src_chn->mod_id, dst_chn->mod_id)) {
                return OT_ERR_SYS_ILLEGAL_PARAM;
            }
            auto& t = binds();
            std::unique_lock<std::shared_mutex> lock(t.mu);
            // A destination already fed by any source is refused, even from the same source.
            for (const auto& b : t.binds) {
                if (same(b.dst, *dst_chn)) return OT_ERR_SYS_EXIST;
            }
            t.binds.push_back({*src_chn, *dst_chn});
            return TD_SUCCESS;
        });
}

// Only the exact source and destination pair is removed; a destination bound from another source
// returns OT_ERR_SYS_UNEXIST.
td_s32 ss_mpi_sys_unbind(const ot_mpp_chn* src_chn, const ot_mpp_chn* dst_chn) {
    return core::call("ss_mpi_sys_unbind",
                      {addr_word(src_chn, 0), addr_word(src_chn, 1), addr_word(src_chn, 2), addr_word(dst_chn, 0),
                       addr_word(dst_chn, 1), addr_word(dst_chn, 2)},
                      [&]() -> td_s32 {
                          if (src_chn == nullptr || dst_chn == nullptr) return OT_ERR_SYS_NULL_PTR;
                          if (!core::sys_ready()) return OT_ERR_SYS_NOT_READY;
                          auto& t = binds();
                          std::unique_lock<std::shared_mutex> lock(t.mu);
                          for (auto it = t.binds.begin(); it != t.binds.end(); ++it) {
                              if (same(it->src, *src_chn) && same(it->dst, *dst_chn)) {
                                  t.binds.erase(it);
                                  return TD_SUCCESS;
                              }
                          }
                          return OT_ERR_SYS_UNEXIST;
                      });
}

// A null name stores an empty string; otherwise a terminator must lie within the first
// OT_MMZ_NAME_LEN bytes, and memchr reads no further than that.
td_s32 ss_mpi_sys_set_mem_cfg(const ot_mpp_chn* mpp_chn, const td_char* mmz_name) {
    return core::call("ss_mpi_sys_set_mem_cfg", {addr_word(mpp_chn, 0), addr_word(mpp_chn, 1), addr_word(mpp_chn, 2)},
                      [&]() -> td_s32 {
                          if (mpp_chn == nullptr) return OT_ERR_SYS_NULL_PTR;
                          auto& s = sys();
                          std::lock_guard<std::mutex> lock(s.mu);
                          if (!g_sys_ready.load()) return OT_ERR_SYS_NOT_READY;
                          if (!valid_addr(*mpp_chn)) return OT_ERR_SYS_ILLEGAL_PARAM;
                          std::string name;
                          if (mmz_name != nullptr) {
                              const void* end = std::memchr(mmz_name, '\0', OT_MMZ_NAME_LEN);
                              if (end == nullptr) return OT_ERR_SYS_ILLEGAL_PARAM;
                              name.assign(mmz_name, static_cast<const char*>(end));
                          }
                          // Setting the same channel again replaces its name.
                          s.mem_cfg[addr_key(*mpp_chn)] = name;
                          return TD_SUCCESS;
                      });
}

td_s32 ss_mpi_sys_get_mem_cfg(const ot_mpp_chn* mpp_chn, td_char* mmz_name) {
    return core::call("ss_mpi_sys_get_mem_cfg", {addr_word(mpp_chn, 0), addr_word(mpp_chn, 1), addr_word(mpp_chn, 2)},
                      [&]() -> td_s32 {
                          if (mpp_chn == nullptr || mmz_name == nullptr) return OT_ERR_SYS_NULL_PTR;
                          auto& s = sys();
                          std::lock_guard<std::mutex> lock(s.mu);
                          if (!g_sys_ready.load()) return OT_ERR_SYS_NOT_READY;
                          auto it = s.mem_cfg.find(addr_key(*mpp_chn));
                          if (it == s.mem_cfg.end()) return OT_ERR_SYS_UNEXIST;
                          // Copies the name with its terminator; stored names are shorter than
                          // OT_MMZ_NAME_LEN, so a buffer of that size holds them.
                          std::memcpy(mmz_name, it->second.c_str(), it->second.size() + 1);
                          return TD_SUCCESS;
                      });
}

td_s32 ss_mpi_sys_set_vi_vpss_mode(const ot_vi_vpss_mode* vi_vpss_mode) {
    // Only the first mode entry goes into the argument list.
    return core::call("ss_mpi_sys_set_vi_vpss_mode", {vi_vpss_mode ? vi_vpss_mode->mode[0] : -1}, [&]() -> td_s32 {
        if (vi_vpss_mode == nullptr) return OT_ERR_SYS_NULL_PTR;
        auto& s = sys();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!g_sys_ready.load()) return OT_ERR_SYS_NOT_READY;
        // Every entry is checked before any is stored, so a bad entry leaves the old modes whole.
        for (auto m : vi_vpss_mode->mode) {
            if (m < 0 || m >= OT_VI_VPSS_MODE_BUTT) return OT_ERR_SYS_ILLEGAL_PARAM;
        }
        s.vi_vpss_mode = *vi_vpss_mode;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_sys_get_vi_vpss_mode(ot_vi_vpss_mode* vi_vpss_mode) {
    return core::call("ss_mpi_sys_get_vi_vpss_mode", {}, [&]() -> td_s32 {
        if (vi_vpss_mode == nullptr) return OT_ERR_SYS_NULL_PTR;
        auto& s = sys();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!g_sys_ready.load()) return OT_ERR_SYS_NOT_READY;
        *vi_vpss_mode = s.vi_vpss_mode;
        return TD_SUCCESS;
    });
}

// Readiness is checked before range, so a bad value before init reports NOT_READY.
td_s32 ss_mpi_sys_set_vi_video_mode(ot_vi_video_mode video_mode) {
    return core::call("ss_mpi_sys_set_vi_video_mode", {video_mode}, [&]() -> td_s32 {
        auto& s = sys();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!g_sys_ready.load()) return OT_ERR_SYS_NOT_READY;
        if (video_mode < 0 || video_mode >= OT_VI_VIDEO_MODE_BUTT) return OT_ERR_SYS_ILLEGAL_PARAM;
        s.video_mode = video_mode;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_sys_get_vi_video_mode(ot_vi_video_mode* video_mode) {
    return core::call("ss_mpi_sys_get_vi_video_mode", {}, [&]() -> td_s32 {
        if (video_mode == nullptr) return OT_ERR_SYS_NULL_PTR;
        auto& s = sys();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!g_sys_ready.load()) return OT_ERR_SYS_NOT_READY;
        *video_mode = s.video_mode;
        return TD_SUCCESS;
    });
}

// Needs no started system; the value is monotonic microseconds, e.g. 3 s and 2500000 ns give
// 3002500.
td_s32 ss_mpi_sys_get_cur_pts(td_u64* cur_pts) {
    return core::call("ss_mpi_sys_get_cur_pts", {}, [&]() -> td_s32 {
        if (cur_pts == nullptr) return OT_ERR_SYS_NULL_PTR;
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        *cur_pts = static_cast<td_u64>(ts.tv_sec) * 1000000ULL + static_cast<td_u64>(ts.tv_nsec) / 1000ULL;
        return TD_SUCCESS;
    });
}

// mmb and zone are accepted but not used; the block is zeroed host memory registered with no
// counter.
td_s32 ss_mpi_sys_mmz_alloc(td_phys_addr_t* phys_addr, td_void** virt_addr, const td_char* mmb, const td_char* zone,
                            td_u32 len) {
    (void)mmb;
    (void)zone;
    return core::call("ss_mpi_sys_mmz_alloc", {len}, [&]() -> td_s32 {
        if (phys_addr == nullptr || virt_addr == nullptr) return OT_ERR_SYS_NULL_PTR;
        if (len == 0) return OT_ERR_SYS_ILLEGAL_PARAM;
        core::host_buffer buf = core::host_alloc(len);
        if (!buf) return OT_ERR_SYS_NO_MEM;
        td_u8* virt = buf.get();
        // The registry is filled before the MMZ lock is taken, so the two locks are not held
        // together.
        td_phys_addr_t phys = core::registry_add(virt, len, nullptr);
        auto& t = mmz();
        std::lock_guard<std::mutex> lock(t.mu);
        t.blocks.emplace(phys, std::move(buf));
        *phys_addr = phys;
        *virt_addr = virt;
        return TD_SUCCESS;
    });
}

// Both the fake address and the pointer must name the same block; a mismatch frees nothing.
td_s32 ss_mpi_sys_mmz_free(td_phys_addr_t phys_addr, const td_void* virt_addr) {
    return core::call("ss_mpi_sys_mmz_free", {}, [&]() -> td_s32 {
        auto& t = mmz();
        std::lock_guard<std::mutex> lock(t.mu);
        auto it = t.blocks.find(phys_addr);
        if (it == t.blocks.end()) return OT_ERR_SYS_UNEXIST;
        if (it->second.get() != virt_addr) return OT_ERR_SYS_ILLEGAL_PARAM;
        core::registry_remove(phys_addr);
        t.blocks.erase(it);
        return TD_SUCCESS;
    });
}

// A size of zero or a range outside one live region yields null; the second function reduces the
// result to 1 or 0.
td_void* ss_mpi_sys_mmap(td_phys_addr_t phys_addr, td_u32 size) {
    return core::call_value<td_void*>(
        "ss_mpi_sys_mmap", {size}, nullptr,
        [&]() -> td_void* { return size == 0 ? nullptr : core::mapping_add(phys_addr, size); },
        [](td_void* p) -> long long { return p != nullptr ? 1 : 0; });
}

// Fails with ILLEGAL_PARAM unless this exact pointer and size pair is still mapped.
td_s32 ss_mpi_sys_munmap(const td_void* virt_addr, td_u32 size) {
    return core::call("ss_mpi_sys_munmap", {size}, [&]() -> td_s32 {
        if (virt_addr == nullptr) return OT_ERR_SYS_NULL_PTR;
        return core::mapping_remove(virt_addr, size) ? TD_SUCCESS : OT_ERR_SYS_ILLEGAL_PARAM;
    });
}

}  // extern "C"
