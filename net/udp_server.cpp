// UDP 37260: one datagram per 20 ms into byte ring 2, answers to the last
// sender, small link 1 pumped every 2 ms.
#include "net/udp_server.h"

#include <cerrno>
#include <cstring>

#include "data_struct/queue_table.h"
#include "link/link_wake.h"
#include "link/small_protocol_hal.h"
#include "log/log.h"
#include "misc/config_ini/ip_config.h"
#include "net/socket_app.h"

namespace {

constexpr uint32_t kRecvMax = 1024;
constexpr uint32_t kSendMax = 4096;
constexpr uint32_t kSmallLink = 1;

udp_server_info_t& info = *new udp_server_info_t{};

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void receive_datagram(net_rx_pending& pending) {
    uint8_t buf[kRecvMax];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t r = ::recvfrom(info.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (r < 0) {
        // A wake-up without a datagram is not an error of the peer.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        {
            std::lock_guard<std::mutex> lock(info.peer_lock);
            std::memset(&info.peer, 0, sizeof info.peer);
        }
        info.peer_valid = 0;
        SYS_LOGE("udp server recv err!");
        return;
    }
    // An empty datagram still names its sender.
    {
        std::lock_guard<std::mutex> lock(info.peer_lock);
        // Bytes of another sender must not complete a frame begun by the last one.
        if (!info.peer_valid || !same_peer(info.peer, from)) small_prot_parse_reset(kSmallLink);
        info.peer = from;
    }
    if (info.peer_valid.exchange(1) == 0) link_wake_post(link_tx_wake(info.ring));  // answers may go out now
    if (r == 0) return;
    const uint32_t len = static_cast<uint32_t>(r);
    const uint32_t stored = pending.put(info.ring, buf, len);
    if (stored < len && pending.first_shortfall()) SYS_LOGE("udp rx full:%d, %d", stored, len);
}

}  // namespace

udp_server_info_t* get_udp_server_info(void) { return &info; }

void udp_server_init(void) {
    SYS_LOGD("udp_server_init");
    if (info.running) {
        SYS_LOGE("udp_server is running now");
        return;
    }
    info.fd = -1;
    info.ready = 0;
    net_copy_ip(info.ip, get_net_config()->ip);
    info.port = UDP_SERVER_PORT;
    info.peer_valid = 0;
    info.ring = 2;
    info.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (udp_server_create(&info.fd, info.ip, info.port) < 0) {
        SYS_LOGE("UDP server create fail!");
    } else {
        info.ready = 1;
        info.peer_len = sizeof(sockaddr_in);
        net_set_nonblock(info.fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = info.fd;
        ::epoll_ctl(info.epoll_fd, EPOLL_CTL_ADD, info.fd, &ev);
        SYS_LOGD("tcp server %u epoll add fd %d", 1u, info.fd);
        SYS_LOGD("UDP server create ok: %s:%d", info.ip, info.port);
    }
    info.running = 1;
    net_thread_start(&info.recv_thread, thread_udp_server_sdk_data_recv, nullptr, nullptr);
    net_thread_start(&info.send_thread, thread_udp_server_sdk_send, nullptr, nullptr);
    net_thread_start(&info.parse_thread, thread_udp_server_sdk_parse, nullptr, nullptr);
    SYS_LOGD("udp_server_init!");
}

void* thread_udp_server_sdk_data_recv(void*) {
    net_rx_pending pending;
    while (info.running) {
        if (!pending.empty()) {
            // The kept datagram goes into the ring before another is taken;
            // meanwhile new datagrams wait in the socket.
            if (!pending.flush(info.ring)) {
                net_sleep_ms(1);
                continue;
            }
        }
        const int n = ::epoll_wait(info.epoll_fd, info.events, 2, -1);
        if (n < 0) {
            if (errno != EINTR) net_sleep_ms(20);  // no epoll descriptor: nothing to serve
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (info.ready && (info.events[i].events & EPOLLIN) != 0) receive_datagram(pending);
        }
        net_sleep_ms(20);
    }
    return nullptr;
}

void* thread_udp_server_sdk_send(void*) {
    uint8_t buf[kSendMax];
    while (info.running) {
        uint32_t n = 0;
        if (info.peer_valid) {
            n = read_tx_queue(info.ring, buf, sizeof buf);
            if (n > 0) {
                sockaddr_in to{};
                {
                    std::lock_guard<std::mutex> lock(info.peer_lock);
                    to = info.peer;
                }
                const ssize_t r =
                    ::sendto(info.fd, buf, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                if (r <= 0) SYS_LOGE("udp server send  error:%d", static_cast<int>(r));
            }
        }
        // Sending: the next look in 1 ms. Nothing to send: wait for a frame
        // or a peer.
        link_pass_end(link_tx_wake(info.ring), n, 1, -1);
    }
    return nullptr;
}

void* thread_udp_server_sdk_parse(void*) {
    while (info.running) {
        small_prot_run_unpack_item(kSmallLink);
        small_prot_pump_wait(kSmallLink, -1);  // the next pump in 2 ms while bytes come
    }
    return nullptr;
}
