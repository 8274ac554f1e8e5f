// The camera connector and the camera link's receive and send threads.
#include "net/tcp_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "data_struct/queue_table.h"
#include "link/link_wake.h"
#include "link/long_protocol_tcp_client.h"
#include "log/log.h"
#include "misc/config_ini/ip_config.h"
#include "net/socket_app.h"
#include "net/tcp_sdk_server.h"
#include "net/tcp_server.h"

static tcp_client_info_t tcp_client_info{};

namespace {

constexpr size_t kRecvMax = 3072000;  // the camera's video arrives on this link
constexpr uint32_t kSendMax = 256;
constexpr unsigned kCheckStepMs = 100;  // how often a fallen link_up is noticed

// One receive thread at a time: the connector joins it before it starts the next.
uint8_t camera_recv_buf[kRecvMax];

// The camera address and port the link was built to.
struct camera_addr {
    char ip[16];
    uint32_t port;
};

// Copies the camera address and port from net_config into the record.
camera_addr copy_camera_addr() {
    tcp_client_info_t& tc = tcp_client_info;
    std::lock_guard<std::mutex> lock(tc.lock);
    const net_config_t* nc = get_net_config();
    std::memcpy(tc.camera_ip, nc->VideoAddress, sizeof tc.camera_ip);
    tc.camera_ip[sizeof tc.camera_ip - 1] = '\0';
    tc.camera_port = nc->VideoPort;
    camera_addr a{};
    std::memcpy(a.ip, tc.camera_ip, sizeof a.ip);
    a.port = tc.camera_port;
    return a;
}

// True when net_config names another camera than the one connected: a change
// made while the connection was being built must not be lost.
bool camera_addr_changed(const camera_addr& a) {
    std::lock_guard<std::mutex> lock(tcp_client_info.lock);
    const net_config_t* nc = get_net_config();
    return std::strncmp(a.ip, nc->VideoAddress, sizeof a.ip) != 0 || a.port != nc->VideoPort;
}

}  // namespace

tcp_client_info_t* get_tcp_client_info(void) { return &tcp_client_info; }

bool tcp_client_link_wanted(void) {
    return get_tcp_server_info()->client_connected != 0 || get_tcp_sdk_server_info()->client_connected != 0 ||
           tcp_client_info.rtsp_enable != 0;
}

int tcp_client_init(void) {
    tcp_client_info_t& tc = tcp_client_info;
    if (tc.running) {
        SYS_LOGE("tcp_client is running now");
        return -1;
    }
    SYS_LOGD("tcp_client_init");
    {
        std::lock_guard<std::mutex> lock(tc.lock);
        std::memset(tc.camera_ip, 0, sizeof tc.camera_ip);
        tc.camera_port = 0;
    }
    tc.sock = -1;
    tc.link_up = 0;
    tc.rtsp_enable = 0;
    tc.ring = 1;
    tc.link = 0;
    tc.running = 1;
    net_thread_start(&tc.connector_thread, thread_tcp_client_sdk_create, nullptr, nullptr);
    return 0;
}

void* thread_tcp_client_sdk_create(void*) {
    tcp_client_info_t& tc = tcp_client_info;
    for (;;) {
        if (!tcp_client_link_wanted()) {
            net_sleep_ms(1000);
            continue;
        }
        const camera_addr addr = copy_camera_addr();
        if (tc.link_up == 0) {
            int sock = -1;
            if (tcp_client_create(&sock, addr.ip, addr.port) < 0) {
                net_sleep_ms(1000);
                continue;
            }
            tc.sock = sock;
            tc.link_up = 1;
        }
        SYS_LOGD("ai client connect to camera");
        // A frame half received on an earlier connection is dropped.
        long_protocol_tcp_client_parse_reset(static_cast<uint8_t>(tc.link));
        net_thread_start(&tc.recv_thread, thread_tcp_client_sdk_data_recv, nullptr, "client_recv");
        net_thread_start(&tc.send_thread, thread_tcp_client_sdk_send, nullptr, "client_send");

        // Stand while the link is up and wanted; a fallen link_up is noticed
        // within kCheckStepMs, the last reason to want the link within 1 s
        // (the link then stands 1 s more).
        for (;;) {
            bool fell = false;
            for (unsigned t = 0; t < 1000; t += kCheckStepMs) {
                if (tc.link_up != 1 || camera_addr_changed(addr)) {
                    fell = true;
                    break;
                }
                net_sleep_ms(kCheckStepMs);
            }
            if (fell) break;
            if (!tcp_client_link_wanted()) {
                net_sleep_ms(1000);
                break;
            }
        }

        // Shut down (which wakes the blocked receive), join, and only then
        // close: no thread can touch the descriptor after it is released.
        tc.link_up = 0;
        ::shutdown(tc.sock, SHUT_RDWR);
        link_wake_post(link_tx_wake(tc.ring));  // the send thread may wait for a frame
        SYS_LOGD("join ai client threads ....");
        pthread_join(tc.recv_thread, nullptr);
        pthread_join(tc.send_thread, nullptr);
        ::close(tc.sock);
        tc.sock = -1;
        SYS_LOGD("ai client disconnect to camera");
        net_sleep_ms(1000);
    }
    return nullptr;
}

void* thread_tcp_client_sdk_data_recv(void*) {
    tcp_client_info_t& tc = tcp_client_info;
    const uint8_t link = static_cast<uint8_t>(tc.link);
    SYS_LOGD("thread_tcp_client_sdk_data_recv->start");
    while (tc.link_up == 1) {
        const ssize_t r = ::recv(tc.sock, camera_recv_buf, sizeof camera_recv_buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            SYS_LOGE("tcp client recv err! -- real_len = %d", static_cast<int>(r));
            tc.link_up = 0;
            break;
        }
        if (r == 0) {  // the camera closed the connection
            tc.link_up = 0;
            break;
        }
        for (ssize_t i = 0; i < r; ++i) long_protocol_tcp_client_parse_char_ontick(link, camera_recv_buf[i]);
        long_protocol_tcp_client_parse_tick(link);
    }
    SYS_LOGD("thread_tcp_client_sdk_data_recv->end");
    return nullptr;
}

void* thread_tcp_client_sdk_send(void*) {
    tcp_client_info_t& tc = tcp_client_info;
    uint8_t buf[kSendMax];
    SYS_LOGD("thread_tcp_client_sdk_send->start");
    while (tc.link_up == 1) {
        const uint32_t n = read_tx_queue(tc.ring, buf, sizeof buf);
        if (n > 0 && net_send_all(tc.sock, buf, n) < 0) {
            SYS_LOGE("tcp client send  error:%u", static_cast<unsigned>(errno));
            tc.link_up = 0;
        }
        // Sending: the next look in 1 ms. Nothing to send: wait for a frame
        // (or the connector ending the link).
        link_pass_end(link_tx_wake(tc.ring), n, 1, -1);
    }
    SYS_LOGD("thread_tcp_client_sdk_send->end");
    return nullptr;
}
