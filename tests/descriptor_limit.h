// Tests at the descriptor limit: every descriptor number the test's process
// may still open taken, so that the code under test meets EMFILE as it would
// at the process's limit, and a thread's sleeps read through a descriptor
// opened beforehand.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// How often a thread has slept and been woken again
// (thread_state::voluntary_switches), read through a descriptor opened
// beforehand, so that it can still be read when no descriptor is left.
class SwitchCount {
public:
    explicit SwitchCount(pid_t tid)
        : fd_(::open(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~SwitchCount() {
        if (fd_ >= 0) ::close(fd_);
    }
    SwitchCount(const SwitchCount&) = delete;
    SwitchCount& operator=(const SwitchCount&) = delete;
    // -1 when the thread is gone.
    long now() const {
        char buf[4096];
        const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
        if (n <= 0) return -1;
        buf[n] = '\0';
        const char* at = std::strstr(buf, "\nvoluntary_ctxt_switches:");
        return at ? std::atol(at + std::strlen("\nvoluntary_ctxt_switches:")) : -1;
    }

private:
    int fd_;
};

// Every descriptor number this process may still open, taken: the soft
// limit is lowered to a few above the highest open descriptor and the free
// numbers below it are filled. Given back (limit and descriptors) by
// release() or on destruction.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest_fd() + 16);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        errno_ = errno;
    }
    ~DescriptorsExhausted() { release(); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
    // Why the last open failed (EMFILE once every number is taken).
    int error() const { return errno_; }
    // Lowers the soft limit further: a descriptor numbered limit or above
    // that is closed now cannot be opened again.
    void lower_to(int limit) {
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(limit);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    static int highest_fd() {
        int top = 0;
        DIR* d = ::opendir("/proc/self/fd");
        while (dirent* e = ::readdir(d)) top = std::max(top, std::atoi(e->d_name));
        ::closedir(d);
        return top;
    }
    rlimit saved_{};
    std::vector<int> taken_;
    int errno_ = 0;
};
