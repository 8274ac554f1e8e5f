// /usr/local/sbin/reboot inside the device root (the devroot binary bound
// there, dispatched on its name): records the request and, unless recording
// only, has the sandbox's init end the device.
#include "reboot_stub.h"

#include "init.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace devroot {

int reboot_main() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[64];
    int len = std::snprintf(line, sizeof line, "%ld.%09ld\n", static_cast<long>(ts.tv_sec),
                            static_cast<long>(ts.tv_nsec));
    int fd = open("/run/devroot/reboot.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1 || write(fd, line, static_cast<size_t>(len)) != len) {
        std::perror("reboot: /run/devroot/reboot.log");
        return 1;
    }
    close(fd);
    if (access("/run/devroot/reboot-record-only", F_OK) == 0) return 0;

    // Only ever signal the sandbox's own init.
    char comm[32] = {};
    FILE* f = std::fopen("/proc/1/comm", "r");
    bool ours = f && std::fgets(comm, sizeof comm, f) && std::string(comm) == std::string(kInitName) + "\n";
    if (f) std::fclose(f);
    if (!ours) {
        std::fprintf(stderr, "reboot: not inside a device sandbox\n");
        return 1;
    }
    kill(1, kRebootSignal);
    for (;;) pause();  // the init kills the device, this process included
}

} // namespace devroot
