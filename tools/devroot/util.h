// Small helpers shared by the sandbox's parts: error exits, an owning file
// descriptor, and whole-file reads and writes.
#pragma once

#include <string>
#include <sys/types.h>

namespace devroot {

// Status devroot exits with when it cannot build the sandbox itself.
inline constexpr int kSetupFailed = 125;

// Prints "devroot: <what>: <strerror(errno)>" and ends the process.
[[noreturn]] void die(const std::string& what);
// Prints "devroot: <msg>" and ends the process.
[[noreturn]] void fail(const std::string& msg);
// Returns rc, or dies with `what` when rc is -1.
int check(int rc, const std::string& what);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

std::string read_file(const std::string& path);
// Creates or truncates `path` with `mode` and writes `content`; dies on error.
void write_file(const std::string& path, const std::string& content, mode_t mode);
// mkdir -p; the last component gets `mode`.
void make_dirs(const std::string& path, mode_t mode);

} // namespace devroot
