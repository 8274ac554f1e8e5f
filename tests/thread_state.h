// What another thread of this process is doing, as the kernel shows it: the
// system call it sleeps in. Tests wait for a thread to block where they
// expect it instead of sleeping for a while and hoping it got there.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace thread_state {

// Number of the system call thread tid is in, -1 while it runs in user space
// (or is gone).
inline long syscall_of(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(f >> nr)) return -1;
    return nr;
}

// True while tid waits in one of the given calls (a futex for a contended
// mutex, semop or semtimedop for a System V semaphore, ...).
inline bool blocked_in(pid_t tid, std::initializer_list<long> calls) {
    const long nr = syscall_of(tid);
    for (long c : calls) {
        if (nr == c) return true;
    }
    return false;
}

// How often tid has given up the processor by itself (it slept and was woken
// again), -1 when it is gone. A thread blocked in a call keeps the count
// still; a signal that breaks the call wakes it, and the count grows even
// when a sanitizer's runtime defers the handler.
inline long voluntary_switches(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            std::istringstream in(line.substr(line.find(':') + 1));
            long n = -1;
            in >> n;
            return n;
        }
    }
    return -1;
}

// True while some thread of this process sleeps in a futex wait on the word
// at addr: a thread blocked on a contended std::mutex waits on the mutex's
// own address (its lock word comes first).
inline bool some_thread_waits_on(const void* addr) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream f(task.path() / "syscall");
        long nr = -1;
        std::string arg;
        if (!(f >> nr >> arg) || nr != SYS_futex) continue;
        if (std::stoull(arg, nullptr, 16) == reinterpret_cast<uintptr_t>(addr)) return true;
    }
    return false;
}

}  // namespace thread_state
