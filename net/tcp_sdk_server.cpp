// TCP 37260: accept one client, receive into byte ring 3, send from it and
// pump small link 2.
#include "net/tcp_sdk_server.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "data_struct/queue_table.h"
#include "link/link_wake.h"
#include "link/small_protocol_hal.h"
#include "log/log.h"
#include "misc/config_ini/ip_config.h"

namespace {

constexpr uint32_t kRecvMax = 300;
constexpr uint32_t kSendMax = 4096;
constexpr uint32_t kSmallLink = 2;

tcp_sdk_server_info_t& info = *new tcp_sdk_server_info_t{};

// Ends the client if it is still conn. Caller holds info.lock.
void end_client_locked(const net_conn_ptr& conn) {
    if (!conn || info.client != conn) return;
    info.client_connected = 0;
    conn->shut();
    info.client.reset();
    info.client_fd = TCP_SDK_SERVER_NO_CLIENT;
}

bool still_current(const net_conn_ptr& conn) {
    std::lock_guard<std::mutex> lock(info.lock);
    return info.client == conn;
}

// Receives from one client until it or the module ends the connection.
void serve_client(const net_conn_ptr& conn) {
    uint8_t buf[kRecvMax];
    net_rx_pending pending;
    while (info.running && info.client_connected) {
        const ssize_t r = ::recv(conn->fd(), buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            std::lock_guard<std::mutex> lock(info.lock);
            if (info.client == conn) {  // not ended by the heartbeat check meanwhile
                SYS_LOGE("tcp sdk server recv err!");
                end_client_locked(conn);
            }
            return;
        }
        const uint32_t len = static_cast<uint32_t>(r);
        const uint32_t stored = pending.put(info.ring, buf, len);
        if (stored < len && pending.first_shortfall()) SYS_LOGE("tcp rx full:%d, %d", stored, len);
        // Nothing more is read until the kept bytes are in the ring.
        while (!pending.flush(info.ring)) {
            if (!still_current(conn)) return;
            net_sleep_ms(1);
        }
    }
}

}  // namespace

tcp_sdk_server_info_t* get_tcp_sdk_server_info(void) { return &info; }

void tcp_sdk_server_heartbeat(void) { info.last_heartbeat = net_monotonic_sec(); }

int tcp_sdk_server_init(void) {
    SYS_LOGD("tcp_sdk_server_init");
    if (!net_server_begin(info, "tcp_sdk_server", get_net_config()->ip, TCP_SDK_SERVER_PORT, TCP_SDK_SERVER_NO_CLIENT,
                          3, info.last_heartbeat)) {
        return -1;
    }
    info.running = 1;
    if (tcp_server_create(&info.listen_fd, info.ip, info.port) > 0) {
        info.listening = 1;
        SYS_LOGD("TCP SDk server creak ok!");
    }
    net_thread_start(&info.recv_thread, thread_tcp_sdk_server_ex_sdk_data_recv, nullptr, nullptr);
    net_thread_start(&info.send_thread, thread_tcp_sdk_server_ex_sdk_send, nullptr, nullptr);
    net_thread_start(&info.parse_thread, thread_tcp_sdk_server_ex_sdk_parse, nullptr, nullptr);
    return 0;
}

void* thread_tcp_sdk_server_ex_sdk_data_recv(void*) {
    net_acceptor acceptor;
    while (info.running) {
        if (info.listening) {
            if (!acceptor.failing()) SYS_LOGD("acceptting...");
            sockaddr_in peer{};
            const int fd = acceptor.accept(info.listen_fd, &peer);
            if (fd >= 0) {
                char peer_ip[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &peer.sin_addr, peer_ip, sizeof peer_ip);
                auto conn = std::make_shared<net_conn>(fd);
                small_prot_parse_reset(kSmallLink);
                {
                    std::lock_guard<std::mutex> lock(info.lock);
                    info.client = conn;
                    info.client_fd = fd;
                    info.last_heartbeat = net_monotonic_sec();
                    info.client_connected = 1;
                }
                // The send thread may now send what waits in the ring; the
                // parse thread's heartbeat time-out starts.
                link_wake_post(link_tx_wake(info.ring));
                small_prot_pump_wake(kSmallLink);
                SYS_LOGD("client info, fd:%d,IP:%s", fd, peer_ip);
                serve_client(conn);
            }
        }
        // A failure for want of descriptors returns at once with the client
        // still queued: wait longer before the next try.
        net_sleep_ms(acceptor.backing_off() ? NET_ACCEPT_BACKOFF_MS : 1);
    }
    return nullptr;
}

void* thread_tcp_sdk_server_ex_sdk_send(void*) {
    uint8_t buf[kSendMax];
    while (info.running) {
        uint32_t n = 0;
        if (info.client_connected) {
            net_conn_ptr conn;
            {
                std::lock_guard<std::mutex> lock(info.lock);
                conn = info.client;
            }
            if (conn) {
                n = read_tx_queue(info.ring, buf, sizeof buf);
                if (n > 0) {
                    const long r = net_send_all(conn->fd(), buf, n);
                    if (r < 0) SYS_LOGE("tcp sdk server send  error:%d", static_cast<int>(r));
                }
            }
        }
        // Sending: the next look in 1 ms. Nothing to send: wait for a frame
        // or a client.
        link_pass_end(link_tx_wake(info.ring), n, 1, -1);
    }
    return nullptr;
}

void* thread_tcp_sdk_server_ex_sdk_parse(void*) {
    while (info.running) {
        small_prot_run_unpack_item(kSmallLink);
        if (info.client_connected && net_monotonic_sec() - info.last_heartbeat > TCP_SDK_SERVER_HEARTBEAT_SEC) {
            std::lock_guard<std::mutex> lock(info.lock);
            if (info.client && net_monotonic_sec() - info.last_heartbeat > TCP_SDK_SERVER_HEARTBEAT_SEC) {
                end_client_locked(info.client);
                SYS_LOGE("client unactive");
            }
        }
        // Bytes parsed: the next pump in 2 ms. None: wait for bytes, a new
        // client or the heartbeat time-out.
        small_prot_pump_wait(kSmallLink, info.client_connected
                                             ? net_expiry_ms(info.last_heartbeat, TCP_SDK_SERVER_HEARTBEAT_SEC)
                                             : -1);
    }
    return nullptr;
}
