// What another thread of this process is doing, as the kernel shows it: the
// system call it sleeps in. Tests wait for a thread to block where they
// expect it instead of sleeping for a while and hoping it got there.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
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

}  // namespace thread_state
