/*
 * Replaces a file's whole text through a sibling "<path>.new": the text is written in full,
 * flushed, and only then renamed over the target. Afterwards the target's directory is flushed
 * too, so the rename itself reaches the disk. sync_parent_dir is the last step of
 * write_file_replace.
 */
#include "misc/file/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

void sync_parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Examples: "/app/param.ini" gives "/app", "/x" gives "/" (slash at 0), and a bare "param.ini"
    // with no slash gives ".".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int write_file_replace(const std::string& path, const std::string& text, mode_t mode) {
    const std::string tmp = path + ".new";
    // A leftover of an interrupted write would keep its own permission bits
    // through O_CREAT; start from a fresh file instead.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        SYS_LOGE("remove %s fail: %s", tmp.c_str(), std::strerror(errno));
    }
    // O_EXCL makes the open fail rather than reuse a file that appeared after the unlink, so the
    // new file always starts with the bits in mode.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        SYS_LOGE("open %s fail: %s", tmp.c_str(), std::strerror(errno));
        return -1;
    }
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SYS_LOGE("write %s fail: %s", tmp.c_str(), std::strerror(errno));
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        SYS_LOGD("fclose fail");
        unlink(tmp.c_str());
        return -1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        SYS_LOGE("rename %s fail: %s", tmp.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    sync_parent_dir(path);
    return 0;
}
