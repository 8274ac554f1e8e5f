// The memory registry: host memory behind fake physical addresses, and the
// mappings made through ss_mpi_sys_mmap.
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "mpi_core.h"

namespace ss_mpi_core {
namespace {

// Fake physical addresses start above 4 GiB, so an address cut to 32 bits
// somewhere never finds a block, and go up only.
constexpr td_phys_addr_t kPhysBase = 0x100000000ULL;
// Every region's fake range is rounded up to a multiple of this and followed by one more page, so
// neighbouring regions never touch.
constexpr td_u64 kPageSize = 4096;

// A registered host block; refs null marks a block that stays live until removed, otherwise the
// block counts as live only while the pointed-to counter is nonzero.
struct region {
    td_u64 len;
    td_u8* virt;
    const std::atomic<td_u32>* refs;
    bool live() const { return refs == nullptr || refs->load(std::memory_order_acquire) != 0; }
};

// Both maps are written together under mu, so each by_virt entry names a by_phys key; next is
// never lowered, not even by registry_clear.
struct registry {
    std::shared_mutex mu;
    std::map<td_phys_addr_t, region> by_phys;
    std::map<const td_u8*, td_phys_addr_t> by_virt;
    td_phys_addr_t next = kPhysBase;
};

registry& reg() {
    static registry r;
    return r;
}

// Counts each (pointer, length) pair that was mapped; count is the sum over all pairs, so the same
// pair mapped twice adds two.
struct mapping_table {
    std::mutex mu;
    std::map<std::pair<const void*, td_u64>, std::size_t> maps;
    std::size_t count = 0;
};

mapping_table& maps() {
    static mapping_table m;
    return m;
}

// Checks that [start, start + len) lies inside the outer range without forming either end sum, so
// large values cannot wrap; e.g. outer 0x1000/0x100 and 0x1080/0x80 gives 0x80 <= 0x80, true.
bool inside(td_u64 start, td_u64 len, td_u64 outer_start, td_u64 outer_len) {
    return start >= outer_start && len <= outer_len && start - outer_start <= outer_len - len;
}

}  // namespace

host_buffer host_alloc(td_u64 len) {
    if (len == 0) return host_buffer{};
    return host_buffer(static_cast<td_u8*>(std::calloc(1, static_cast<std::size_t>(len))));
}

td_phys_addr_t registry_add(td_u8* virt, td_u64 len, const std::atomic<td_u32>* refs) {
    auto& r = reg();
    std::unique_lock<std::shared_mutex> lock(r.mu);
    td_phys_addr_t phys = r.next;
    // One unused page after every region.
    r.next += (len + kPageSize - 1) / kPageSize * kPageSize + kPageSize;
    r.by_phys[phys] = region{len, virt, refs};
    r.by_virt[virt] = phys;
    return phys;
}

void registry_remove(td_phys_addr_t phys) {
    auto& r = reg();
    std::unique_lock<std::shared_mutex> lock(r.mu);
    auto it = r.by_phys.find(phys);
    if (it == r.by_phys.end()) return;
    r.by_virt.erase(it->second.virt);
    r.by_phys.erase(it);
}

td_u8* registry_virt(td_phys_addr_t phys, td_u64 len) {
    auto& r = reg();
    std::shared_lock<std::shared_mutex> lock(r.mu);
    // upper_bound then one step back finds the last region starting at or below phys; a phys below
    // every region returns null.
    auto it = r.by_phys.upper_bound(phys);
    if (it == r.by_phys.begin()) return nullptr;
    --it;
    if (!inside(phys, len, it->first, it->second.len) || !it->second.live()) return nullptr;
    return it->second.virt + (phys - it->first);
}

bool registry_check_virt(const void* virt, td_u64 len, td_phys_addr_t* phys) {
    auto& r = reg();
    std::shared_lock<std::shared_mutex> lock(r.mu);
    const auto* p = static_cast<const td_u8*>(virt);
    auto it = r.by_virt.upper_bound(p);
    if (it == r.by_virt.begin()) return false;
    --it;
    // at() cannot miss, because add and remove keep the two maps in step under the same lock.
    const region& rg = r.by_phys.at(it->second);
    auto start = reinterpret_cast<std::uintptr_t>(it->first);
    auto at = reinterpret_cast<std::uintptr_t>(p);
    if (!inside(at, len, start, rg.len) || !rg.live()) return false;
    if (phys != nullptr) *phys = it->second + (at - start);
    return true;
}

void registry_clear() {
    auto& r = reg();
    std::unique_lock<std::shared_mutex> lock(r.mu);
    r.by_phys.clear();
    r.by_virt.clear();
}

std::size_t registry_size() {
    auto& r = reg();
    std::shared_lock<std::shared_mutex> lock(r.mu);
    return r.by_phys.size();
}

// Succeeds only for a range inside one live region, and returns the host pointer for it; the pair
// is counted only after the lookup succeeds.
void* mapping_add(td_phys_addr_t phys, td_u64 len) {
    td_u8* virt = registry_virt(phys, len);
    if (virt == nullptr) return nullptr;
    auto& m = maps();
    std::lock_guard<std::mutex> lock(m.mu);
    ++m.maps[{virt, len}];
    ++m.count;
    return virt;
}

// The caller must pass the exact pointer and length that mapping_add gave back; a pair with no
// mappings left is erased.
bool mapping_remove(const void* virt, td_u64 len) {
    auto& m = maps();
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = m.maps.find({virt, len});
    if (it == m.maps.end()) return false;
    if (--it->second == 0) m.maps.erase(it);
    --m.count;
    return true;
}

std::size_t mapping_count() {
    auto& m = maps();
    std::lock_guard<std::mutex> lock(m.mu);
    return m.count;
}

void mapping_clear() {
    auto& m = maps();
    std::lock_guard<std::mutex> lock(m.mu);
    m.maps.clear();
    m.count = 0;
}

}  // namespace ss_mpi_core
