/*
 * Relays bytes between the pty master and at most one client of a Unix stream socket, driven by an
 * outside poll loop. Each round the loop calls add_poll_fds, then poll, then handle on the same
 * vector. add_poll_fds records which index each descriptor landed at, and handle reads only those
 * indexes. Two string buffers carry data, one in each direction. A side stops being read once the
 * buffer it feeds reaches kMaxPending. The listener is watched only while no client is connected,
 * so later connections wait in the listen backlog.
 */
#include "serial.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace devroot {
namespace {

// Beyond this much unsent data a side stops being read (flow control).
constexpr size_t kMaxPending = 64 * 1024;

} // namespace

SerialRelay::SerialRelay(SerialPty pty) : pty_(std::move(pty)) {
    // Non-blocking, so an accept or read never stalls the shared poll loop; check ends the process
    // on failure.
    listener_ = Fd(check(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), "socket"));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kSerialSocket);
    // bind fails with EADDRINUSE when a file already exists at the path, and check turns that into
    // an exit.
    check(bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
          std::string("bind ") + kSerialSocket);
    check(listen(listener_.get(), 8), "listen");
}

void SerialRelay::add_poll_fds(std::vector<pollfd>& fds) {
    // Cleared first so that handle ignores any descriptor not added in this round.
    listener_slot_ = client_slot_ = master_slot_ = -1;
    auto add = [&](int fd, short events) {
        fds.push_back(pollfd{fd, events, 0});
        return static_cast<int>(fds.size() - 1);
    };
    if (!client_) listener_slot_ = add(listener_.get(), POLLIN);
    if (client_) {
        short ev = 0;
        // One read adds at most 4096 bytes, so to_port_ can reach 64 KiB + 4095 before reading
        // stops. After EOF the socket would report POLLIN on every poll, so input is no longer
        // requested.
        if (!client_eof_ && to_port_.size() < kMaxPending) ev |= POLLIN;
        if (!to_client_.empty()) ev |= POLLOUT;
        client_slot_ = add(client_.get(), ev);
    }
    short ev = 0;
    // The master is watched even with no client connected, so port output keeps being drained.
    if (to_client_.size() < kMaxPending) ev |= POLLIN;
    if (!to_port_.empty()) ev |= POLLOUT;
    master_slot_ = add(pty_.master.get(), ev);
}

void SerialRelay::drop_client() {
    // to_port_ is kept, so bytes already received from this client still reach the port.
    client_.reset();
    client_eof_ = false;
    to_client_.clear();
}

void SerialRelay::handle(const std::vector<pollfd>& fds) {
    char buf[4096];
    // The client first, so that a client that has gone is noticed before
    // port output is queued for it.
    if (client_slot_ >= 0 && client_) {
        short re = fds[client_slot_].revents;
        if (re & POLLIN) {
            ssize_t n = read(client_.get(), buf, sizeof buf);
            // A read of 0 is only a half-close: the client stays, so queued port output can still
            // be sent to it.
            if (n > 0)
                to_port_.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                client_eof_ = true;
            else if (errno != EAGAIN && errno != EINTR)
                drop_client();
        }
        if (client_ && (re & POLLOUT) && !to_client_.empty()) {
            // MSG_NOSIGNAL makes a write to a vanished peer fail with EPIPE instead of raising
            // SIGPIPE.
            ssize_t n = send(client_.get(), to_client_.data(), to_client_.size(), MSG_NOSIGNAL);
            if (n > 0)
                to_client_.erase(0, static_cast<size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                drop_client();
        }
        // Gone entirely (not just half-closed).
        if (client_ && (((re & POLLHUP) && !(re & POLLIN)) || (re & POLLERR))) drop_client();
    }
    // A failed accept is ignored; the pending connection is tried again in the next round.
    if (listener_slot_ >= 0 && !client_ && (fds[listener_slot_].revents & POLLIN)) {
        int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) client_ = Fd(fd);
    }
    if (master_slot_ >= 0) {
        short re = fds[master_slot_].revents;
        if (re & POLLIN) {
            ssize_t n = read(pty_.master.get(), buf, sizeof buf);
            if (n > 0 && client_) to_client_.append(buf, static_cast<size_t>(n));
        }
        if ((re & POLLOUT) && !to_port_.empty()) {
            ssize_t n = write(pty_.master.get(), to_port_.data(), to_port_.size());
            // A partial write removes only the bytes the pty took; the rest goes out on a later
            // POLLOUT.
            if (n > 0) to_port_.erase(0, static_cast<size_t>(n));
        }
    }
}

} // namespace devroot
