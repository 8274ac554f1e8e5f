// devroot [--bind PATH]... -- CMD [ARGS...]
//
// Runs CMD inside a fresh device root (see docs/devroot.md) and exits with
// CMD's status (128+signal when CMD was killed by a signal).
#include "init.h"
#include "reboot_stub.h"
#include "util.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace devroot {
namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: devroot [--bind HOSTPATH]... -- CMD [ARGS...]\n"
                 "Runs CMD inside a fresh device sandbox; exits with CMD's status.\n");
}

// Resolves symlinks and relative parts with realpath, so a --bind path that does not exist on the
// host ends devroot before anything is unshared.
std::string absolute(const std::string& p) {
    char buf[PATH_MAX];
    if (!realpath(p.c_str(), buf)) die("--bind " + p);
    return buf;
}

bool passes_through(const std::string& name) {
    static const char* const names[] = {"TERM",          "OCULON_SOURCE_DIR", "OCULON_BINARY_DIR",
                                        "OCULON_SANITIZER", "OCULON_TEST_TIMEOUT_SCALE",
                                        "ASAN_OPTIONS",     "TSAN_OPTIONS",      "UBSAN_OPTIONS",
                                        "LSAN_OPTIONS"};
    for (const char* n : names)
        if (name == n) return true;
    // Besides the exact names, any variable whose name starts with GTEST_ passes through; rfind at
    // position 0 is a prefix test.
    return name.rfind("GTEST_", 0) == 0;
}

// The command's whole environment: fixed values plus a few from the host.
std::vector<std::string> command_env() {
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=/root",
        "LANG=C.UTF-8",
        "DEVROOT=1",
        "DEVROOT_CAMERA_NETNS=/run/devroot/camera.netns",
        "DEVROOT_SERIAL_SOCK=/run/devroot/serial.sock",
    };
    // Entries without '=' are skipped. PATH and HOME are not in the pass-through list, so the
    // fixed values above always win over the host's.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos && passes_through(kv.substr(0, eq))) env.push_back(kv);
    }
    return env;
}

std::string self_exe() {
    char buf[PATH_MAX];
    // readlink does not add a terminating NUL, so one byte is kept free for the one written below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) die("readlink /proc/self/exe");
    buf[n] = '\0';
    return buf;
}

void write_proc(const std::string& path, const std::string& content) {
    Fd fd(check(open(path.c_str(), O_WRONLY | O_CLOEXEC), "open " + path));
    if (write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        die("write " + path);
}

// Without root, a user namespace in which the caller is root gives the
// sandbox the privileges it needs (over its own namespaces only).
void enter_user_namespace() {
    // The ids are read before the unshare because afterwards, until the maps are written, they
    // read as the overflow id.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    check(unshare(CLONE_NEWUSER), "unshare user namespace");
    // An unprivileged process must deny setgroups before the kernel lets it write gid_map.
    write_proc("/proc/self/setgroups", "deny");
    // Maps only root inside to the caller outside; for uid 1000 this writes "0 1000 1".
    write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
    write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

int run(int argc, char** argv) {
    InitSpec plan;
    int i = 1;
    // Parsing stops at "--" or at the first word not starting with '-'. A trailing "--bind" with
    // no value falls through to the unknown-option branch.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--bind" && i + 1 < argc) {
            plan.root.binds.push_back(absolute(argv[++i]));
        } else if (a.rfind("--bind=", 0) == 0) {
            plan.root.binds.push_back(absolute(a.substr(7)));
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a[0] == '-') {
            usage();
            return kSetupFailed;
        } else {
            break;
        }
    }
    if (i >= argc) {
        usage();
        return kSetupFailed;
    }
    plan.cmd.assign(argv + i, argv + argc);
    // Entered first so that the pid, mount and network unshares that follow have the privileges
    // they need.
    if (geteuid() != 0) enter_user_namespace();

    plan.root.source_dir = DEVROOT_SOURCE_DIR;
    plan.root.binary_dir = DEVROOT_BINARY_DIR;
    plan.root.keys_dir = DEVROOT_KEYS_DIR;
    plan.root.self_exe = self_exe();
    plan.env = command_env();
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) plan.cwd = cwd;

    sigset_t set = handled_signals();
    // Blocked before the fork so that a signal arriving before either signalfd exists stays
    // pending instead of taking its default action; the init inherits the mask.
    check(sigprocmask(SIG_BLOCK, &set, nullptr), "sigprocmask");
    int alive[2];
    check(pipe2(alive, O_CLOEXEC), "pipe");
    // Only the next child goes into the new pid namespace and becomes its PID 1; devroot itself
    // stays outside.
    check(unshare(CLONE_NEWPID), "unshare pid namespace");
    pid_t init = check(fork(), "fork");
    if (init == 0) {
        // The init drops its copy of the write end, or it would keep its own pipe open and never
        // see devroot go away.
        close(alive[1]);
        plan.alive_fd = alive[0];
        run_init(plan);
    }
    close(alive[0]);

    // Forward stop signals to the init until it exits; alive[1] stays open
    // as long as devroot lives.
    Fd sigfd(check(signalfd(-1, &set, SFD_CLOEXEC), "signalfd"));
    for (;;) {
        signalfd_siginfo si;
        ssize_t n = read(sigfd.get(), &si, sizeof si);
        if (n != sizeof si) {
            if (n < 0 && errno == EINTR) continue;
            die("read signalfd");
        }
        int sig = static_cast<int>(si.ssi_signo);
        // Only the init is reaped; the return follows the init's own convention, so an init killed
        // by SIGKILL gives 137.
        if (sig == SIGCHLD) {
            int status = 0;
            if (waitpid(init, &status, WNOHANG) == init) {
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            }
        } else if (sig != kRebootSignal) {
            kill(init, sig);
        }
    }
}

} // namespace
} // namespace devroot

int main(int argc, char** argv) {
    const char* base = std::strrchr(argv[0], '/');
    // The same binary is bound as /usr/local/sbin/reboot, so argv[0] "/usr/local/sbin/reboot" has
    // the base name "reboot" and runs the stub.
    if (std::strcmp(base ? base + 1 : argv[0], "reboot") == 0) return devroot::reboot_main();
    return devroot::run(argc, argv);
}
