// What one peer can take from the RTSP server: the body of a request is
// bounded, and the connections held at once are capped well below the
// descriptor limit, so the rest of the process keeps its descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "rtsp/rtsp_server.h"
#include "rtsp_test_util.h"

using namespace rtsp_test;

namespace {

const std::string kUrl = "rtsp://" + std::string(kEth0) + "/video0";

// Sends raw bytes on fd and returns the status of the answer (0: none within
// timeout_ms, -1: the connection closed).
int raw_request(int fd, const std::string& bytes, int timeout_ms) {
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return -1;
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (in.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        in.append(buf, static_cast<size_t>(n));
    }
    return std::atoi(in.substr(9, 3).c_str());
}

std::string with_body(const char* method, size_t declared, const std::string& body) {
    return std::string(method) + " " + kUrl + " RTSP/1.0\r\nCSeq: 2\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + body;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class RtspLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server_.SetRTSPServerPort(554), 0);
        ASSERT_EQ(server_.Start(), 0);
    }
    RtspServer server_;
};

}  // namespace

// A declared body over the limit is refused at once (413) instead of being
// waited for and stored; up to the limit a body is taken and the request
// answered. The connection serves on either way.
TEST_F(RtspLimits, RequestBodyOverTheLimitIsRefused) {
    const size_t limit = RtspServer::kMaxRequestBody;
    const struct {
        size_t declared;
        size_t sent;  // bytes of the body actually sent
        int want;
    } cases[] = {
        {limit, limit, 200},
        {limit + 1, 16, 413},
        {300000000, 16, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        const int fd = connect_to(kEth0, 554);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(raw_request(fd, with_body("OPTIONS", c.declared, std::string(c.sent, 'b')), 5000), c.want);
        close(fd);
    }
    EXPECT_EQ(request("OPTIONS"), 200);
}

// With the descriptor limit lowered, a peer that opens far more connections
// than the cap holds only the cap's worth; the others are closed as they
// come, descriptors stay free for the rest of the process, and once the
// peer lets go a new client is served again.
TEST_F(RtspLimits, ConnectionsOverTheCapAreClosedAndDescriptorsStayFree) {
    // Connections come in about seven a second (the listener's backlog is
    // five, a dropped handshake is tried again after 1 s): enough to pass
    // the cap and, without it, the lowered limit.
    constexpr int kConnections = 90;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    // The peer: a child process (its descriptors are not this process's)
    // that connects kConnections times, reports, and holds them until told.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const sockaddr_in to = ipv4(kEth0, 554);
    const pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        close(ready[0]);
        close(release[1]);
        setrlimit(RLIMIT_NOFILE, &old);
        int made = 0;
        for (int i = 0; i < kConnections; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            timeval tv{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) ++made;
        }
        const char done = made == kConnections ? 1 : 0;
        if (write(ready[1], &done, 1) != 1) _exit(2);
        char c;
        while (read(release[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char done = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool reported = poll(&p, 1, 60000) == 1 && read(ready[0], &done, 1) == 1;

    EXPECT_TRUE(reported && done == 1) << "the peer could not make its connections";
    EXPECT_TRUE(
        wait_until([&] { return server_.client_count() >= RtspServer::kMaxClients; }, std::chrono::seconds(10)));
    EXPECT_EQ(server_.client_count(), RtspServer::kMaxClients);
    // The rest of the process still finds descriptors.
    const int spare = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(spare, 0);
    if (spare >= 0) close(spare);
    // A client over the cap is closed at once.
    EXPECT_EQ(request("OPTIONS", 554, "/video0", 5000), -1);

    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(wait_until([&] { return server_.client_count() == 0; }, std::chrono::seconds(10)))
        << server_.client_count();
    EXPECT_EQ(request("OPTIONS"), 200);
    close(ready[0]);
    setrlimit(RLIMIT_NOFILE, &old);
}
