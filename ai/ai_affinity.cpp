/*
 * Pins AI threads to the CPUs they ask for, narrowed to the set the thread already has.
 * ai_pin_thread intersects the requested CPUs with the thread's current affinity and falls back to
 * the whole current set when they do not overlap. It logs such a departure once per distinct
 * requested set, using describe to print sets compactly and first_departure to remember, under a
 * mutex, which requested sets were reported already.
 */
#include "ai/ai_affinity.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace {

// "0,1" or "4-7,9": the CPUs of a set, ranges joined.
std::string describe(const cpu_set_t& set) {
    std::string s;
    // Walks the set in order and extends each run of set CPUs to its end. {0,1} prints "0,1"
    // because a run of two is joined with a comma; {4,5,6,7,9} prints "4-7,9".
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        int last = c;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!s.empty()) s += ',';
        s += std::to_string(c);
        if (last > c) s += (last == c + 1 ? "," : "-") + std::to_string(last);
        c = last;
    }
    return s;
}

// Whether this named set's departure was logged already (and now is).
bool first_departure(const cpu_set_t& named) {
    // Shared by every pinned thread, so the list of reported sets is guarded; each distinct
    // requested set is stored once and never removed.
    static std::mutex mu;
    static std::vector<cpu_set_t> logged;
    std::lock_guard<std::mutex> lock(mu);
    for (const cpu_set_t& s : logged) {
        if (CPU_EQUAL(&s, &named)) return false;
    }
    logged.push_back(named);
    return true;
}

}  // namespace

int ai_pin_thread(std::initializer_list<int> cpus) {
    cpu_set_t named;
    CPU_ZERO(&named);
    for (int c : cpus) {
        // CPU numbers outside [0, CPU_SETSIZE) are dropped silently.
        if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &named);
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int r = pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed);
    if (r != 0) {
        // Without the thread's own set nothing narrows the named one.
        allowed = named;
    }
    cpu_set_t use;
    // Named {0,1} with allowed {1,2,3} gives {1} and the "partly outside" warning; named {2,3}
    // with allowed {0,1} is empty, so the thread keeps {0,1}.
    CPU_AND(&use, &named, &allowed);
    const bool none = CPU_COUNT(&use) == 0;
    if (none) use = allowed;
    if (!CPU_EQUAL(&use, &named) && first_departure(named)) {
        if (none) {
            AI_LOGW("CPUs %s are not among the process's CPUs (%s): the thread stays on %s", describe(named).c_str(),
                    describe(allowed).c_str(), describe(use).c_str());
        } else {
            AI_LOGW("CPUs %s are partly outside the process's CPUs (%s): the thread is pinned to %s",
                    describe(named).c_str(), describe(allowed).c_str(), describe(use).c_str());
        }
    }
    r = pthread_setaffinity_np(pthread_self(), sizeof use, &use);
    if (r != 0) AI_LOGE("pthread_setaffinity_np:%s", std::strerror(r));
    return r;
}
