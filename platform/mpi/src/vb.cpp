// VB pools and blocks. Block memory is taken from the host on a block's first
// use and kept until its pool goes; blocks carry reference counts.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "mpi_core.h"
#include "ss_mpi_vb.h"

namespace core = ss_mpi_core;

namespace {

// Owner tags for pools: common pools, and pools made one at a time by ss_mpi_vb_create_pool;
// module pools use their uid instead.
constexpr int kCommonOwner = -1;
constexpr int kUserOwner = -2;  // pools made by ss_mpi_vb_create_pool
// Largest block size a pool entry may ask for.
constexpr td_u64 kMaxBlkSize = 1ULL << 32;

struct vb_pool;

// A block's memory is allocated when the block is first made and lives as long as the block; refs
// at zero means the block is free.
struct vb_block {
    ot_vb_blk handle = OT_VB_INVALID_HANDLE;
    core::host_buffer mem;
    td_phys_addr_t phys = 0;
    // Handed to the registry, so registry lookups fail for this block while nobody holds it.
    std::atomic<td_u32> refs{0};
    vb_pool* pool = nullptr;
};

// blocks grows on demand up to blk_cnt and never shrinks; free_list holds released blocks for
// reuse.
struct vb_pool {
    ot_vb_pool id = OT_VB_INVALID_POOL_ID;
    td_u64 blk_size = 0;
    td_u32 blk_cnt = 0;
    int owner = kCommonOwner;  // kCommonOwner or the module's ot_vb_uid
    std::string mmz_name;
    std::vector<std::unique_ptr<vb_block>> blocks;  // made so far, at most blk_cnt
    std::vector<vb_block*> free_list;
};

// Every field is guarded by mu; handles and by_phys index blocks owned through pools.
struct vb_state {
    std::mutex mu;
    bool conf_set = false;
    ot_vb_cfg conf{};
    ot_vb_supplement_cfg supplement{};
    // Module configs wait here until ss_mpi_vb_init_mod_common_pool turns them into pools and sets
    // mod_ready.
    std::array<std::optional<ot_vb_cfg>, OT_VB_UID_BUTT> mod_conf;
    std::array<bool, OT_VB_UID_BUTT> mod_ready{};
    std::map<ot_vb_pool, std::unique_ptr<vb_pool>> pools;
    std::unordered_map<ot_vb_blk, vb_block*> handles;
    std::map<td_phys_addr_t, vb_block*> by_phys;
    ot_vb_pool next_pool = 0;
    // Handles count up and skip the invalid value on wraparound.
    ot_vb_blk next_handle = 1;  // 0 never names a block
};

std::atomic<bool> g_vb_ready{false};

vb_state& vb() {
    static vb_state s;
    return s;
}

// Only the first min(max_pool_cnt, OT_VB_MAX_COMMON_POOLS) entries are read; later entries are
// ignored.
td_u32 used_entries(const ot_vb_cfg& cfg) { return std::min<td_u32>(cfg.max_pool_cnt, OT_VB_MAX_COMMON_POOLS); }

// An entry with zero size or zero count is skipped everywhere, not rejected.
bool entry_used(const ot_vb_pool_cfg& p) { return p.blk_size != 0 && p.blk_cnt != 0; }

// Checks size, count, remap mode and name termination of each used entry, plus the overall pool
// limit.
bool valid_cfg(const ot_vb_cfg& cfg) {
    if (cfg.max_pool_cnt > OT_VB_MAX_POOLS) return false;
    for (td_u32 i = 0; i < used_entries(cfg); ++i) {
        const ot_vb_pool_cfg& p = cfg.common_pool[i];
        if (!entry_used(p)) continue;
        if (p.blk_size > kMaxBlkSize || p.blk_cnt > OT_VB_MAX_BLK_CNT) return false;
        if (p.remap_mode < 0 || p.remap_mode >= OT_VB_REMAP_MODE_BUTT) return false;
        if (std::memchr(p.mmz_name, '\0', sizeof p.mmz_name) == nullptr) return false;
    }
    return true;
}

// Counts used entries among those read; e.g. max_pool_cnt 3 with entries sized 0, 1024 and 2048
// gives 2.
td_u32 pools_in(const ot_vb_cfg& cfg) {
    td_u32 n = 0;
    for (td_u32 i = 0; i < used_entries(cfg); ++i) n += entry_used(cfg.common_pool[i]) ? 1 : 0;
    return n;
}

// Makes empty pools with ids from next_pool; no block memory is taken until a block is first
// handed out.
void create_pools(vb_state& s, const ot_vb_cfg& cfg, int owner) {
    for (td_u32 i = 0; i < used_entries(cfg); ++i) {
        const ot_vb_pool_cfg& c = cfg.common_pool[i];
        if (!entry_used(c)) continue;
        auto p = std::make_unique<vb_pool>();
        p->id = s.next_pool++;
        p->blk_size = c.blk_size;
        p->blk_cnt = c.blk_cnt;
        p->owner = owner;
        p->mmz_name = c.mmz_name;
        s.pools.emplace(p->id, std::move(p));
    }
}

// nullopt means every owner; true as soon as any block of a matching pool has a nonzero count.
bool owner_holds_blocks(const vb_state& s, std::optional<int> owner) {
    for (const auto& [id, p] : s.pools) {
        if (owner && p->owner != *owner) continue;
        for (const auto& b : p->blocks) {
            if (b->refs.load() != 0) return true;
        }
    }
    return false;
}

// Removes matching pools without looking at counts; blocks leave the registry and both maps before
// erase frees them, so no index keeps a freed pointer.
void destroy_pools(vb_state& s, std::optional<int> owner) {
    for (auto it = s.pools.begin(); it != s.pools.end();) {
        if (owner && it->second->owner != *owner) {
            ++it;
            continue;
        }
        for (const auto& b : it->second->blocks) {
            core::registry_remove(b->phys);
            s.handles.erase(b->handle);
            s.by_phys.erase(b->phys);
        }
        it = s.pools.erase(it);
    }
}

// One block of the pool with one reference, or null when all are taken (or
// the host has no memory for a new one).
vb_block* take(vb_state& s, vb_pool& p) {
    // Reuses the most recently released block first, then makes new ones until blk_cnt exist.
    vb_block* b = nullptr;
    if (!p.free_list.empty()) {
        b = p.free_list.back();
        p.free_list.pop_back();
    } else if (p.blocks.size() < p.blk_cnt) {
        auto nb = std::make_unique<vb_block>();
        nb->mem = core::host_alloc(p.blk_size);
        // On allocation failure nothing is recorded and no handle is spent.
        if (!nb->mem) return nullptr;
        nb->handle = s.next_handle++;
        if (s.next_handle == OT_VB_INVALID_HANDLE) s.next_handle = 1;
        nb->pool = &p;
        // The counter's address lets the registry treat this block as gone while it is free.
        nb->phys = core::registry_add(nb->mem.get(), p.blk_size, &nb->refs);
        b = nb.get();
        s.handles[b->handle] = b;
        s.by_phys[b->phys] = b;
        p.blocks.push_back(std::move(nb));
    } else {
        return nullptr;
    }
    // A taken block always starts with exactly one reference, whether new or reused.
    b->refs.store(1, std::memory_order_release);
    return b;
}

// The smallest pool of `owner` that fits `size` (and the MMZ name, when one
// is given) and has a block left.
ot_vb_blk take_from(vb_state& s, int owner, td_u64 size, const td_char* mmz_name) {
    // Picks the smallest fitting pool and moves to larger ones when it is used up; e.g. with a
    // full 1024-byte pool and a 4096-byte pool with a block left, a 900-byte request gets the
    // 4096-byte block.
    std::vector<vb_pool*> fits;
    for (auto& [id, p] : s.pools) {
        if (p->owner != owner || p->blk_size < size) continue;
        // A null or empty name matches any pool; otherwise the pool's name must equal it.
        if (mmz_name != nullptr && mmz_name[0] != '\0' && p->mmz_name != mmz_name) continue;
        fits.push_back(p.get());
    }
    // stable_sort keeps pool id order among pools of the same block size, so lower ids are tried
    // first.
    std::stable_sort(fits.begin(), fits.end(),
                     [](const vb_pool* a, const vb_pool* b) { return a->blk_size < b->blk_size; });
    for (vb_pool* p : fits) {
        if (vb_block* b = take(s, *p)) return b->handle;
    }
    return OT_VB_INVALID_HANDLE;
}

// A known handle with no references counts as not held, so lookups on released blocks fail.
vb_block* held(vb_state& s, ot_vb_blk blk) {
    auto it = s.handles.find(blk);
    if (it == s.handles.end() || it->second->refs.load() == 0) return nullptr;
    return it->second;
}

// Unknown handles fail as ILLEGAL_PARAM; a handle at zero references fails as NOT_PERM without
// underflow.
td_s32 release(vb_state& s, ot_vb_blk blk) {
    auto it = s.handles.find(blk);
    if (it == s.handles.end()) return OT_ERR_VB_ILLEGAL_PARAM;
    vb_block* b = it->second;
    td_u32 refs = b->refs.load();
    do {
        if (refs == 0) return OT_ERR_VB_NOT_PERM;  // nobody holds it: a double release
    } while (!b->refs.compare_exchange_weak(refs, refs - 1));
    // refs holds the count before the decrement, so 1 means this release freed the block and it
    // returns to its pool's free list.
    if (refs == 1) b->pool->free_list.push_back(b);
    return TD_SUCCESS;
}

bool valid_uid(ot_vb_uid uid) { return uid >= 0 && uid < OT_VB_UID_BUTT; }

}  // namespace

namespace ss_mpi_core {

bool vb_ready() { return g_vb_ready.load(std::memory_order_acquire); }

// Needs the module's pools to be initialised; only pools tagged with this uid are searched.
ot_vb_blk vb_get_mod_blk(ot_vb_uid uid, td_u64 size) {
    if (!valid_uid(uid) || size == 0) return OT_VB_INVALID_HANDLE;
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.mod_ready[uid]) return OT_VB_INVALID_HANDLE;
    return take_from(s, uid, size, nullptr);
}

ot_vb_blk vb_get_common_blk(td_u64 size) {
    if (size == 0) return OT_VB_INVALID_HANDLE;
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!g_vb_ready.load()) return OT_VB_INVALID_HANDLE;
    return take_from(s, kCommonOwner, size, nullptr);
}

// 0 means failure; registry addresses start above 4 GiB, so no held block has address 0.
td_phys_addr_t vb_phys_addr(ot_vb_blk blk) {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    vb_block* b = held(s, blk);
    return b != nullptr ? b->phys : 0;
}

ot_vb_pool vb_pool_id(ot_vb_blk blk) {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    vb_block* b = held(s, blk);
    return b != nullptr ? b->pool->id : OT_VB_INVALID_POOL_ID;
}

td_u64 vb_blk_size(ot_vb_blk blk) {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    vb_block* b = held(s, blk);
    return b != nullptr ? b->pool->blk_size : 0;
}

// Only a held block may gain a reference, so a released block cannot be revived this way.
td_s32 vb_add_ref(ot_vb_blk blk) {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    vb_block* b = held(s, blk);
    if (b == nullptr) return TD_FAILURE;
    b->refs.fetch_add(1);
    return TD_SUCCESS;
}

td_s32 vb_release(ot_vb_blk blk) {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    return release(s, blk);
}

// Unlike the lookups above, this reports a released block's count of 0 too; unknown handles also
// give 0.
td_u32 vb_ref_count(ot_vb_blk blk) {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.handles.find(blk);
    return it == s.handles.end() ? 0 : it->second->refs.load();
}

// Any address within a held block maps to its handle; e.g. a block at P of size 4096 matches P +
// 100 but not P + 4096, which lies in the unused page after it.
ot_vb_blk vb_find(td_phys_addr_t phys) {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.by_phys.upper_bound(phys);
    if (it == s.by_phys.begin()) return OT_VB_INVALID_HANDLE;
    --it;
    vb_block* b = it->second;
    if (phys - b->phys >= b->pool->blk_size || b->refs.load() == 0) return OT_VB_INVALID_HANDLE;
    return b->handle;
}

// Takes from a given pool of any owner, if it exists and its blocks are big enough.
ot_vb_blk vb_get_pool_blk(ot_vb_pool pool, td_u64 size) {
    if (size == 0) return OT_VB_INVALID_HANDLE;
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.pools.find(pool);
    if (!g_vb_ready.load() || it == s.pools.end() || it->second->blk_size < size) return OT_VB_INVALID_HANDLE;
    vb_block* b = take(s, *it->second);
    return b != nullptr ? b->handle : OT_VB_INVALID_HANDLE;
}

// Reports only pools made by ss_mpi_vb_create_pool; common and module pools give nullopt.
std::optional<pool_info> vb_user_pool(ot_vb_pool pool) {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.pools.find(pool);
    if (it == s.pools.end() || it->second->owner != kUserOwner) return std::nullopt;
    return pool_info{it->second->blk_size, it->second->blk_cnt};
}

std::vector<pool_info> vb_mod_pools(ot_vb_uid uid) {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<pool_info> out;
    for (const auto& [id, p] : s.pools) {
        if (p->owner == uid) out.push_back({p->blk_size, p->blk_cnt});
    }
    return out;
}

std::size_t vb_held_blocks() {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    std::size_t n = 0;
    for (const auto& [h, b] : s.handles) n += b->refs.load() != 0 ? 1 : 0;
    return n;
}

std::size_t vb_pool_count() {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.pools.size();
}

// Drops all pools and configs even while blocks are held.
void vb_force_reset() {
    auto& s = vb();
    std::lock_guard<std::mutex> lock(s.mu);
    destroy_pools(s, std::nullopt);
    g_vb_ready.store(false, std::memory_order_release);
    s.conf_set = false;
    s.conf = ot_vb_cfg{};
    s.supplement = ot_vb_supplement_cfg{};
    s.mod_conf.fill(std::nullopt);
    s.mod_ready.fill(false);
}

}  // namespace ss_mpi_core

extern "C" {

// Allowed only before ss_mpi_vb_init; the number of used entries may not exceed max_pool_cnt.
td_s32 ss_mpi_vb_set_conf(const ot_vb_cfg* vb_cfg) {
    return core::call("ss_mpi_vb_set_conf", {vb_cfg ? static_cast<long long>(vb_cfg->max_pool_cnt) : -1LL},
                      [&]() -> td_s32 {
                          if (vb_cfg == nullptr) return OT_ERR_VB_NULL_PTR;
                          auto& s = vb();
                          std::lock_guard<std::mutex> lock(s.mu);
                          if (g_vb_ready.load()) return OT_ERR_VB_NOT_PERM;
                          if (!valid_cfg(*vb_cfg) || pools_in(*vb_cfg) > vb_cfg->max_pool_cnt)
                              return OT_ERR_VB_ILLEGAL_PARAM;
                          s.conf = *vb_cfg;
                          s.conf_set = true;
                          return TD_SUCCESS;
                      });
}

td_s32 ss_mpi_vb_get_conf(ot_vb_cfg* vb_cfg) {
    return core::call("ss_mpi_vb_get_conf", {}, [&]() -> td_s32 {
        if (vb_cfg == nullptr) return OT_ERR_VB_NULL_PTR;
        auto& s = vb();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.conf_set) return OT_ERR_VB_NOT_CONFIG;
        *vb_cfg = s.conf;
        return TD_SUCCESS;
    });
}

// Stored without checks, and only before init.
td_s32 ss_mpi_vb_set_supplement_conf(const ot_vb_supplement_cfg* supplement_cfg) {
    return core::call("ss_mpi_vb_set_supplement_conf",
                      {supplement_cfg ? static_cast<long long>(supplement_cfg->supplement_cfg) : -1LL},
                      [&]() -> td_s32 {
                          if (supplement_cfg == nullptr) return OT_ERR_VB_NULL_PTR;
                          auto& s = vb();
                          std::lock_guard<std::mutex> lock(s.mu);
                          if (g_vb_ready.load()) return OT_ERR_VB_NOT_PERM;
                          s.supplement = *supplement_cfg;
                          return TD_SUCCESS;
                      });
}

// Readable at any time; before a set it returns the zeroed default.
td_s32 ss_mpi_vb_get_supplement_conf(ot_vb_supplement_cfg* supplement_cfg) {
    return core::call("ss_mpi_vb_get_supplement_conf", {}, [&]() -> td_s32 {
        if (supplement_cfg == nullptr) return OT_ERR_VB_NULL_PTR;
        auto& s = vb();
        std::lock_guard<std::mutex> lock(s.mu);
        *supplement_cfg = s.supplement;
        return TD_SUCCESS;
    });
}

// Needs ss_mpi_vb_set_conf first; creates the common pools from the stored config, with no block
// memory yet.
td_s32 ss_mpi_vb_init(td_void) {
    return core::call("ss_mpi_vb_init", {}, []() -> td_s32 {
        auto& s = vb();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.conf_set) return OT_ERR_VB_NOT_CONFIG;
        if (g_vb_ready.load()) return OT_ERR_VB_NOT_PERM;
        create_pools(s, s.conf, kCommonOwner);
        g_vb_ready.store(true, std::memory_order_release);
        return TD_SUCCESS;
    });
}

// Busy while the system is started or any block is held, so ss_mpi_sys_exit and all releases must
// come first; module readiness is cleared with the pools.
td_s32 ss_mpi_vb_exit(td_void) {
    return core::call("ss_mpi_vb_exit", {}, []() -> td_s32 {
        auto& s = vb();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!g_vb_ready.load()) return TD_SUCCESS;
        if (core::sys_ready() || owner_holds_blocks(s, std::nullopt)) return OT_ERR_VB_BUSY;
        destroy_pools(s, std::nullopt);
        s.mod_ready.fill(false);
        g_vb_ready.store(false, std::memory_order_release);
        return TD_SUCCESS;
    });
}

// The config is checked before the lock; it can be set or replaced only while that module's pools
// are not yet made.
td_s32 ss_mpi_vb_set_mod_pool_cfg(ot_vb_uid vb_uid, const ot_vb_cfg* vb_cfg) {
    return core::call("ss_mpi_vb_set_mod_pool_cfg",
                      {vb_uid, vb_cfg ? static_cast<long long>(vb_cfg->max_pool_cnt) : -1LL}, [&]() -> td_s32 {
                          if (vb_cfg == nullptr) return OT_ERR_VB_NULL_PTR;
                          if (!valid_uid(vb_uid) || !valid_cfg(*vb_cfg)) return OT_ERR_VB_ILLEGAL_PARAM;
                          auto& s = vb();
                          std::lock_guard<std::mutex> lock(s.mu);
                          if (!g_vb_ready.load()) return OT_ERR_VB_NOT_READY;
                          if (s.mod_ready[vb_uid]) return OT_ERR_VB_NOT_PERM;
                          s.mod_conf[vb_uid] = *vb_cfg;
                          return TD_SUCCESS;
                      });
}

td_s32 ss_mpi_vb_init_mod_common_pool(ot_vb_uid vb_uid) {
    return core::call("ss_mpi_vb_init_mod_common_pool", {vb_uid}, [&]() -> td_s32 {
        if (!valid_uid(vb_uid)) return OT_ERR_VB_ILLEGAL_PARAM;
        auto& s = vb();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!g_vb_ready.load()) return OT_ERR_VB_NOT_READY;
        if (!s.mod_conf[vb_uid]) return OT_ERR_VB_NOT_CONFIG;
        if (s.mod_ready[vb_uid]) return OT_ERR_VB_NOT_PERM;
        // The total pool count across all owners may not exceed the common config's max_pool_cnt.
        if (s.pools.size() + pools_in(*s.mod_conf[vb_uid]) > s.conf.max_pool_cnt) return OT_ERR_VB_NO_BUF;
        create_pools(s, *s.mod_conf[vb_uid], vb_uid);
        s.mod_ready[vb_uid] = true;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_vb_exit_mod_common_pool(ot_vb_uid vb_uid) {
    return core::call("ss_mpi_vb_exit_mod_common_pool", {vb_uid}, [&]() -> td_s32 {
        if (!valid_uid(vb_uid)) return OT_ERR_VB_ILLEGAL_PARAM;
        auto& s = vb();
        std::lock_guard<std::mutex> lock(s.mu);
        // Exiting a module that was never initialised succeeds with no effect.
        if (!s.mod_ready[vb_uid]) return TD_SUCCESS;
        if (owner_holds_blocks(s, vb_uid)) return OT_ERR_VB_BUSY;
        destroy_pools(s, vb_uid);
        s.mod_ready[vb_uid] = false;
        return TD_SUCCESS;
    });
}

// Wraps the entry in a one-pool config so valid_cfg checks it like any other; an unused entry is
// refused.
ot_vb_pool ss_mpi_vb_create_pool(const ot_vb_pool_cfg* vb_pool_cfg) {
    return core::call_value<ot_vb_pool>(
        "ss_mpi_vb_create_pool",
        {vb_pool_cfg ? static_cast<long long>(vb_pool_cfg->blk_size) : -1LL,
         vb_pool_cfg ? static_cast<long long>(vb_pool_cfg->blk_cnt) : -1LL},
        OT_VB_INVALID_POOL_ID, [&]() -> ot_vb_pool {
            if (vb_pool_cfg == nullptr || !entry_used(*vb_pool_cfg)) return OT_VB_INVALID_POOL_ID;
            ot_vb_cfg one{};
            one.max_pool_cnt = 1;
            one.common_pool[0] = *vb_pool_cfg;
            if (!valid_cfg(one)) return OT_VB_INVALID_POOL_ID;
            auto& s = vb();
            std::lock_guard<std::mutex> lock(s.mu);
            if (!g_vb_ready.load() || s.pools.size() + 1 > s.conf.max_pool_cnt) return OT_VB_INVALID_POOL_ID;
            // The id is read before create_pools, which takes next_pool for the new pool.
            const ot_vb_pool id = s.next_pool;
            create_pools(s, one, kUserOwner);
            return id;
        },
        [](ot_vb_pool p) -> long long { return p == OT_VB_INVALID_POOL_ID ? -1LL : p; });
}

// Only user-made pools can be destroyed; all counts are checked before anything is removed, so a
// busy pool stays whole.
td_s32 ss_mpi_vb_destroy_pool(ot_vb_pool pool) {
    return core::call("ss_mpi_vb_destroy_pool", {pool == OT_VB_INVALID_POOL_ID ? -1LL : pool}, [&]() -> td_s32 {
        auto& s = vb();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.pools.find(pool);
        if (it == s.pools.end()) return OT_ERR_VB_UNEXIST;
        if (it->second->owner != kUserOwner) return OT_ERR_VB_NOT_PERM;
        for (const auto& b : it->second->blocks) {
            if (b->refs.load() != 0) return OT_ERR_VB_BUSY;
        }
        for (const auto& b : it->second->blocks) {
            core::registry_remove(b->phys);
            s.handles.erase(b->handle);
            s.by_phys.erase(b->phys);
        }
        s.pools.erase(it);
        return TD_SUCCESS;
    });
}

// The invalid pool id means searching the common pools, filtered by mmz_name; a named pool is used
// whatever its owner and ignores mmz_name.
ot_vb_blk ss_mpi_vb_get_blk(ot_vb_pool pool, td_u64 blk_size, const td_char* mmz_name) {
    return core::call_value<ot_vb_blk>("ss_mpi_vb_get_blk",
                                       {pool == OT_VB_INVALID_POOL_ID ? -1LL : pool, static_cast<long long>(blk_size)},
                                       OT_VB_INVALID_HANDLE, [&]() -> ot_vb_blk {
                                           if (blk_size == 0) return OT_VB_INVALID_HANDLE;
                                           auto& s = vb();
                                           std::lock_guard<std::mutex> lock(s.mu);
                                           if (!g_vb_ready.load()) return OT_VB_INVALID_HANDLE;
                                           if (pool == OT_VB_INVALID_POOL_ID)
                                               return take_from(s, kCommonOwner, blk_size, mmz_name);
                                           auto it = s.pools.find(pool);
                                           if (it == s.pools.end() || it->second->blk_size < blk_size)
                                               return OT_VB_INVALID_HANDLE;
                                           vb_block* b = take(s, *it->second);
                                           return b != nullptr ? b->handle : OT_VB_INVALID_HANDLE;
                                       });
}

// Forwards to vb_release, which takes the VB lock itself.
td_s32 ss_mpi_vb_release_blk(ot_vb_blk block) {
    return core::call("ss_mpi_vb_release_blk", {block}, [&]() -> td_s32 { return core::vb_release(block); });
}

// The second function reduces the address to 1 or 0.
td_phys_addr_t ss_mpi_vb_handle_to_phys_addr(ot_vb_blk block) {
    return core::call_value<td_phys_addr_t>(
        "ss_mpi_vb_handle_to_phys_addr", {block}, 0,
        [&]() -> td_phys_addr_t { return core::vb_phys_addr(block); },
        [](td_phys_addr_t p) -> long long { return p != 0 ? 1 : 0; });
}

ot_vb_pool ss_mpi_vb_handle_to_pool_id(ot_vb_blk block) {
    return core::call_value<ot_vb_pool>("ss_mpi_vb_handle_to_pool_id", {block}, OT_VB_INVALID_POOL_ID,
                                        [&]() -> ot_vb_pool { return core::vb_pool_id(block); });
}

// Maps any address inside a held block back to that block's handle.
ot_vb_blk ss_mpi_vb_phys_addr_to_handle(td_phys_addr_t phys_addr) {
    return core::call_value<ot_vb_blk>("ss_mpi_vb_phys_addr_to_handle", {}, OT_VB_INVALID_HANDLE,
                                       [&]() -> ot_vb_blk { return core::vb_find(phys_addr); });
}

}  // extern "C"
