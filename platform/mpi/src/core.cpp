// Call log, fault injection, module hooks and the test-support entry points.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "mpi_core.h"
#include "ss_mpi_sys.h"
#include "ss_mpi_test.h"

namespace ss_mpi_core {
namespace detail {
// Always equals the length of the fault list: inject_fault adds one, take_fault subtracts one when
// it erases a fault, and clear_faults subtracts the whole count, each under the test-state mutex.
std::atomic<int> faults_armed{0};
// Written by enable_call_log and read by record, both while holding the test-state mutex.
std::atomic<bool> log_on{false};
}  // namespace detail

namespace {

// The log keeps the newest entries only, so a forgotten log cannot grow
// without bound in a long run.
constexpr std::size_t kMaxLogEntries = 1U << 16;

// is_status tells call_log_lines to print a nonzero result in hex rather than in decimal.
struct log_entry {
    ss_mpi_test::call_record rec;
    bool is_status;
};

// One mutex guards both the fault list and the log.
struct test_state {
    std::mutex mu;
    std::vector<ss_mpi_test::fault> faults;
    std::deque<log_entry> log;
};

// The function-local static is built on first use, and C++ makes that first construction
// thread-safe.
test_state& tstate() {
    static test_state s;
    return s;
}

// `want` must be a prefix of `got`: want {3} matches got {3, 7}, and an empty `want` matches every
// call.
bool args_match(const std::vector<long long>& want, arg_list got) {
    if (want.size() > got.size()) return false;
    return std::equal(want.begin(), want.end(), got.begin());
}

struct module_table {
    std::mutex mu;
    std::map<int, module_hooks> hooks;
};

module_table& modules() {
    static module_table t;
    return t;
}

}  // namespace

namespace detail {

// The first matching fault in injection order decides. Its skip count runs down first, so with
// skip 2 the first two matching calls pass and the third gets the status. A fault with times 0 or
// below never expires. Any other fault is erased when its count reaches zero, and the function
// returns at once so the erased iterator is not used again.
std::optional<td_s32> take_fault(const char* name, arg_list args) {
    auto& s = tstate();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (it->call != name || !args_match(it->args, args)) continue;
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        td_s32 status = it->status;
        if (it->times > 0 && --it->times == 0) {
            s.faults.erase(it);
            faults_armed.fetch_sub(1, std::memory_order_release);
        }
        return status;
    }
    return std::nullopt;
}

void record(const char* name, arg_list args, long long result, bool injected, bool is_status) {
    auto& s = tstate();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!log_on.load(std::memory_order_relaxed)) return;
    // At the cap the oldest entry goes first, so the log never holds more than 65,536 entries.
    if (s.log.size() >= kMaxLogEntries) s.log.pop_front();
    s.log.push_back({{name, std::vector<long long>(args), result, injected}, is_status});
}

}  // namespace detail

void register_module(ot_mod_id mod, module_hooks hooks) {
    auto& t = modules();
    std::lock_guard<std::mutex> lock(t.mu);
    // A second registration under the same id replaces the earlier hooks.
    t.hooks[mod] = std::move(hooks);
}

// The hooks are copied out under the lock and called after it is released, so a reset hook can
// call register_module without deadlocking on this non-recursive mutex. With sys_exit_only set,
// only modules that set on_sys_exit are reset.
void reset_modules(bool sys_exit_only) {
    std::vector<std::function<void()>> resets;
    {
        auto& t = modules();
        std::lock_guard<std::mutex> lock(t.mu);
        for (auto& [mod, h] : t.hooks) {
            if (!sys_exit_only || h.on_sys_exit) resets.push_back(h.reset);
        }
    }
    for (auto& r : resets) r();
}

// Uses the same copy-then-call pattern as reset_modules and sums every module's count.
std::size_t module_objects() {
    std::vector<std::function<std::size_t()>> counters;
    {
        auto& t = modules();
        std::lock_guard<std::mutex> lock(t.mu);
        for (auto& [mod, h] : t.hooks) counters.push_back(h.objects);
    }
    std::size_t n = 0;
    for (auto& c : counters) n += c();
    return n;
}

}  // namespace ss_mpi_core

namespace ss_mpi_test {

using namespace ss_mpi_core;

void reset() {
    clear_faults();
    enable_call_log(false);
    clear_call_log();
    sys_force_reset();
    bind_clear();
    reset_modules(false);
    vb_force_reset();
    mapping_clear();
    registry_clear();
}

// New faults are appended, so an earlier fault for the same call and arguments takes precedence
// until it expires.
void inject_fault(const fault& f) {
    auto& s = tstate();
    std::lock_guard<std::mutex> lock(s.mu);
    s.faults.push_back(f);
    detail::faults_armed.fetch_add(1, std::memory_order_release);
}

void clear_faults() {
    auto& s = tstate();
    std::lock_guard<std::mutex> lock(s.mu);
    detail::faults_armed.fetch_sub(static_cast<int>(s.faults.size()), std::memory_order_release);
    s.faults.clear();
}

void enable_call_log(bool on) {
    auto& s = tstate();
    std::lock_guard<std::mutex> lock(s.mu);
    detail::log_on.store(on, std::memory_order_relaxed);
}

void clear_call_log() {
    auto& s = tstate();
    std::lock_guard<std::mutex> lock(s.mu);
    s.log.clear();
}

// Copies the log under the lock, so the caller gets a snapshot that later calls cannot change.
std::vector<call_record> call_log() {
    auto& s = tstate();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<call_record> out;
    out.reserve(s.log.size());
    for (const auto& e : s.log) out.push_back(e.rec);
    return out;
}

// An empty prefix matches every name. Call "f" with args {1, 2} and result 5 gives "f(1,2)=5". A
// nonzero status of -1 prints as 0xffffffff, and that text fits the 16-byte buffer.
std::vector<std::string> call_log_lines(const std::string& prefix) {
    auto& s = tstate();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::string> out;
    for (const auto& e : s.log) {
        if (e.rec.name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string line = e.rec.name + "(";
        for (std::size_t i = 0; i < e.rec.args.size(); ++i) {
            if (i != 0) line += ",";
            line += std::to_string(e.rec.args[i]);
        }
        line += ")=";
        if (e.is_status && e.rec.result != 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(e.rec.result));
            line += hex;
        } else {
            line += std::to_string(e.rec.result);
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> call_log_lines() { return call_log_lines(""); }

// Each count is read on its own, so the counts together are not one atomic snapshot.
leak_counts leaks() {
    leak_counts c;
    c.vb_blocks_held = vb_held_blocks();
    c.vb_pools = vb_pool_count();
    c.mmz_blocks = mmz_count();
    c.mappings = mapping_count();
    c.binds = bind_count();
    c.module_objects = module_objects();
    return c;
}

}  // namespace ss_mpi_test
