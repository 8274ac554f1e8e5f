#include "init.h"

#include "net.h"
#include "serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace devroot {

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, kRebootSignal}) sigaddset(&set, s);
    return set;
}

namespace {

constexpr const char* kHostname = "oculon";

// The device may neither set the clock nor reboot the machine.
void drop_capabilities() {
    constexpr int dropped[] = {CAP_SYS_TIME, CAP_SYS_BOOT};
    for (int cap : dropped)
        check(prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), "drop capability from bounding set");
    __user_cap_header_struct hdr {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] {};
    check(static_cast<int>(syscall(SYS_capget, &hdr, data)), "capget");
    for (int cap : dropped) {
        uint32_t bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    check(static_cast<int>(syscall(SYS_capset, &hdr, data)), "capset");
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

// Starts the command in a process group of its own, so that a forwarded
// signal reaches it and its children the way a terminal's would.
pid_t start_command(const InitSpec& plan) {
    pid_t pid = check(fork(), "fork");
    if (pid == 0) {
        setpgid(0, 0);
        for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, kRebootSignal}) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        drop_capabilities();
        if (plan.cwd.empty() || chdir(plan.cwd.c_str()) == -1) check(chdir("/"), "chdir /");
        std::vector<char*> env;
        for (const std::string& e : plan.env) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& a : plan.cmd) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        environ = env.data();
        execvp(argv[0], argv.data());
        int err = errno;
        std::fprintf(stderr, "devroot: %s: %s\n", argv[0], std::strerror(err));
        _exit(err == ENOENT ? 127 : 126);
    }
    setpgid(pid, pid);
    return pid;
}

// Kills whatever is left in the namespace, reaps it, and exits.
[[noreturn]] void finish(int status) {
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    _exit(status);
}

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return kSetupFailed;
}

void forward(pid_t cmd, int sig) {
    // To the command's process group; also to the command itself if it
    // has moved to a group of its own.
    kill(-cmd, sig);
    pid_t group = getpgid(cmd);
    if (group != -1 && group != cmd) kill(cmd, sig);
}

} // namespace

[[noreturn]] void run_init(const InitSpec& plan) {
    prctl(PR_SET_NAME, kInitName, 0, 0, 0);
    // If devroot dies, so does the init, and with it the whole namespace.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    pollfd alive {plan.alive_fd, POLLIN, 0};
    if (poll(&alive, 1, 0) > 0) _exit(kSetupFailed);

    // Not in the host terminal's session: stop signals come from devroot.
    setsid();
    check(unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS), "unshare");
    check(sethostname(kHostname, std::strlen(kHostname)), "sethostname");

    SerialPty pty = build_root(plan.root);
    setup_network();
    SerialRelay relay(std::move(pty));

    sigset_t set = handled_signals();
    Fd sigfd(check(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK), "signalfd"));
    pid_t cmd = start_command(plan);

    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back(pollfd{sigfd.get(), POLLIN, 0});
        fds.push_back(pollfd{plan.alive_fd, POLLIN, 0});
        relay.add_poll_fds(fds);
        if (poll(fds.data(), fds.size(), -1) == -1) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (fds[1].revents) finish(kSetupFailed);  // devroot is gone
        signalfd_siginfo si;
        while (read(sigfd.get(), &si, sizeof si) == sizeof si) {
            int sig = static_cast<int>(si.ssi_signo);
            if (sig == SIGCHLD) {
                int status = 0;
                pid_t pid;
                while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
                    if (pid == cmd) finish(exit_status(status));
            } else if (sig == kRebootSignal) {
                std::fprintf(stderr, "devroot: reboot requested\n");
                finish(0);
            } else {
                forward(cmd, sig);
            }
        }
        relay.handle(fds);
    }
}

} // namespace devroot
