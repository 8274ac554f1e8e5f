/*
 * Setup helpers that end the process with kSetupFailed on any error, so callers never handle
 * failures. Fd owns one descriptor: it closes the descriptor on reset or destruction, and a move
 * hands it over. The file and directory helpers retry reads and writes interrupted by EINTR.
 */
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devroot {

void die(const std::string& what) {
    std::fprintf(stderr, "devroot: %s: %s\n", what.c_str(), std::strerror(errno));
    // _exit skips atexit handlers and stdio flushing; the message still shows because stderr is
    // unbuffered.
    _exit(kSetupFailed);
}

void fail(const std::string& msg) {
    std::fprintf(stderr, "devroot: %s\n", msg.c_str());
    _exit(kSetupFailed);
}

int check(int rc, const std::string& what) {
    if (rc == -1) die(what);
    return rc;
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

std::string read_file(const std::string& path) {
    Fd fd(check(open(path.c_str(), O_RDONLY | O_CLOEXEC), "open " + path));
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // n is at most 4096, so it fits in an int; -1 dies here.
        check(static_cast<int>(n), "read " + path);
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    Fd fd(check(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode),
                "create " + path));
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        check(static_cast<int>(n), "write " + path);
        done += static_cast<size_t>(n);
    }
    // open applies the umask to mode and ignores mode for an existing file, so fchmod sets the
    // exact mode.
    check(fchmod(fd.get(), mode), "chmod " + path);
}

void make_dirs(const std::string& path, mode_t mode) {
    // For "/a/b", mkdir runs on "/a" at pos 2 and on "/a/b" at pos 4. Starting at 1 skips the
    // empty prefix before a leading slash.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        bool last = pos == path.size();
        if (mkdir(part.c_str(), last ? mode : 0755) == -1 && errno != EEXIST)
            die("mkdir " + part);
    }
    // An already existing last directory kept its old mode, so it is set here.
    check(chmod(path.c_str(), mode), "chmod " + path);
}

} // namespace devroot
