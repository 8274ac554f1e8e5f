// The TCP 37256 server link's state.
//
// Only what the housekeeping thread reads is here so far; the transports
// complete the record.
#pragma once

#include <atomic>
#include <cstdint>

struct tcp_server_info_t {
    // 1 while an SDK client is connected.
    std::atomic<uint32_t> client_connected{0};
};

tcp_server_info_t* get_tcp_server_info(void);
