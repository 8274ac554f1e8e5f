// The device root: a private mount tree that pivot_root makes the
// process's "/", laid out like the device's file system.
#pragma once

#include "util.h"

#include <string>
#include <vector>

namespace devroot {

// Where the sandbox keeps its own files inside the root.
inline constexpr const char* kRunDir = "/run/devroot";

struct RootSpec {
    std::string source_dir;          // bound read-only
    std::string binary_dir;          // bound read-write (after the source tree)
    std::vector<std::string> binds;  // --bind paths, read-write
    std::string keys_dir;            // copied to /app/cfg/keys
    std::string self_exe;            // bound as /usr/local/sbin/reboot
};

// The pseudo-terminal behind /dev/ttyAMA4.
struct SerialPty {
    Fd master;
    Fd slave;  // held open by the init so the master never reads EIO
};

// Builds the root in the calling process's (already unshared, private) mount
// namespace and pivots into it. /proc is mounted for the caller's pid
// namespace. Dies on any error.
SerialPty build_root(const RootSpec& plan);

} // namespace devroot
