// Internals shared by the modules of the media SDK stand-in: the call
// wrapper (call log and fault injection), the memory registry, VB block
// references, the bind table with frame delivery, and the module hooks.
// See docs/mpi.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "ss_mpi_types.h"
#include "ss_mpi_vb.h"

namespace ss_mpi_core {

// ---------------------------------------------------------------------------
// Call wrapper. Every ss_mpi_ function runs its body through call() (status
// result) or call_value() (any other result), which records the call in the
// call log and lets an injected fault replace the body.

using arg_list = std::initializer_list<long long>;

namespace detail {
extern std::atomic<int> faults_armed;  // registered faults (any call)
extern std::atomic<bool> log_on;
std::optional<td_s32> take_fault(const char* name, arg_list args);
void record(const char* name, arg_list args, long long result, bool injected, bool is_status);
}  // namespace detail

template <class Body>
td_s32 call(const char* name, arg_list args, Body&& body) {
    if (detail::faults_armed.load(std::memory_order_acquire) != 0) {
        if (auto st = detail::take_fault(name, args)) {
            detail::record(name, args, *st, true, true);
            return *st;
        }
    }
    td_s32 result = body();
    if (detail::log_on.load(std::memory_order_relaxed)) detail::record(name, args, result, false, true);
    return result;
}

// A call whose result is a value; an injected fault makes it return `fail`.
// `logged` turns the result into the number the call log shows.
template <class T, class Body>
T call_value(
    const char* name, arg_list args, T fail, Body&& body,
    long long (*logged)(T) = [](T v) { return static_cast<long long>(v); }) {
    if (detail::faults_armed.load(std::memory_order_acquire) != 0) {
        if (detail::take_fault(name, args)) {
            detail::record(name, args, logged(fail), true, false);
            return fail;
        }
    }
    T result = body();
    if (detail::log_on.load(std::memory_order_relaxed)) detail::record(name, args, logged(result), false, false);
    return result;
}

// ---------------------------------------------------------------------------
// Host memory behind fake physical addresses.

struct free_deleter {
    void operator()(td_u8* p) const { std::free(p); }
};
// Zeroed host memory (calloc: untouched pages cost nothing).
using host_buffer = std::unique_ptr<td_u8, free_deleter>;
host_buffer host_alloc(td_u64 len);

// A registered region: [phys, phys + len) is host memory at virt. For a VB
// block `refs` points to its reference count and the region counts as live
// only while a reference is held; MMZ regions (refs null) are always live.
// Physical addresses are never reused and regions are separated by a gap,
// so a stale or overrunning address never lands in another block.
td_phys_addr_t registry_add(td_u8* virt, td_u64 len, const std::atomic<td_u32>* refs);
void registry_remove(td_phys_addr_t phys);
// Host address of [phys, phys + len) when it lies inside one live region.
td_u8* registry_virt(td_phys_addr_t phys, td_u64 len);
// Whether [virt, virt + len) lies inside one live region; its physical
// address goes to *phys when given.
bool registry_check_virt(const void* virt, td_u64 len, td_phys_addr_t* phys = nullptr);
void registry_clear();
std::size_t registry_size();

// Mappings made by ss_mpi_sys_mmap (counted, each undone by one munmap).
void* mapping_add(td_phys_addr_t phys, td_u64 len);
bool mapping_remove(const void* virt, td_u64 len);
std::size_t mapping_count();
void mapping_clear();

// ---------------------------------------------------------------------------
// VB blocks for modules. A module that keeps a frame (a bound destination, a
// queue of output frames) holds a reference of its own on the frame's block
// and gives it back when done.

// Take a block from a module pool (the decoder's frame and TMV buffers):
// the smallest pool of that module with blocks of at least `size` bytes and
// a free block.
ot_vb_blk vb_get_mod_blk(ot_vb_uid uid, td_u64 size);
// Take a block from the common pools (the smallest that fits and has a free
// block), as the engines do for their output frames; not in the call log.
ot_vb_blk vb_get_common_blk(td_u64 size);
// Physical address, pool and size of a held block (0, OT_VB_INVALID_POOL_ID
// and 0 for a free or unknown one).
td_phys_addr_t vb_phys_addr(ot_vb_blk blk);
ot_vb_pool vb_pool_id(ot_vb_blk blk);
td_u64 vb_blk_size(ot_vb_blk blk);
// One more reference on a held block; refused (-1) for a free or unknown one.
td_s32 vb_add_ref(ot_vb_blk blk);
// One reference less (the block returns to its pool with the last).
td_s32 vb_release(ot_vb_blk blk);
// References held on a block (0 when free or unknown).
td_u32 vb_ref_count(ot_vb_blk blk);
// The held block whose memory contains phys, or OT_VB_INVALID_HANDLE.
ot_vb_blk vb_find(td_phys_addr_t phys);
// Blocks and size of the module pools of uid (for checks at channel creation).
struct pool_info {
    td_u64 blk_size;
    td_u32 blk_cnt;
};
std::vector<pool_info> vb_mod_pools(ot_vb_uid uid);
// Take a block from one pool (a user pool of the decoder); not in the call log.
ot_vb_blk vb_get_pool_blk(ot_vb_pool pool, td_u64 size);
// Size and blocks of a pool made by ss_mpi_vb_create_pool; none for another.
std::optional<pool_info> vb_user_pool(ot_vb_pool pool);
std::size_t vb_held_blocks();
std::size_t vb_pool_count();
// Whether ss_mpi_vb_init has run (and ss_mpi_vb_exit not since).
bool vb_ready();
// Drops every pool whatever is held (test reset).
void vb_force_reset();

// ---------------------------------------------------------------------------
// Binds and frame delivery.

// The sink of a module receives every frame delivered to one of its bound
// destination addresses. It returns 0 when it took the frame (and then holds
// its own block reference as long as it keeps it).
using frame_sink = std::function<td_s32(const ot_mpp_chn& dest, const ot_video_frame_info& frame)>;
void set_frame_sink(ot_mod_id mod, frame_sink sink);
// Hands a frame made by `src` to every destination bound to it; returns how
// many took it. Called without any module lock held.
td_u32 deliver_frame(const ot_mpp_chn& src, const ot_video_frame_info& frame);
std::vector<ot_mpp_chn> bound_destinations(const ot_mpp_chn& src);
bool bound_source(const ot_mpp_chn& dest, ot_mpp_chn* src);
std::size_t bind_count();
void bind_clear();

// ---------------------------------------------------------------------------
// Modules and the media system.

// Each module registers once (on first use): how to drop all its state and
// how many objects (groups, channels, devices ...) it holds. Modules marked
// `on_sys_exit` are reset by ss_mpi_sys_exit; the others only by a test reset.
struct module_hooks {
    std::function<void()> reset;
    std::function<std::size_t()> objects;
    bool on_sys_exit = true;
};
void register_module(ot_mod_id mod, module_hooks hooks);
void reset_modules(bool sys_exit_only);
std::size_t module_objects();

// Whether ss_mpi_sys_init has run (and ss_mpi_sys_exit not since).
bool sys_ready();
// Test reset of the media system's own state.
void sys_force_reset();
std::size_t mmz_count();

// Timeout convention of blocking calls: -1 waits for ever, 0 not at all.
inline bool valid_timeout(td_s32 milli_sec) { return milli_sec >= -1; }

}  // namespace ss_mpi_core
