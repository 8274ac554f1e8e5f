// TCP 37256: accept and receive into byte ring 0, send from it, parse it.
#include "net/tcp_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "data_struct/queue_table.h"
#include "link/link_wake.h"
#include "link/long_protocol_tcp_server.h"
#include "log/log.h"
#include "misc/config_ini/ip_config.h"

namespace {

constexpr uint64_t kListenTag = 0;  // epoll tag of the listening socket; clients count from 1
constexpr uint32_t kRecvMax = 4096;
constexpr uint32_t kSendMax = 4096;
constexpr uint32_t kParseMax = 4096;

// Never destroyed: the link threads run until the process ends.
tcp_server_info_t& info = *new tcp_server_info_t{};

// Ends the current client if it is still conn. Caller holds info.lock.
void end_client_locked(const net_conn_ptr& conn) {
    if (!conn || info.client != conn) return;
    info.client_connected = 0;
    ::epoll_ctl(info.epoll_fd, EPOLL_CTL_DEL, conn->fd(), nullptr);
    conn->shut();
    info.client.reset();
    info.client_fd = TCP_SERVER_NO_CLIENT;
}

net_conn_ptr current_client() {
    std::lock_guard<std::mutex> lock(info.lock);
    return info.client;
}

// Turns watching the listening socket on or off (off while accepting backs off).
void set_listen_watch(bool on) {
    epoll_event ev{};
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    ev.data.u64 = kListenTag;
    ::epoll_ctl(info.epoll_fd, EPOLL_CTL_MOD, info.listen_fd, &ev);
}

void accept_client(net_rx_pending& pending, net_acceptor& acceptor) {
    sockaddr_in peer{};
    const int fd = acceptor.accept(info.listen_fd, &peer);
    if (fd < 0) return;
    char peer_ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, peer_ip, sizeof peer_ip);
    auto conn = std::make_shared<net_conn>(fd);
    std::lock_guard<std::mutex> lock(info.lock);
    if (info.client) {
        SYS_LOGD("server %u accept new client", 0u);
        end_client_locked(info.client);
    }
    // What the old client sent and what of it is still unparsed is dropped:
    // the parser starts clean on the new client's first byte.
    pending.clear();
    long_protocol_tcp_server_parse_reset(0);
    const uint64_t gen = ++info.client_gen;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = gen;
    ::epoll_ctl(info.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    info.client = conn;
    info.client_fd = fd;
    info.last_active = net_monotonic_sec();
    info.client_connected = 1;
    SYS_LOGD("server %u, client info, fd:%d,IP:%s", 0u, fd, peer_ip);
    // The send thread may now send what waits in the ring; the parse
    // thread's keep-alive time-out starts.
    link_wake_post(link_tx_wake(info.ring));
    link_wake_post(link_rx_wake(info.ring));
}

// Turns reading of the client on or off (off while received bytes wait for
// room in the receive ring).
void set_client_reading(const net_conn_ptr& conn, uint64_t gen, bool on) {
    std::lock_guard<std::mutex> lock(info.lock);
    if (info.client != conn) return;
    epoll_event ev{};
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    ev.data.u64 = gen;
    ::epoll_ctl(info.epoll_fd, EPOLL_CTL_MOD, conn->fd(), &ev);
}

void receive_client(uint64_t gen, net_rx_pending& pending) {
    net_conn_ptr conn;
    {
        std::lock_guard<std::mutex> lock(info.lock);
        if (gen != info.client_gen || !info.client) return;  // an event of a client already gone
        conn = info.client;
    }
    uint8_t buf[kRecvMax];
    const ssize_t r = ::recv(conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (r <= 0) {
        SYS_LOGD("tcp server %u recv err!", 0u);
        std::lock_guard<std::mutex> lock(info.lock);
        if (info.client == conn) {
            SYS_LOGD("close server: %u, fd: %u", 0u, static_cast<unsigned>(conn->fd()));
            end_client_locked(conn);
        }
        return;
    }
    const uint32_t len = static_cast<uint32_t>(r);
    const uint32_t stored = pending.put(info.ring, buf, len);
    if (stored < len) {
        if (pending.first_shortfall()) SYS_LOGE("server %u tcp recv full:%d, %d", 0u, stored, len);
        set_client_reading(conn, gen, false);
    }
}

}  // namespace

tcp_server_info_t* get_tcp_server_info(void) { return &info; }

void tcp_server_keepalive(void) { info.last_active = net_monotonic_sec(); }

int tcp_server_init(void) {
    if (!net_server_begin(info, "tcp_server", get_net_config()->ip, TCP_SERVER_PORT, TCP_SERVER_NO_CLIENT, 0,
                          info.last_active)) {
        return -1;
    }
    info.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (tcp_server_create(&info.listen_fd, info.ip, info.port) < 0) {
        SYS_LOGE("tcp_server_create err:%d", 0);
    } else {
        info.listening = 1;
        net_set_nonblock(info.listen_fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenTag;
        ::epoll_ctl(info.epoll_fd, EPOLL_CTL_ADD, info.listen_fd, &ev);
        SYS_LOGD("tcp server %u epoll add fd %d", 0u, info.listen_fd);
    }
    info.running = 1;
    net_thread_start(&info.recv_thread, thread_tcp_server_sdk_data_recv, nullptr, "tcp_rcv");
    net_thread_start(&info.send_thread, thread_tcp_server_sdk_send, nullptr, "tcp_snd");
    net_thread_start(&info.parse_thread, thread_tcp_server_sdk_parse, nullptr, "tcp_parse");
    SYS_LOGD("tcp_server_init!");
    return 0;
}

void* thread_tcp_server_sdk_data_recv(void*) {
    net_rx_pending pending;
    net_acceptor acceptor;
    int64_t listen_again_ms = 0;  // while accepting backs off: when to watch the listening socket again
    while (info.running) {
        // While bytes wait for room the client is not read; look again in 1 ms.
        int timeout = pending.empty() ? -1 : 1;
        if (listen_again_ms != 0) {
            const int64_t left = listen_again_ms - net_monotonic_ms();
            if (left <= 0) {
                set_listen_watch(true);
                listen_again_ms = 0;
            } else {
                timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            }
        }
        const int n = ::epoll_wait(info.epoll_fd, info.events, 2, timeout);
        if (!pending.empty() && pending.flush(info.ring)) {
            std::lock_guard<std::mutex> lock(info.lock);
            if (info.client) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = info.client_gen;
                ::epoll_ctl(info.epoll_fd, EPOLL_CTL_MOD, info.client->fd(), &ev);
            }
        }
        if (n < 0) {
            if (errno != EINTR) net_sleep_ms(1);  // no epoll descriptor: nothing to serve
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = info.events[i].data.u64;
            if (tag == kListenTag) {
                accept_client(pending, acceptor);
                if (acceptor.backing_off()) {
                    // The connection waits in the listen queue, and the
                    // socket stays readable: look at it again later.
                    set_listen_watch(false);
                    listen_again_ms = net_monotonic_ms() + NET_ACCEPT_BACKOFF_MS;
                }
            } else if (pending.empty()) {
                receive_client(tag, pending);
            }
        }
    }
    return nullptr;
}

void* thread_tcp_server_sdk_send(void*) {
    uint8_t buf[kSendMax];
    while (info.running) {
        uint32_t n = 0;
        if (info.client_connected) {
            // The ring is read only while someone can take the bytes.
            net_conn_ptr conn = current_client();
            if (conn) {
                n = read_tx_queue(info.ring, buf, sizeof buf);
                if (n > 0) {
                    const long r = net_send_all(conn->fd(), buf, n);
                    if (r < 0) SYS_LOGD("server %u send link error:%d", 0u, static_cast<int>(r));
                }
            }
        }
        // Sending: the next look in 1 ms. Nothing to send: wait for a frame
        // or a client.
        link_pass_end(link_tx_wake(info.ring), n, 1, -1);
    }
    return nullptr;
}

void* thread_tcp_server_sdk_parse(void*) {
    long_link_entity* link = get_long_link_tcp_server_tab(0);
    uint8_t buf[kParseMax];
    while (info.running) {
        const uint32_t n = link->read(buf, sizeof buf);
        for (uint32_t i = 0; i < n; ++i) long_protocol_tcp_server_parse_char_ontick(0, buf[i]);
        long_protocol_tcp_server_parse_tick(0);
        if (info.client_connected && net_monotonic_sec() - info.last_active > TCP_SERVER_KEEPALIVE_SEC) {
            std::lock_guard<std::mutex> lock(info.lock);
            // Checked again under the lock: a client accepted meanwhile has a fresh stamp.
            if (info.client && net_monotonic_sec() - info.last_active > TCP_SERVER_KEEPALIVE_SEC) {
                end_client_locked(info.client);
                SYS_LOGE("#### server %u client unactive", 0u);
            }
        }
        // Bytes parsed: the next look in 2 ms. None: wait for bytes, a new
        // client, the keep-alive time-out or the junk report, whichever
        // comes first.
        const int64_t expiry = info.client_connected ? net_expiry_ms(info.last_active, TCP_SERVER_KEEPALIVE_SEC) : -1;
        link_pass_end(link_rx_wake(info.ring), n, 2, link_earliest(expiry, link->junk.due_ms()));
    }
    return nullptr;
}
