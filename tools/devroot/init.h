// The sandbox's init: PID 1 of the new pid namespace. It builds the device
// root, starts the command as its child, relays the serial port, forwards
// stop signals, reaps orphans and ends everything when the command ends.
#pragma once

#include "root.h"

#include <csignal>
#include <string>
#include <vector>

namespace devroot {

// The init's name (its /proc/1/comm) and the signal by which the reboot
// stub asks it to end the device.
inline constexpr const char* kInitName = "devroot-init";
inline constexpr int kRebootSignal = SIGUSR2;

struct InitSpec {
    RootSpec root;
    std::vector<std::string> cmd;
    std::vector<std::string> env;  // "NAME=value", the command's whole environment
    std::string cwd;               // entered inside the root when it exists there
    int alive_fd = -1;             // read end of a pipe whose writer is devroot
};

// The signals that devroot and its init handle; blocked in both from before
// the fork on, and read through signalfd.
sigset_t handled_signals();

[[noreturn]] void run_init(const InitSpec& plan);

} // namespace devroot
