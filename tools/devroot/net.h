// The device's network: eth0 (192.168.144.60/24) in the sandbox's network
// namespace, wired by a veth pair to cam0 (192.168.144.25/24) in a second
// namespace kept as /run/devroot/camera.netns.
#pragma once

namespace devroot {

inline constexpr const char* kCameraNetns = "/run/devroot/camera.netns";

// Runs in the init after the pivot, inside the sandbox's network namespace.
void setup_network();

} // namespace devroot
