// Socket helpers of the network links.
#include "net/socket_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "data_struct/queue_table.h"
#include "link/link_wake.h"
#include "log/log.h"

int create_socket(int type) {
    // SOCK_CLOEXEC is set in the same call, so a program started through exec never inherits the
    // socket.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SYS_LOGE("socket: %s", std::strerror(errno));
        return -1;
    }
    SYS_LOGD("套接字创建成功, fd=%d", fd);
    return fd;
}

int bind_socket(int socket, const char* address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = inet_addr(address);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        SYS_LOGE("bind:%s", std::strerror(errno));
        return -1;
    }
    SYS_LOGD("套接字绑定成功, ip: %s, port: %d", address, port);
    return 0;
}

int set_listen(int socket) {
    if (::listen(socket, 128) < 0) {
        SYS_LOGE("listen:%s", std::strerror(errno));
        return -1;
    }
    SYS_LOGD("设置监听成功...");
    return 0;
}

namespace {

// Non-blocking connect bounded by CONNECT_TIMEOUT_MS; 0, or -1 with errno.
int connect_bounded(int socket, const sockaddr_in& addr) {
    // The socket is non-blocking only for this connect, so an unanswered peer shows as EINPROGRESS
    // and is waited on here with a bound; the original flags come back below.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{socket, POLLOUT, 0};
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // Time spent is measured afresh on every pass, so retries after EINTR never stretch
            // the total: with 1200 ms spent, poll gets the remaining 1800 ms.
            const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            const int left = CONNECT_TIMEOUT_MS - static_cast<int>(spent);
            if (left <= 0) {
                errno = ETIMEDOUT;
                rc = -1;
                break;
            }
            const int n = ::poll(&p, 1, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                rc = -1;
                break;
            }
            if (n == 0) continue;  // the time-out is checked above
            int err = 0;
            socklen_t len = sizeof err;
            // Writability only says the attempt finished; SO_ERROR holds whether it succeeded, and
            // a refusal sets errno from it, e.g. ECONNREFUSED.
            if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
                rc = -1;
            } else if (err != 0) {
                errno = err;
                rc = -1;
            } else {
                rc = 0;
            }
            break;
        }
    }
    // Restoring the flags may overwrite errno, so connect's error is kept for the caller's log.
    const int saved = errno;
    ::fcntl(socket, F_SETFL, flags);
    errno = saved;
    return rc;
}

}  // namespace

int connect_to_host(int socket, const char* address, uint32_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton accepts only dotted IPv4 text; anything else fails before a connection is tried,
    // reported as EINVAL.
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        errno = EINVAL;
        SYS_LOGE("connect:%s", std::strerror(errno));
        return -1;
    }
    if (connect_bounded(socket, addr) < 0) {
        SYS_LOGE("connect:%s", std::strerror(errno));
        return -1;
    }
    SYS_LOGD("成功和服务器建立连接...");
    return 0;
}

int accept_conn(int socket, sockaddr_in* peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        SYS_LOGE("accept:%s", std::strerror(errno));
        return -1;
    }
    if (peer != nullptr) *peer = addr;
    SYS_LOGD("成功和客户端建立连接...");
    return fd;
}

int net_acceptor::accept(int listen_fd, sockaddr_in* peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
        failing_ = false;
        backoff_ = false;
        if (peer != nullptr) *peer = addr;
        SYS_LOGD("成功和客户端建立连接...");
        return fd;
    }
    const int err = errno;
    // Only resource shortages set backoff_; every other failure clears it, so the loop goes back
    // to its short sleep.
    backoff_ = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
    // EMFILE three times in a row logs once; failing_ is cleared only by an accepted connection,
    // so an ECONNABORTED between shortages is logged but starts no new episode.
    if (!backoff_ || !failing_) SYS_LOGE("accept:%s", std::strerror(err));
    if (backoff_) failing_ = true;
    errno = err;
    return -1;
}

int close_socket(int socket) {
    if (::close(socket) < 0) {
        SYS_LOGE("close:%s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int tcp_server_create(int* out, const char* address, uint16_t port) {
    const int fd = create_socket(SOCK_STREAM);
    if (fd < 0) return -1;
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        SYS_LOGE("setsockopt:%s", std::strerror(errno));
    }
    // set_listen runs only after a successful bind; either failure closes the socket.
    if (bind_socket(fd, address, port) < 0 || set_listen(fd) < 0) {
        ::close(fd);
        return -1;
    }
    *out = fd;
    return 1;
}

int tcp_client_create(int* out, const char* address, uint32_t port) {
    const int fd = create_socket(SOCK_STREAM);
    if (fd < 0) return -1;
    if (connect_to_host(fd, address, port) < 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return -1;
    }
    *out = fd;
    return 1;
}

int udp_server_create(int* out, const char* address, uint16_t port) {
    const int fd = create_socket(SOCK_DGRAM);
    if (fd < 0) return -1;
    if (bind_socket(fd, address, port) < 0) {
        ::close(fd);
        return -1;
    }
    *out = fd;
    return 1;
}

int udp_client_create(int* out) {
    const int fd = create_socket(SOCK_DGRAM);
    if (fd < 0) return -1;
    *out = fd;
    return 1;
}

int readn(int socket, void* buffer, int n) {
    auto* p = static_cast<uint8_t*>(buffer);
    int done = 0;
    // A receive may return fewer bytes than asked, so the loop asks again for the rest; asking 10
    // when the peer sends 6 then closes gives 6, and an error after some bytes gives -1.
    while (done < n) {
        const ssize_t r = ::recv(socket, p + done, static_cast<size_t>(n - done), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<int>(r);
    }
    return done;
}

int writen(int socket, const void* bytes, int n) {
    const long sent = net_send_all(socket, static_cast<const uint8_t*>(bytes), static_cast<size_t>(n));
    return sent == n ? n : -1;
}

int64_t net_monotonic_sec(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int64_t net_monotonic_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void net_sleep_ms(unsigned ms) {
    // 1500 ms becomes 1 s plus 500000000 ns, since tv_nsec must stay below one second.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the time still left in ts, so a signal resumes the sleep for the remainder
    // instead of restarting it.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

int net_set_nonblock(int fd) {
    const int opts = ::fcntl(fd, F_GETFL);
    if (opts < 0) {
        SYS_LOGE("fcntl(sock,GETFL)");
        return -1;
    }
    if (::fcntl(fd, F_SETFL, opts | O_NONBLOCK) < 0) {
        SYS_LOGE("fcntl(sock,SETFL,opts)");
        return -1;
    }
    return 0;
}

int net_thread_start(pthread_t* thread, void* (*body)(void*), void* arg, const char* name) {
    const int rc = pthread_create(thread, nullptr, body, arg);
    // pthread_create returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        SYS_LOGE("pthread_create: %s", std::strerror(rc));
        return -1;
    }
    if (name != nullptr && name[0] != '\0') pthread_setname_np(*thread, name);
    return 0;
}

void net_copy_ip(char (&dst)[16], const char* src) {
    // A longer src is cut at 15 characters and every later byte of dst is zeroed.
    const size_t n = strnlen(src, sizeof dst - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, sizeof dst - n);
}

bool net_server_running(uint32_t running, const char* name) {
    if (running == 0) return false;
    SYS_LOGE("%s is running now", name);
    return true;
}

long net_send_all(int fd, const uint8_t* bytes, size_t len) {
    size_t done = 0;
    while (done < len) {
        // A send may take only part of the bytes; done advances and the loop sends the rest.
        const ssize_t r = ::send(fd, bytes + done, len - done, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
}

net_conn::~net_conn() { ::close(fd_); }

// shutdown leaves the descriptor open, so its number cannot be reused by another socket while a
// holder still blocks in recv or send on it.
void net_conn::shut() const { ::shutdown(fd_, SHUT_RDWR); }

uint32_t net_rx_pending::put(uint32_t ring, const uint8_t* bytes, uint32_t len) {
    // A ring found empty ends the previous full spell, so the next shortfall is reported again.
    if (rx_queue_length(ring) == 0) reported_ = false;
    const uint32_t stored = write_rx_queue(ring, bytes, len);
    if (stored > 0) link_wake_post(link_rx_wake(ring));
    report_ = false;
    // put replaces any kept bytes, so the caller flushes until empty() before the next put, as
    // serve_client does.
    if (stored < len) {
        // At most the 4096 bytes of buf_ are kept: with 300 bytes offered and 100 stored, 200 are
        // kept from offset 0.
        const uint32_t keep = std::min<uint32_t>(len - stored, sizeof buf_);
        std::memcpy(buf_, bytes + stored, keep);
        off_ = 0;
        len_ = keep;
        // Reported only on the first shortfall of the spell: a second short put before the ring
        // drains leaves report_ false.
        report_ = !reported_;
        reported_ = true;
    }
    return stored;
}

bool net_rx_pending::flush(uint32_t ring) {
    if (len_ == 0) return true;
    const uint32_t stored = write_rx_queue(ring, buf_ + off_, len_);
    if (stored > 0) link_wake_post(link_rx_wake(ring));
    // A partial store moves the window: 200 kept and 80 stored leave off_ 80 and len_ 120 for the
    // next flush.
    off_ += stored;
    len_ -= stored;
    if (len_ == 0) off_ = 0;
    return len_ == 0;
}
