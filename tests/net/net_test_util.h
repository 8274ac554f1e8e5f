// Shared by the transport tests: the peers' side of the links (TCP and UDP
// clients on the module's address, a camera listening in the camera's
// network namespace), frames built and decoded independently of the
// product's framing, and waiting helpers.
//
// The links have no stop function, so each test executable starts the links
// it needs once and ends with _exit (net_test_main.cpp) while they still run.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "data_struct/check.h"
#include "data_struct/queue_table.h"
#include "descriptor_limit.h"
#include "output_tap.h"
#include "thread_state.h"

namespace net_test {

using Bytes = std::vector<uint8_t>;

constexpr const char* kModuleIp = "192.168.144.60";
constexpr const char* kCameraIp = "192.168.144.25";
constexpr uint16_t kSdkPort = 37256;
constexpr uint16_t kExPort = 37260;
constexpr uint16_t kCameraPort = 37256;

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Polls pred every 5 ms until it holds or seconds pass; its last value.
inline bool wait_until(const std::function<bool()>& pred, double seconds) {
    const double end = now_s() + seconds;
    while (now_s() < end) {
        if (pred()) return true;
        sleep_s(0.005);
    }
    return pred();
}

inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0;
    crc_check_32bites(p, static_cast<uint32_t>(n), &c);
    return c;
}

inline uint16_t crc16(const uint8_t* p, size_t n) {
    uint32_t c = 0;
    crc_check_16bites(p, static_cast<uint32_t>(n), &c);
    return static_cast<uint16_t>(c);
}

// A long frame (55 66 AA BB, ctrl, u32 n, u16 seq, cmd, head CRC-32, data, packet CRC-32).
inline Bytes long_frame(uint8_t cmd, const Bytes& data, uint16_t seq = 1, uint8_t ctrl = 0) {
    Bytes f = {0x55, 0x66, 0xAA, 0xBB, ctrl};
    put_le(f, data.size(), 4);
    put_le(f, seq, 2);
    f.push_back(cmd);
    put_le(f, crc32(f.data(), f.size()), 4);
    f.insert(f.end(), data.begin(), data.end());
    put_le(f, crc32(f.data(), f.size()), 4);
    return f;
}

// A small frame (55 66, ctrl, u16 n, u16 seq, cmd, data, CRC-16 low byte first).
inline Bytes small_frame(uint8_t cmd, const Bytes& data, uint16_t seq = 1, uint8_t ctrl = 0) {
    Bytes f = {0x55, 0x66, ctrl};
    put_le(f, data.size(), 2);
    put_le(f, seq, 2);
    f.push_back(cmd);
    f.insert(f.end(), data.begin(), data.end());
    put_le(f, crc16(f.data(), f.size()), 2);
    return f;
}

struct Frame {
    uint8_t ctrl;
    uint16_t seq;
    uint8_t cmd;
    Bytes data;
};

// Decodes the whole long frames at the front of buf and removes them; a byte
// that does not start a well-formed frame sets *bad.
inline std::vector<Frame> take_long_frames(Bytes& buf, bool* bad) {
    std::vector<Frame> out;
    size_t pos = 0;
    while (buf.size() - pos >= 20) {
        const uint8_t* f = buf.data() + pos;
        const uint32_t n = le32(f + 5);
        if (le32(f) != 0xBBAA6655u || le32(f + 12) != crc32(f, 12)) {
            *bad = true;
            break;
        }
        if (buf.size() - pos < 20ull + n) break;
        if (le32(f + 16 + n) != crc32(f, 16 + n)) {
            *bad = true;
            break;
        }
        out.push_back({f[4], static_cast<uint16_t>(f[9] | f[10] << 8), f[11], Bytes(f + 16, f + 16 + n)});
        pos += 20 + n;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(pos));
    return out;
}

inline std::vector<Frame> take_small_frames(Bytes& buf, bool* bad) {
    std::vector<Frame> out;
    size_t pos = 0;
    while (buf.size() - pos >= 10) {
        const uint8_t* f = buf.data() + pos;
        const uint32_t n = static_cast<uint32_t>(f[3] | f[4] << 8);
        if (f[0] != 0x55 || f[1] != 0x66) {
            *bad = true;
            break;
        }
        if (buf.size() - pos < 10ull + n) break;
        if (static_cast<uint16_t>(f[8 + n] | f[9 + n] << 8) != crc16(f, 8 + n)) {
            *bad = true;
            break;
        }
        out.push_back({f[2], static_cast<uint16_t>(f[5] | f[6] << 8), f[7], Bytes(f + 8, f + 8 + n)});
        pos += 10 + n;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(pos));
    return out;
}

enum class Proto { LONG, SMALL };

// Frames from the bytes that fill() appends to pending, until want frames
// are there or seconds have passed; a malformed frame fails the test.
// pending keeps a partial frame for the next call.
inline std::vector<Frame> collect_frames(Proto proto, Bytes& pending, const std::function<void(Bytes&)>& fill,
                                         size_t want, double seconds) {
    std::vector<Frame> out;
    bool bad = false;
    wait_until(
        [&] {
            fill(pending);
            auto got = proto == Proto::LONG ? take_long_frames(pending, &bad) : take_small_frames(pending, &bad);
            for (auto& f : got) out.push_back(std::move(f));
            return out.size() >= want || bad;
        },
        seconds);
    EXPECT_FALSE(bad);
    return out;
}

// Long frames drained from transmit ring `ring`.
inline std::vector<Frame> tx_ring_frames(uint32_t ring, Bytes& pending, size_t want, double seconds) {
    return collect_frames(
        Proto::LONG, pending,
        [ring](Bytes& b) {
            uint8_t buf[4096];
            uint32_t n;
            while ((n = read_tx_queue(ring, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
        },
        want, seconds);
}

// Descriptors this process holds.
inline int open_fds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
}

inline sockaddr_in addr_of(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A socket made in the network namespace at path (the calling thread
// enters it and comes back).
inline int socket_in_netns(const char* path, int type) {
    int result = -1;
    std::thread t([&] {
        const int ns = ::open(path, O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        if (::setns(ns, CLONE_NEWNET) == 0) result = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        ::close(ns);
    });
    t.join();
    return result;
}

inline const char* camera_netns() {
    const char* p = std::getenv("DEVROOT_CAMERA_NETNS");
    return p ? p : "/run/devroot/camera.netns";
}

// One connected or bound socket of a test peer, closed on destruction.
class Peer {
public:
    explicit Peer(int fd = -1) : fd_(fd) {}
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    Peer(Peer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Peer& operator=(Peer&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends the connection with a reset.
    void abort() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    bool send(const Bytes& b) const {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t r = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }
    // Appends what arrives within seconds to buf; false once the other side
    // closed (or the connection broke).
    bool recv_some(Bytes& buf, double seconds) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return true;
        uint8_t tmp[65536];
        const ssize_t r = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
        if (r <= 0) return r < 0 && (errno == EAGAIN || errno == EINTR);
        buf.insert(buf.end(), tmp, tmp + r);
        return true;
    }
    // Reads until the other side closes; true when it did within seconds.
    bool wait_closed(double seconds, Bytes* got = nullptr) const {
        Bytes sink;
        const double end = now_s() + seconds;
        while (now_s() < end) {
            if (!recv_some(got ? *got : sink, 0.02)) return true;
        }
        return false;
    }

private:
    int fd_;
};

// Frames a peer receives within seconds, until want are there.
inline std::vector<Frame> peer_frames(const Peer& p, Proto proto, size_t want, double seconds) {
    Bytes pending;
    return collect_frames(proto, pending, [&p](Bytes& b) { p.recv_some(b, 0.02); }, want, seconds);
}

// A TCP connection to ip:port from this namespace (invalid Peer on failure).
inline Peer tcp_connect(const char* ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = addr_of(ip, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return Peer();
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Peer(fd);
}

// A UDP socket bound to any port of this namespace.
inline Peer udp_socket() { return Peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

inline bool udp_send(const Peer& p, const Bytes& b, const char* ip = kModuleIp, uint16_t port = kExPort) {
    const sockaddr_in a = addr_of(ip, port);
    return ::sendto(p.fd(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(b.size());
}

// The camera: listens in the camera's namespace, accepts every connection
// and keeps what each one sends.
class FakeCamera {
public:
    explicit FakeCamera(uint16_t port = kCameraPort, const char* ip = kCameraIp) : port_(port), ip_(ip) {}
    ~FakeCamera() { stop(); }

    // Starts listening; false when the socket could not be set up.
    bool listen() {
        stop();
        const int fd = socket_in_netns(camera_netns(), SOCK_STREAM);
        if (fd < 0) return false;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in a = addr_of(ip_, port_);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            return false;
        }
        listen_fd_ = fd;
        running_ = true;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // Stops listening and closes every connection.
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& c : conns_) {
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
    }

    // Closes every open connection now (the camera ends the link).
    void drop() {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& c : conns_) {
            if (c.fd >= 0) {
                ::shutdown(c.fd, SHUT_RDWR);
                ::close(c.fd);
                c.fd = -1;
                c.closed_at = now_s();
            }
        }
    }

    int accepted() const {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(conns_.size());
    }
    int open_count() const {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const auto& c : conns_) n += c.fd >= 0 ? 1 : 0;
        return n;
    }
    // Bytes received on connection i (0 = first).
    Bytes bytes(int i) const {
        std::lock_guard<std::mutex> lock(mu_);
        return i < static_cast<int>(conns_.size()) ? conns_[i].rx : Bytes();
    }
    // Monotonic time at which connection i was accepted or ended (0: not yet).
    double accepted_at(int i) const {
        std::lock_guard<std::mutex> lock(mu_);
        return conns_.at(i).accepted_at;
    }
    double closed_at(int i) const {
        std::lock_guard<std::mutex> lock(mu_);
        return conns_.at(i).closed_at;
    }
    // Sends on the newest open connection.
    bool send(const Bytes& b) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
            if (it->fd >= 0) return Peer(::dup(it->fd)).send(b);
        }
        return false;
    }

private:
    struct Conn {
        int fd;
        Bytes rx;
        double accepted_at;
        double closed_at;
    };

    void run() {
        while (running_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(mu_);
                fds.push_back({listen_fd_, POLLIN, 0});
                for (const auto& c : conns_) fds.push_back({c.fd, static_cast<short>(c.fd >= 0 ? POLLIN : 0), 0});
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            std::lock_guard<std::mutex> lock(mu_);
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) conns_.push_back({fd, {}, now_s(), 0});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                Conn& c = conns_[i - 1];
                if (c.fd < 0 || c.fd != fds[i].fd || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t tmp[65536];
                const ssize_t r = ::recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
                if (r > 0) {
                    c.rx.insert(c.rx.end(), tmp, tmp + r);
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(c.fd);
                    c.fd = -1;
                    c.closed_at = now_s();
                }
            }
        }
    }

    uint16_t port_;
    const char* ip_;
    int listen_fd_ = -1;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Conn> conns_;
};

// Makes ip a black hole on eth0: a permanent neighbour entry with a MAC
// address nobody has, so a connect to it is never answered.
inline bool add_black_hole(const char* ip) {
    const std::string cmd = std::string("ip neigh replace ") + ip + " lladdr 02:00:00:00:00:77 dev eth0 nud permanent";
    return std::system(cmd.c_str()) == 0;
}

// The first thread of this process for which pred(tid) holds, 0 when none.
inline pid_t find_thread(const std::function<bool(pid_t)>& pred) {
    DIR* d = ::opendir("/proc/self/task");
    pid_t found = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const auto tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pred(tid)) {
            found = tid;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The thread of this process with the given name, 0 when there is none.
inline pid_t thread_named(const std::string& name) {
    return find_thread([&](pid_t tid) {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string comm;
        std::getline(f, comm);
        return comm == name;
    });
}

// Shared with the serial port's tests (descriptor_limit.h).
using ::DescriptorsExhausted;
using ::SwitchCount;

// How often needle occurs in text.
inline int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        ++n;
        pos += needle.size();
    }
    return n;
}

}  // namespace net_test
