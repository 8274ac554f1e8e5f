// Socket helpers shared by the four network links, and the small pieces the
// link threads have in common (monotonic seconds, thread start, whole sends,
// client connections that close their descriptor once nobody holds them).
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

// IPv4 socket of the given type (SOCK_STREAM or SOCK_DGRAM); the socket or -1.
int create_socket(int type);
// Binds to the dotted address and port; 0 or -1.
int bind_socket(int socket, const char* address, uint16_t port);
// Listens with a backlog of 128; 0 or -1.
int set_listen(int socket);
// Connects to the dotted address and port; 0 or -1. A peer that does not
// answer ends the attempt after CONNECT_TIMEOUT_MS (errno ETIMEDOUT); the
// socket is blocking again afterwards.
int connect_to_host(int socket, const char* address, uint32_t port);
// Accepts one connection, storing the peer address when peer is given;
// the new socket or -1.
int accept_conn(int socket, sockaddr_in* peer);
// 0 or -1.
int close_socket(int socket);

// How long a server waits before it tries to accept again after a failure
// for want of descriptors or memory.
constexpr unsigned NET_ACCEPT_BACKOFF_MS = 100;

// accept_conn for a server's accept loop. A failure for want of descriptors
// or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) leaves the connection in the
// listen queue and the listening socket readable: the loop must wait
// NET_ACCEPT_BACKOFF_MS (backing_off()) instead of trying again at once, and
// "accept:%s" is logged once per episode, from the first such failure to the
// next accepted connection. Other failures are logged each time.
class net_acceptor {
public:
    // The new socket, or -1.
    int accept(int listen_fd, sockaddr_in* peer);
    // The last try failed for want of resources: wait before the next.
    bool backing_off() const { return backoff_; }
    // Between such a failure and the next accepted connection.
    bool failing() const { return failing_; }

private:
    bool failing_ = false;
    bool backoff_ = false;
};

// Stream socket bound and listening (address reuse on, so a restart while
// old connections linger in TIME_WAIT still binds); 1, or -1 with the
// socket closed.
int tcp_server_create(int* out, const char* address, uint16_t port);
// Stream socket connected to the address; 1, or -1 with the socket shut
// down and closed.
int tcp_client_create(int* out, const char* address, uint32_t port);
// Datagram socket bound to the address; 1, or -1 with the socket closed.
int udp_server_create(int* out, const char* address, uint16_t port);
// Unbound datagram socket; 1, or -1.
int udp_client_create(int* out);
// Exactly n bytes, continuing after the bytes already moved. readn returns
// n, the count so far at end of file, or -1; writen n or -1.
int readn(int socket, void* buffer, int n);
int writen(int socket, const void* bytes, int n);

constexpr int CONNECT_TIMEOUT_MS = 3000;

// Whole seconds of the monotonic clock: the link time-outs stamp and
// compare these, so setting the wall clock does not move them.
int64_t net_monotonic_sec(void);
// Milliseconds of the monotonic clock.
int64_t net_monotonic_ms(void);
// The monotonic millisecond at which a time-out stamped at second stamp
// and checked as "now - stamp > limit_sec" (whole seconds) fires.
inline int64_t net_expiry_ms(int64_t stamp, int64_t limit_sec) { return (stamp + limit_sec + 1) * 1000; }
// Sleeps the given milliseconds.
void net_sleep_ms(unsigned ms);
// Makes a descriptor non-blocking; 0 or -1 (logged as the links log it).
int net_set_nonblock(int fd);
// Starts a thread with the given name ("" keeps the creator's); 0 or -1.
int net_thread_start(pthread_t* thread, void* (*body)(void*), void* arg, const char* name);
// Copies a dotted address of up to 15 characters, always terminated.
void net_copy_ip(char (&dst)[16], const char* src);

// True (and "<name> is running now" logged at ERROR) when a server already runs.
bool net_server_running(uint32_t running, const char* name);

// The first part of both TCP servers' start: a second start is refused
// (false, logged by net_server_running); otherwise the record gets no
// listening socket, no client (client_fd no_client) and a time-out stamp of
// 0, the module's address ip, the port and its byte ring. The caller goes on
// with its socket and threads.
template <class Server>
bool net_server_begin(Server& info, const char* name, const char* ip, uint16_t port, int no_client, uint32_t ring,
                      std::atomic<int64_t>& stamp) {
    if (net_server_running(info.running, name)) return false;
    info.listen_fd = -1;
    info.listening = 0;
    info.client_connected = 0;
    info.client_fd = no_client;
    stamp = 0;
    net_copy_ip(info.ip, ip);
    info.port = port;
    info.ring = ring;
    return true;
}
// Sends all len bytes on a connected socket (never raises SIGPIPE); the
// count sent, or -1 when an error ended the send first.
long net_send_all(int fd, const uint8_t* bytes, size_t len);

// One accepted client of a server. Any thread that reads or writes the
// descriptor holds the connection; ending it shuts the socket down (which
// wakes a blocked receive or send) and drops the server's hold; the
// descriptor is closed when the last holder lets go, so it is closed
// exactly once and never while a thread may still use it.
class net_conn {
public:
    explicit net_conn(int fd) : fd_(fd) {}
    ~net_conn();
    net_conn(const net_conn&) = delete;
    net_conn& operator=(const net_conn&) = delete;
    int fd() const { return fd_; }
    void shut() const;

private:
    int fd_;
};
using net_conn_ptr = std::shared_ptr<net_conn>;

// Receive bytes that did not fit a full receive ring wait here and are
// stored first once the parser has made room; meanwhile the receiver reads
// nothing more, so the peer's TCP flow control holds it back instead of
// bytes being lost. Bytes stored post the ring's receive wake-up
// (link/link_wake.h), which the parse thread waits on.
class net_rx_pending {
public:
    // Stores bytes into receive ring index; what does not fit is kept.
    // Returns the count stored now.
    uint32_t put(uint32_t ring, const uint8_t* bytes, uint32_t len);
    // Stores kept bytes; true when none are left.
    bool flush(uint32_t ring);
    bool empty() const { return len_ == 0; }
    // Drops kept bytes (their connection ended).
    void clear() { len_ = 0; off_ = 0; }
    // True once per spell of a full ring: the first shortfall after the
    // ring was last seen empty. The receivers log only then.
    bool first_shortfall() const { return report_; }

private:
    uint8_t buf_[4096];
    uint32_t off_ = 0;
    uint32_t len_ = 0;
    bool reported_ = false;  // a shortfall was reported and the ring has not drained since
    bool report_ = false;    // the last put should be reported
};
