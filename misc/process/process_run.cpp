/*
 * Runs an outside program with posix_spawn and serves its pipes from one poll loop. process_run
 * checks the argument vector, makes close-on-exec pipes, and builds file actions and attributes
 * that set descriptors 0 to 2, reset signals and give the child its own process group. After the
 * spawn the parent closes the child's pipe ends, polls output, input and a pidfd until all are
 * finished or the time-out passes, then reaps the child. unique_fd and spawn_setup release
 * descriptors and spawn objects on every return path; run_captured calls process_run with fixed
 * options.
 */
#include "misc/process/process_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.h"

extern char** environ;

namespace {

// Owns one descriptor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes any held descriptor before taking the new one; with no argument it only closes.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool make_pipe(unique_fd& read_end, unique_fd& write_end) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child; only the dup2 file actions hand it the ends it
    // needs.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE reach
// the process: the signal is blocked in this thread for the write and, when
// the write raised it, taken back out of the pending set. The process-wide
// disposition is left alone.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE pending before the write is not this write's, so it is left to be delivered.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    const ssize_t n = write(fd, data, size);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec zero{};
        // A zero time-out takes the signal only if it is pending; only EINTR retries.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Restored because the signal calls may change errno and the caller tests it.
    errno = err;
    return n;
}

int pidfd_open_child(pid_t pid) {
    // Negative when pidfd_open fails; the loop then runs without watching the child.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void record_status(process_result& r, int status) {
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // In any other case the result keeps its defaults: exited false, exit_status -1,
        // term_signal 0.
        r.term_signal = WTERMSIG(status);
    }
}

void reap(pid_t pid, process_result& r) {
    int status = 0;
    // Only EINTR retries; any other error leaves the result marked as not exited.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            SYS_LOGE("waitpid %d: %s", static_cast<int>(pid), std::strerror(errno));
            return;
        }
    }
    record_status(r, status);
}

// File actions and attributes of one spawn, released on every path.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    spawn_setup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~spawn_setup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
};

}  // namespace

process_result process_run(const std::vector<std::string>& argv, const process_options& options) {
    process_result r;
    if (argv.empty() || argv[0].empty()) {
        SYS_LOGE("run: no program");
        return r;
    }
    for (const auto& a : argv) {
        // c_str() would cut such an argument at the zero byte, so the whole run is refused.
        if (a.find('\0') != std::string::npos) {
            SYS_LOGE("run %s: argument holds a zero byte", argv[0].c_str());
            return r;
        }
    }

    unique_fd in_read, in_write, out_read, out_write;
    const bool want_output = options.capture_stdout || options.capture_stderr;
    // Pipe ends already made are closed by their unique_fd destructors on this return.
    if ((options.input && !make_pipe(in_read, in_write)) || (want_output && !make_pipe(out_read, out_write))) {
        SYS_LOGE("pipe: %s", std::strerror(errno));
        return r;
    }

    spawn_setup s;
    if (options.input) {
        posix_spawn_file_actions_adddup2(&s.actions, in_read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.capture_stdout) {
        posix_spawn_file_actions_adddup2(&s.actions, out_write.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (options.capture_stderr) {
        // With both captures on, descriptors 1 and 2 share one pipe, so output and errors
        // interleave in one stream.
        posix_spawn_file_actions_adddup2(&s.actions, out_write.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Descriptors opened elsewhere in the process without O_CLOEXEC stay
    // here too.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

    // The child starts with no blocked signals and these eight at their default action, whatever
    // this process blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all_default;
    sigemptyset(&all_default);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&all_default, sig);
    }
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all_default);
    // Group 0 makes the child's pid its group id, so kill(-pid) reaches it and every descendant
    // that stays in the group.
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The strings of argv outlive the spawn, so the pointers stay valid for it.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envs;
    char** envp = environ;
    if (options.env) {
        for (const auto& e : *options.env) envs.push_back(const_cast<char*>(e.c_str()));
        envs.push_back(nullptr);
        envp = envs.data();
    }

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // A name without '/' goes to posix_spawnp, which searches PATH; otherwise the path is used as
    // given.
    const int rc = argv[0].find('/') == std::string::npos
                       ? posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), envp)
                       : posix_spawn(&pid, args[0], &s.actions, &s.attr, args.data(), envp);
    // The parent must drop the child's ends: with out_write still open here, the output pipe would
    // never reach end of file.
    in_read.reset();
    out_write.reset();
    if (rc != 0) {
        SYS_LOGE("run %s: %s", args[0], std::strerror(rc));
        return r;
    }
    r.started = true;

    // Non-blocking so a write into a nearly full pipe returns what fit instead of stalling the
    // loop.
    if (in_write) fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
    unique_fd pidfd(pidfd_open_child(pid));
    std::string_view pending = options.input.value_or(std::string_view{});
    // Empty input closes the pipe at once, so the child sees end of file immediately.
    if (in_write && pending.empty()) in_write.reset();
    bool child_done = false;
    char buf[4096];

    // Until the child has exited (seen through its pidfd) and its output is
    // at end of file; without a pidfd, until the output ends.
    while (out_read || in_write || (pidfd && !child_done)) {
        pollfd fds[3];
        nfds_t n = 0;
        int out_i = -1, in_i = -1, pid_i = -1;
        if (out_read) {
            out_i = static_cast<int>(n);
            fds[n++] = {out_read.get(), POLLIN, 0};
        }
        if (in_write) {
            in_i = static_cast<int>(n);
            fds[n++] = {in_write.get(), POLLOUT, 0};
        }
        if (pidfd && !child_done) {
            pid_i = static_cast<int>(n);
            fds[n++] = {pidfd.get(), POLLIN, 0};
        }
        int wait_ms = -1;
        if (options.timeout.count() > 0) {
            const auto left = options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - start);
            if (left.count() <= 0) {
                r.timed_out = true;
                break;
            }
            // The extra millisecond keeps poll from waking just before the deadline; the wait is
            // capped at 1,000,000 ms. Example: time-out 5000 ms, 4200 ms gone, wait 801 ms.
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1000 * 1000));
        }
        if (n == 0) break;
        const int ready = poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            SYS_LOGE("poll: %s", std::strerror(errno));
            break;
        }
        if (ready == 0) continue;  // the time-out is checked at the top
        if (out_i >= 0 && fds[out_i].revents != 0) {
            const ssize_t got = read(out_read.get(), buf, sizeof buf);
            if (got > 0) {
                // Bytes past the limit are still read, so the child never blocks on a full pipe,
                // but are not kept. Example: limit 1024, 1000 kept, 4096 read, 24 appended.
                const std::size_t room = options.output_limit - std::min(options.output_limit, r.output.size());
                r.output.append(buf, std::min(room, static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Zero is end of file; a hang-up or error event also reaches this read through
                // revents.
                out_read.reset();
            }
        }
        if (in_i >= 0 && fds[in_i].revents != 0) {
            const ssize_t put = write_no_sigpipe(in_write.get(), pending.data(), pending.size());
            if (put > 0) {
                // A partial write keeps the rest for the next POLLOUT.
                pending.remove_prefix(static_cast<std::size_t>(put));
                if (pending.empty()) in_write.reset();
            } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
                // EPIPE: the child does not read its input; what it does
                // with that is told by its exit status.
                in_write.reset();
            }
        }
        if (pid_i >= 0 && fds[pid_i].revents != 0) {
            // An exited child reads no more input, so the write end is closed; output is still
            // drained until end of file, which any process still holding the pipe can delay.
            child_done = true;
            in_write.reset();
        }
    }

    if (r.timed_out) {
        SYS_LOGE("run %s: no end within %lld ms, killed", args[0], static_cast<long long>(options.timeout.count()));
        // The leader is not reaped yet, so the group id still names its group.
        kill(-pid, SIGKILL);
    }
    // Closing the remaining ends before waitpid keeps a child blocked on either pipe from holding
    // up the reap when the loop ended early.
    in_write.reset();
    out_read.reset();
    reap(pid, r);
    return r;
}

int run_captured(const std::vector<std::string>& args, std::string& output) {
    process_options o;
    o.capture_stderr = true;
    o.output_limit = 1024;
    // The child's environment holds only LC_ALL=C; nothing else from this process is passed.
    o.env = std::vector<std::string>{"LC_ALL=C"};
    process_result r = process_run(args, o);
    output = std::move(r.output);
    // Not started, killed by a signal and timed out all give -1.
    return r.exited ? r.exit_status : -1;
}
