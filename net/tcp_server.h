// TCP port 37256: the server for one SDK client (long protocol, byte ring 0).
// A new connection replaces the current client; a client that sends no
// keep-alive (cmd 0x80) for more than 9 s is closed.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/socket_app.h"

constexpr uint16_t TCP_SERVER_PORT = 37256;
constexpr int TCP_SERVER_NO_CLIENT = -10;
constexpr int64_t TCP_SERVER_KEEPALIVE_SEC = 9;  // closed when more seconds have passed

struct tcp_server_info_t {
    std::atomic<uint32_t> running;
    pthread_t send_thread;
    pthread_t parse_thread;
    pthread_t recv_thread;
    int listen_fd;
    char ip[16];
    uint16_t port;
    // Monotonic second of the accept or the last keep-alive.
    std::atomic<int64_t> last_active;
    // Descriptor of the client, TCP_SERVER_NO_CLIENT when none (for logs
    // and readers; the connection itself is `client`).
    std::atomic<int> client_fd;
    uint8_t listening;
    // 1 while a client is connected.
    std::atomic<uint32_t> client_connected;
    int epoll_fd;
    epoll_event events[2];  // the receive thread's
    uint32_t ring;
    // Guards every change of the client: accept, replacement and both ways
    // of ending it.
    std::mutex lock;
    net_conn_ptr client;
    uint64_t client_gen;  // epoll tag of the current client (under lock)
};

tcp_server_info_t* get_tcp_server_info(void);

// Starts TCP 37256: the listening socket on the module's address, then the
// threads "tcp_rcv", "tcp_snd" and "tcp_parse" (also when the socket could
// not be set up). 0, or -1 when already running.
int tcp_server_init(void);

// Thread bodies.
void* thread_tcp_server_sdk_data_recv(void* arg);
void* thread_tcp_server_sdk_send(void* arg);
void* thread_tcp_server_sdk_parse(void* arg);

// The keep-alive: renews the client's last-activity time.
void tcp_server_keepalive(void);
