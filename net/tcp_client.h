// The camera link: a TCP client to the camera.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// State of the camera link. The camera address and port are copied from
// net_config before each connection attempt; `lock` guards them together
// with net_config's camera fields, so that a change of the camera address
// never interleaves with that copy.
struct tcp_client_info_t {
    char camera_ip[16];
    uint32_t camera_port;
    // 1 while the TCP connection to the camera stands; cleared to make the
    // connector drop the link and connect again.
    std::atomic<uint32_t> link_up;
    std::mutex lock;
};

tcp_client_info_t* get_tcp_client_info(void);
