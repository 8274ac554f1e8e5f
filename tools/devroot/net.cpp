#include "net.h"

#include "util.h"

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace devroot {
namespace {

// Runs `ip -batch -` with `commands`, in the network namespace `netns_fd`
// (or the caller's when -1).
void run_ip(const std::string& commands, int netns_fd) {
    int p[2];
    check(pipe2(p, O_CLOEXEC), "pipe");
    pid_t pid = check(fork(), "fork");
    if (pid == 0) {
        if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) == -1) die("setns camera");
        dup2(p[0], STDIN_FILENO);
        const char* argv[] = {"ip", "-batch", "-", nullptr};
        const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
        execve("/usr/sbin/ip", const_cast<char**>(argv), const_cast<char**>(envp));
        execve("/usr/bin/ip", const_cast<char**>(argv), const_cast<char**>(envp));
        die("exec ip");
    }
    close(p[0]);
    Fd in(p[1]);
    if (write(in.get(), commands.data(), commands.size()) != static_cast<ssize_t>(commands.size()))
        die("write to ip");
    in.reset();
    int status = 0;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR) die("waitpid ip");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("network set-up failed: ip -batch:\n" + commands);
}

} // namespace

void setup_network() {
    Fd device(check(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC), "open netns"));

    // The camera's namespace: made by a second unshare and kept alive by a
    // bind mount of its nsfs file, then back into the device's namespace.
    check(unshare(CLONE_NEWNET), "unshare camera netns");
    write_file(kCameraNetns, "", 0644);
    check(mount("/proc/self/ns/net", kCameraNetns, nullptr, MS_BIND, nullptr), "bind camera netns");
    Fd camera(check(open(kCameraNetns, O_RDONLY | O_CLOEXEC), "open camera netns"));
    check(setns(device.get(), CLONE_NEWNET), "setns device netns");

    // Both veth ends are born inside the sandbox: eth0 here, cam0 directly
    // in the camera's namespace. No route: the product sets its own.
    run_ip(std::string("link add eth0 type veth peer name cam0 netns ") + kCameraNetns + "\n"
           "addr add 192.168.144.60/24 dev eth0\n"
           "link set eth0 up\n"
           "link set lo up\n",
           -1);
    run_ip("addr add 192.168.144.25/24 dev cam0\n"
           "link set cam0 up\n"
           "link set lo up\n",
           camera.get());
}

} // namespace devroot
