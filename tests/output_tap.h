// Standard output read by a test while it runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

// Standard output (where the logger writes every line at once) or standard
// error, read through a pipe while the test runs, so that a test waits for
// a line instead of sleeping until it should be there. With echo, what was
// read is written to the real stream at the end.
class OutputTap {
public:
    explicit OutputTap(int fd = STDOUT_FILENO, bool echo = true) : fd_(fd), echo_(echo) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        ::dup2(p[1], fd_);
        ::close(p[1]);
        read_fd_ = p[0];
        reader_ = std::thread([this] {
            // Until closed, then what is left: a child that still holds the
            // pipe's other end cannot keep the reader waiting.
            for (;;) {
                const bool closing = closing_.load();
                pollfd p{read_fd_, POLLIN, 0};
                if (::poll(&p, 1, closing ? 0 : 10) <= 0) {
                    if (closing) return;
                    continue;
                }
                char buf[4096];
                const ssize_t n = ::read(read_fd_, buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard<std::mutex> lock(mu_);
                text_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~OutputTap() {
        const bool was_open = saved_ >= 0;
        const std::string t = close();
        if (was_open && echo_) (void)!::write(fd_, t.data(), t.size());
    }
    // Gives the stream back and returns everything written to it meanwhile.
    std::string close() {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
            closing_ = true;
            reader_.join();
            ::close(read_fd_);
        }
        return text();
    }
    OutputTap(const OutputTap&) = delete;
    OutputTap& operator=(const OutputTap&) = delete;

    std::string text() const {
        std::lock_guard<std::mutex> lock(mu_);
        return text_;
    }
    // Waits until needle occurred count times; false when seconds passed first.
    bool wait_for(const std::string& needle, int count, double seconds) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (count_in_text(needle) < count) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Waits until a whole line containing needle was written.
    bool wait_for_line(const std::string& needle, double seconds) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const std::string t = text();
            const size_t at = t.find(needle);
            if (at != std::string::npos && t.find('\n', at) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int count_in_text(const std::string& needle) const {
        const std::string t = text();
        int n = 0;
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size())) ++n;
        return n;
    }

private:
    int fd_;
    bool echo_;
    std::atomic<bool> closing_{false};
    int saved_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::string text_;
};
