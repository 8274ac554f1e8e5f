// A power cut at a chosen write: a program runs as a traced child process
// and is killed with SIGKILL as it enters its n-th system call that changes
// a file (an open for writing, a write to a file, fsync, rename, unlink,
// truncate). What it had written before that call is on disk, nothing after
// it, as after a cut of the power once the earlier writes were flushed.
#pragma once

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace power_cut {

struct outcome {
    int changes = 0;      // file-changing calls the child entered (the cut one included)
    bool killed = false;  // the cut came
    int status = -1;      // exit status when it ran to its end
};

inline bool changes_files(const __ptrace_syscall_info& info) {
    const auto nr = static_cast<long>(info.entry.nr);
    const auto* a = info.entry.args;
    const auto writes = [](unsigned long long flags) {
        return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    };
    switch (nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
        return a[0] > 2;  // not the console
    case SYS_openat:
        return writes(a[2]);
#ifdef SYS_open
    case SYS_open:
        return writes(a[1]);
#endif
#ifdef SYS_creat
    case SYS_creat:
#endif
#ifdef SYS_rename
    case SYS_rename:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_truncate:
        return true;
    default:
        return false;
    }
}

// The child's environment: this process's own, with the leak check off.
// The leak check runs as a sanitized program exits and cannot work under
// ptrace, so it would fail and replace the program's own exit status with 1.
inline std::vector<std::string> child_environment() {
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    std::string lsan = "LSAN_OPTIONS=detect_leaks=0";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            asan = std::string(*e) + ":detect_leaks=0";  // the last setting of a flag wins
        } else if (std::strncmp(*e, "LSAN_OPTIONS=", 13) == 0) {
            lsan = std::string(*e) + ":detect_leaks=0";
        } else {
            env.emplace_back(*e);
        }
    }
    env.push_back(asan);
    env.push_back(lsan);
    return env;
}

// Runs argv (a program path and its arguments) and cuts it at its cut-th
// file-changing call; cut 0 lets it run to its end (and counts its calls).
inline outcome run(const std::vector<std::string>& argv, int cut) {
    outcome out;
    // Made before the fork: the child only calls ptrace and execve.
    std::vector<char*> args;
    for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = child_environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(args[0], args.data(), envp.data());  // stops with SIGTRAP once the program is loaded
        _exit(127);
    }
    if (pid < 0) return out;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return out;
    // An exec the program makes of itself (a sanitizer runtime may) stops
    // as an event, not as a signal to pass on.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    int pass_signal = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, pass_signal);
        pass_signal = 0;
        if (waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status)) {
            out.status = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status)) break;
        if ((status >> 16) != 0) continue;  // a ptrace event
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_signal = WSTOPSIG(status);  // the child's own signal
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !changes_files(info)) continue;
        if (++out.changes == cut) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) == pid && !WIFSIGNALED(status) && !WIFEXITED(status)) {
            }
            out.killed = true;
            break;
        }
    }
    return out;
}

}  // namespace power_cut
