#include "log/elog/file/elog_file.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>

#include "log/log.h"

namespace {

// Serialises the threads of this process around the file (the output thread
// writes beside threads that log at levels 0 to 3); the semaphore then
// serialises the processes. Order: this mutex, then the semaphore.
std::mutex file_mutex;
std::atomic<bool> init_ok{false};

constexpr std::size_t kPathBufSize = 256;

// Holds the file lock and the semaphore for one scope.
class FileLock {
public:
    FileLock() { elog_file_port_lock(); }
    ~FileLock() { elog_file_port_unlock(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
};

void config_locked(elog_dev_info_t* dev) {
    FileLock sem;
    if (dev->fp != nullptr) {
        std::fclose(dev->fp);
        dev->fp = nullptr;
    }
    if (dev->path != nullptr && dev->path[0] != '\0') {
        dev->fp = std::fopen(dev->path, "a+");
    }
}

void append(FILE* fp, const char* log, std::size_t size) {
    std::fwrite(log, size, 1, fp);
    std::fflush(fp);
}

}  // namespace

void elog_file_init(void) {
    std::lock_guard<std::mutex> lock(file_mutex);
    if (init_ok.load()) {
        return;
    }
    elog_file_port_init();
    elog_dev_info_t* dev = elog_get_dev_info(0);
    // Set here rather than only statically so that the file comes back after
    // a de-initialisation (which clears them).
    dev->path = ELOG_FILE_PATH;
    dev->max_size = ELOG_FILE_MAX_SIZE;
    dev->max_rotate = ELOG_FILE_MAX_ROTATE;
    config_locked(dev);
    init_ok.store(true);
}

void elog_file_config(elog_dev_info_t* dev) {
    std::lock_guard<std::mutex> lock(file_mutex);
    config_locked(dev);
}

void elog_file_write(elog_dev_info_t* dev, const char* log, std::size_t size) {
    ELOG_ASSERT_AT(OCULON_LOG_SRC, init_ok.load(), "init_ok");
    ELOG_ASSERT_AT(OCULON_LOG_SRC, log != nullptr, "log != ((void *)0)");
    std::lock_guard<std::mutex> lock(file_mutex);
    if (dev->fp == nullptr) {
        return;
    }
    FileLock sem;
    off_t pos = -1;
    if (fseeko(dev->fp, 0, SEEK_END) == 0) {
        pos = ftello(dev->fp);
    }
    if (pos < 0 || static_cast<uint64_t>(pos) <= dev->max_size) {
        append(dev->fp, log, size);
        return;
    }
    // This stream is above the limit. Another process may have rotated the
    // file already (then the file at the path is small, or gone): reopen.
    struct stat st {};
    bool rotate = stat(dev->path, &st) == 0 && static_cast<uint64_t>(st.st_size) > dev->max_size;
    if (rotate && !elog_file_rotate(dev)) {
        // The file stays closed: file output ends for this run.
        return;
    }
    FILE* fresh = std::fopen(dev->path, "a+");
    if (fresh == nullptr) {
        return;
    }
    if (dev->fp != nullptr) {
        std::fclose(dev->fp);
    }
    dev->fp = fresh;
    append(dev->fp, log, size);
}

void elog_file_deinit(void) {
    std::lock_guard<std::mutex> lock(file_mutex);
    elog_dev_info_t* dev = elog_get_dev_info(0);
    dev->path = nullptr;
    dev->max_size = 0;
    dev->max_rotate = 0;
    config_locked(dev);
    elog_file_port_deinit();
    init_ok.store(false);
}

bool elog_file_rotate(elog_dev_info_t* dev) {
    char old_path[kPathBufSize];
    char new_path[kPathBufSize];
    if (dev->fp != nullptr) {
        std::fclose(dev->fp);
        dev->fp = nullptr;
    }
    // path.2 -> path.3 (the old path.3 removed first) ... path -> path.0
    for (long n = static_cast<long>(dev->max_rotate) - 1; n >= 0; --n) {
        std::snprintf(new_path, sizeof new_path, "%s.%ld", dev->path, n);
        if (n == 0) {
            std::snprintf(old_path, sizeof old_path, "%s", dev->path);
        } else {
            std::snprintf(old_path, sizeof old_path, "%s.%ld", dev->path, n - 1);
        }
        if (FILE* f = std::fopen(new_path, "r")) {
            std::fclose(f);
            std::remove(new_path);
        }
        if (FILE* f = std::fopen(old_path, "r")) {
            std::fclose(f);
            if (std::rename(old_path, new_path) != 0) {
                return false;
            }
        }
    }
    return true;
}
