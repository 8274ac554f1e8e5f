// UDP port 37260: a datagram server (small protocol, small link 1, byte
// ring 2) that answers the sender of the most recent datagram.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr uint16_t UDP_SERVER_PORT = 37260;

struct udp_server_info_t {
    std::atomic<uint32_t> running;
    pthread_t recv_thread;
    pthread_t send_thread;
    pthread_t parse_thread;
    int fd;
    char ip[16];
    uint16_t port;
    // 1 after a datagram was received, 0 after a receive error.
    std::atomic<uint32_t> peer_valid;
    uint32_t ready;  // the socket was set up
    // The last sender, under peer_lock.
    sockaddr_in peer;
    socklen_t peer_len;
    int epoll_fd;
    epoll_event events[2];  // the receive thread's
    uint32_t ring;
    std::mutex peer_lock;
};

udp_server_info_t* get_udp_server_info(void);

// Starts UDP 37260 on the module's address and its three threads; a second
// call logs and does nothing.
void udp_server_init(void);

void* thread_udp_server_sdk_data_recv(void* arg);
void* thread_udp_server_sdk_send(void* arg);
void* thread_udp_server_sdk_parse(void* arg);
