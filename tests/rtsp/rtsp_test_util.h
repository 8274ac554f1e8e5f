// Shared by the RTSP tests: a minimal RTSP request over TCP, listeners that
// hold a port, captured standard output with the logger started
// (link/link_test_util.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "link/link_test_util.h"

namespace rtsp_test {

constexpr const char* kEth0 = "192.168.144.60";

inline sockaddr_in ipv4(const char* addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A TCP socket connected to addr:port, or -1.
inline int connect_to(const char* addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = ipv4(addr, port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Sends one request on fd; the status code of the answer, 0 when none came
// within timeout_ms, -1 when the connection closed.
inline int request_on(int fd, const std::string& method, const std::string& url, int timeout_ms = 10000) {
    std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
    std::string in;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (in.find("\r\n\r\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        in.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    std::istringstream(in.substr(9, 3)) >> status;
    return status;
}

// One request on a connection of its own (see request_on).
inline int request(const std::string& method, uint16_t port = 554, const std::string& path = "/video0",
                   int timeout_ms = 10000) {
    int fd = connect_to(kEth0, port);
    if (fd < 0) return -1;
    std::string url = "rtsp://" + std::string(kEth0) + ":" + std::to_string(port) + path;
    int status = request_on(fd, method, url, timeout_ms);
    close(fd);
    return status;
}

// A TCP listener on addr:port (holds the port until destroyed).
class Listener {
public:
    Listener(const char* addr, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = ipv4(addr, port);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Captured standard output (the log lines, written at once).
using link_test::StdoutCapture;

// The messages of the log lines in text (what follows the header, whose
// last group "[line] " is its first "] "), without colour codes.
inline std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto end = line.rfind("\033[0m");
        if (end != std::string::npos) line.erase(end);
        auto cut = line.find("] ");
        if (cut != std::string::npos) out.push_back(line.substr(cut + 2));
    }
    return out;
}

}  // namespace rtsp_test
