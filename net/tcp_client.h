// The camera link: a TCP client to the camera (long protocol, byte ring 1),
// up only while someone needs the camera: a TCP 37256 client, a TCP 37260
// client, or `rtsp_enable`.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

struct tcp_client_info_t {
    pthread_t recv_thread;  // "client_recv"
    pthread_t send_thread;  // "client_send"
    int sock;
    // Copied from net_config before each connection attempt. `lock` guards
    // them together with net_config's camera fields, so that a change of the
    // camera address never interleaves with that copy.
    char camera_ip[16];
    uint32_t camera_port;
    // 1 while the TCP connection to the camera stands; cleared to make the
    // connector drop the link (and connect again while it is wanted).
    std::atomic<uint32_t> link_up;
    // Set by small cmd 0x0B: non-zero keeps the camera link wanted without
    // any client.
    std::atomic<uint8_t> rtsp_enable;
    uint32_t ring;  // byte ring 1
    uint32_t link;  // long link 0
    std::mutex lock;
    std::atomic<uint32_t> running;  // the connector was started
    pthread_t connector_thread;
};

tcp_client_info_t* get_tcp_client_info(void);

// Starts the camera connector. 0, or -1 when already running.
int tcp_client_init(void);

// True while a TCP 37256 client or a TCP 37260 client is connected or
// `rtsp_enable` is set (a UDP peer or the serial link does not count).
bool tcp_client_link_wanted(void);

void* thread_tcp_client_sdk_create(void* arg);
void* thread_tcp_client_sdk_data_recv(void* arg);
void* thread_tcp_client_sdk_send(void* arg);
