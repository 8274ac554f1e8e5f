// TCP port 37260: the server for one external client at a time (small
// protocol, small link 2, byte ring 3). Further connections wait in the
// listen backlog; a client without a heartbeat (small cmd 0x00) for more
// than 4 s is closed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/socket_app.h"

constexpr uint16_t TCP_SDK_SERVER_PORT = 37260;
constexpr int TCP_SDK_SERVER_NO_CLIENT = -10;
constexpr int64_t TCP_SDK_SERVER_HEARTBEAT_SEC = 4;  // closed when more seconds have passed

struct tcp_sdk_server_info_t {
    std::atomic<uint32_t> running;
    pthread_t recv_thread;  // accepts and receives
    pthread_t send_thread;
    pthread_t parse_thread;
    int listen_fd;
    char ip[16];
    uint16_t port;
    uint8_t listening;
    std::atomic<int> client_fd;  // TCP_SDK_SERVER_NO_CLIENT when none
    std::atomic<uint32_t> client_connected;
    // Monotonic second of the accept or the last heartbeat.
    std::atomic<int64_t> last_heartbeat;
    uint32_t ring;
    // Guards every change of the client.
    std::mutex lock;
    net_conn_ptr client;
};

tcp_sdk_server_info_t* get_tcp_sdk_server_info(void);

// Starts TCP 37260 on the module's address and its three threads. 0, or -1
// when already running.
int tcp_sdk_server_init(void);

void* thread_tcp_sdk_server_ex_sdk_data_recv(void* arg);
void* thread_tcp_sdk_server_ex_sdk_send(void* arg);
void* thread_tcp_sdk_server_ex_sdk_parse(void* arg);

// The heartbeat: renews the client's last-heartbeat time.
void tcp_sdk_server_heartbeat(void);
