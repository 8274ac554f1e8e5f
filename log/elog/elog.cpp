// Logger core: filter, line layout, assertions, and the ring that the output
// thread drains.
//
// Line layout (each block only when its format flag is set):
//   ESC[<colour>  [<tag>-<LEVEL>]  [<time> pid:<pid> tid:<tid>]  [<file>][<func>][<line>]
//   " " <message> ESC[0m "\n"
// Header and message together are cut at 507 characters, so a line is at
// most 512 bytes with its end codes.
#include "log/elog/elog.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <semaphore.h>
#include <pthread.h>
#include <unistd.h>

#include "log/elog/elog_port.h"
#include "log/elog/elog_utils.h"
#include "log/elog/file/elog_file.h"
#include "log/log.h"

namespace {

constexpr const char* kCsiStart = "\033[";
constexpr char kCsiEnd[] = "\033[0m";
constexpr const char* kAssertTag = "elog";

constexpr const char* kLevelName[ELOG_LVL_TOTAL_NUM] = {"ASSERT", "ERROR", "WARNING", "INFO", "DEBUG", "EXIT"};
constexpr const char* kLevelColor[ELOG_LVL_TOTAL_NUM] = {"22;35m", "1;31m", "1;33m", "1;32m", "0;37m", "1;34m"};

struct elog_filter_tag_lvl_t {
    uint8_t level;
    char tag[ELOG_FILTER_TAG_MAX_LEN + 1];
    uint8_t tag_use_flag;
};

struct elog_filter_t {
    std::atomic<uint8_t> level;  // read before the output lock is taken
    char tag[ELOG_FILTER_TAG_MAX_LEN + 1];
    char keyword[ELOG_FILTER_KW_MAX_LEN + 1];
    elog_filter_tag_lvl_t tag_lvl[ELOG_FILTER_TAG_LVL_MAX_NUM];
};

struct elog_t {
    elog_filter_t filter;
    std::atomic<uint64_t> enabled_fmt_set[ELOG_LVL_TOTAL_NUM];
    std::atomic<uint8_t> init_ok;
    std::atomic<uint8_t> output_enabled;
    std::atomic<uint8_t> output_lock_enabled;
    std::atomic<uint8_t> output_is_locked_before_enable;   // held while lock use was on
    std::atomic<uint8_t> output_is_locked_before_disable;  // held while lock use was off
    std::atomic<uint8_t> text_color_enabled;
    // Asynchronous output.
    pthread_t async_thread;  // a plain handle: nothing to tear down at exit
    uint8_t async_init_ok;
    std::atomic<uint8_t> async_enabled;
    sem_t async_notice;  // wakes the output thread; made once, never destroyed
};

elog_t elog{};
std::atomic<int> async_run{0};
bool async_notice_made = false;
// Taken by the output thread around each drain; see elog_async_hold.
std::mutex poll_hold;
std::atomic<elog_assert_hook_t> elog_assert_hook{nullptr};

elog_dev_info_t dev_info_buf{
    .name = "ai",
    .path = ELOG_FILE_PATH,
    .max_size = ELOG_FILE_MAX_SIZE,
    .max_rotate = ELOG_FILE_MAX_ROTATE,
    .log_buf = {},
    .poll_buf = {},
    .ring = {},
    .write_idx = 0,
    .read_idx = 0,
    .fp = nullptr,
    .file_enabled = 1,
    .console_enabled = 1,
    .full = 0,
    .empty = 1,
};

#define ELOG_ASSERT(cond, ...) ELOG_ASSERT_AT(OCULON_LOG_SRC, cond, #cond __VA_OPT__(, ) __VA_ARGS__)
#define ELOG_ASSERT_NOT_NULL(ptr, ...) \
    ELOG_ASSERT_AT(OCULON_LOG_SRC, (ptr) != nullptr, #ptr " != ((void *)0)" __VA_OPT__(, ) __VA_ARGS__)

// Texts of the second header block: the shared port buffers under the output
// lock, or the caller's own buffers when the lock may not be taken.
struct header_texts {
    bool under_lock;
    char time[24];
    char p_info[10];
    char t_info[10];

    const char* get_time() {
        if (under_lock) return elog_port_get_time();
        elog_port_format_time(time, sizeof time);
        return time;
    }
    const char* get_p_info() {
        if (under_lock) return elog_port_get_p_info();
        elog_port_format_p_info(p_info, sizeof p_info);
        return p_info;
    }
    const char* get_t_info() {
        if (under_lock) return elog_port_get_t_info();
        elog_port_format_t_info(t_info, sizeof t_info);
        return t_info;
    }
};

// Writes the header of a line into buf; returns its length (at most
// ELOG_LINE_BUF_SIZE, no terminator).
std::size_t build_header(char* buf, uint8_t level, const char* tag, const char* file, const char* func,
                         long line, header_texts& texts) {
    const uint64_t fmt = elog.enabled_fmt_set[level].load(std::memory_order_relaxed);
    std::size_t n = 0;
    auto put = [&](const char* s) { n += elog_strcpy(n, buf + n, s); };

    if (elog.text_color_enabled.load(std::memory_order_relaxed)) {
        put(kCsiStart);
        put(kLevelColor[level]);
    }
    if (fmt & ELOG_FMT_LVL) {
        put("[");
        if (fmt & ELOG_FMT_TAG) {
            put(tag);
            put("-");
        }
        put(kLevelName[level]);
        put("]");
    }
    const bool p_or_t = fmt & (ELOG_FMT_P_INFO | ELOG_FMT_T_INFO);
    if ((fmt & ELOG_FMT_TIME) || p_or_t) {
        put("[");
        if (fmt & ELOG_FMT_TIME) {
            put(texts.get_time());
            if (p_or_t) put(" ");
        }
        if (fmt & ELOG_FMT_P_INFO) {
            put("pid:");
            put(texts.get_p_info());
            if (fmt & ELOG_FMT_T_INFO) put(" ");
        }
        if (fmt & ELOG_FMT_T_INFO) {
            put("tid:");
            put(texts.get_t_info());
        }
        put("]");
    }
    const bool with_dir = (fmt & ELOG_FMT_DIR) && file != nullptr;
    const bool with_func = (fmt & ELOG_FMT_FUNC) && func != nullptr;
    const bool with_line = line != 0 && (fmt & ELOG_FMT_LINE);
    if (with_dir || with_func || with_line) {
        if (with_dir) {
            put("[");
            put(file);
            put("]");
        }
        if (with_func) {
            put("[");
            put(func);
            put("]");
        }
        if (with_line) {
            char num[5];  // at most 4 digits: a longer number keeps its first 4
            std::snprintf(num, sizeof num, "%ld", line);
            put("[");
            put(num);
            put("]");
        }
        put(" ");
    }
    return n;
}

// Formats the message after a header of hdr characters; returns the line
// length, at most ELOG_LINE_MAX. A failed format leaves only the header.
std::size_t format_message(char* buf, std::size_t hdr, const char* fmt, va_list args) {
    int n = std::vsnprintf(buf + hdr, ELOG_LINE_BUF_SIZE - hdr, fmt, args);
    std::size_t len = n < 0 ? hdr : hdr + static_cast<std::size_t>(n);
    return std::min(len, ELOG_LINE_MAX);
}

std::size_t format_message(char* buf, std::size_t hdr, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
std::size_t format_message(char* buf, std::size_t hdr, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::size_t len = format_message(buf, hdr, fmt, args);
    va_end(args);
    return len;
}

// Appends the colour reset and the newline to a line of at most ELOG_LINE_MAX.
std::size_t finish_line(char* buf, std::size_t len) {
    if (elog.text_color_enabled.load(std::memory_order_relaxed)) {
        std::memcpy(buf + len, kCsiEnd, sizeof kCsiEnd - 1);
        len += sizeof kCsiEnd - 1;
    }
    buf[len++] = '\n';
    return len;
}

// Free bytes of the ring. With equal indices the flags tell full from empty.
std::size_t ring_free(const elog_dev_info_t* dev) {
    if (dev->write_idx > dev->read_idx) {
        return ELOG_ASYNC_BUF_SIZE - (dev->write_idx - dev->read_idx);
    }
    if (dev->full) return 0;
    if (dev->empty) return ELOG_ASYNC_BUF_SIZE;
    return dev->read_idx - dev->write_idx;
}

// Bytes the ring holds, counted modulo its size (the write index may have
// wrapped behind the read index).
std::size_t ring_held(const elog_dev_info_t* dev) {
    if (dev->write_idx == dev->read_idx) {
        return dev->full ? ELOG_ASYNC_BUF_SIZE : 0;
    }
    return (dev->write_idx + ELOG_ASYNC_BUF_SIZE - dev->read_idx) % ELOG_ASYNC_BUF_SIZE;
}

// Stores up to size bytes at the write index; returns the count stored.
std::size_t ring_put(elog_dev_info_t* dev, const char* text, std::size_t size) {
    const std::size_t space = ring_free(dev);
    if (space == 0) {
        return 0;
    }
    if (size >= space) {
        size = space;  // cut to the space left; later lines are dropped until the ring drains
        dev->full = 1;
    }
    const std::size_t first = std::min(size, ELOG_ASYNC_BUF_SIZE - dev->write_idx);
    std::memcpy(dev->ring + dev->write_idx, text, first);
    std::memcpy(dev->ring, text + first, size - first);
    dev->write_idx = static_cast<uint32_t>((dev->write_idx + size) % ELOG_ASYNC_BUF_SIZE);
    dev->empty = 0;
    return size;
}

void* elog_async_poll_thread(void*) {
    elog_dev_info_t* dev = &dev_info_buf;
    for (;;) {
        while (sem_wait(&elog.async_notice) == -1 && errno == EINTR) {
        }
        // Read the run flag before draining: once it is cleared, every line
        // stored before is in the ring, and this last drain writes it.
        const bool last = async_run.load() == 0;
        {
            std::lock_guard<std::mutex> hold(poll_hold);
            std::size_t n;
            while ((n = elog_async_get_log(dev, ELOG_ASYNC_BUF_SIZE)) > 0) {
                elog_port_output(dev, dev->poll_buf, n);
                std::memset(dev->poll_buf, 0, n);
            }
        }
        if (last) {
            return nullptr;
        }
    }
}

// True while the output switch is on; checked again under the output lock.
bool output_on() { return elog.output_enabled.load() != 0; }

// Takes the output lock when the output is (still) on and name contains the
// filter tag (no tag check for a null name). Once the logger is stopped,
// nothing more is written: its file may be closed. False: lock not held.
bool lock_output(const char* name) {
    elog_output_lock();
    if (!output_on() || (name != nullptr && std::strstr(name, elog.filter.tag) == nullptr)) {
        elog_output_unlock();
        return false;
    }
    return true;
}

}  // namespace

elog_dev_info_t* elog_get_dev_info(uint32_t index) { return index < ELOG_DEV_NUM ? &dev_info_buf : nullptr; }

void elog_assert_set_hook(elog_assert_hook_t hook) { elog_assert_hook.store(hook); }

void elog_assert_failed(const char* src, const char* expr, const char* func, long line) {
    if (elog_assert_hook_t hook = elog_assert_hook.load()) {
        hook(expr, func, static_cast<std::size_t>(line));
        return;
    }
    // The failing call may hold the output lock: report on standard error
    // without taking it, and end the process.
    char buf[ELOG_LINE_BUF_SIZE];
    header_texts texts{.under_lock = false, .time = {}, .p_info = {}, .t_info = {}};
    std::size_t len = build_header(buf, ELOG_LVL_ASSERT, kAssertTag, src, func, line, texts);
    len = format_message(buf, len, "(%s) has assert failed at %s:%ld.", expr, func, line);
    len = finish_line(buf, len);
    ssize_t rc = write(STDERR_FILENO, buf, len);
    (void)rc;
    _exit(255);
}

int elog_init(void) {
    if (elog.init_ok.load()) {
        return 0;
    }
    int rc = elog_port_init();
    if (rc != 0) {
        return rc;
    }
    rc = elog_async_init();
    if (rc != 0) {
        return rc;
    }
    elog.output_lock_enabled = 1;
    elog.output_is_locked_before_enable = 0;
    elog.output_is_locked_before_disable = 0;
    elog.text_color_enabled = 1;
    elog.filter.level = ELOG_LVL_VERBOSE;
    elog_output_lock();
    std::memset(elog.filter.tag_lvl, 0, sizeof elog.filter.tag_lvl);
    elog_output_unlock();
    elog.init_ok = 1;
    return 0;
}

void elog_start(void) {
    if (!elog.init_ok.load()) {
        return;
    }
    elog.output_enabled = 1;
    elog_async_enabled(1);
}

void elog_stop(void) {
    if (!elog.init_ok.load()) {
        return;
    }
    elog.output_enabled = 0;
    elog_async_enabled(0);
}

void elog_deinit(void) {
    if (!elog.init_ok.load()) {
        return;
    }
    // A de-initialised logger outputs nothing, also when it was not stopped.
    elog.output_enabled = 0;
    elog_async_deinit();
    elog_port_deinit();
    elog.init_ok = 0;
}

void elog_set_fmt(uint8_t level, uint64_t set) {
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    elog.enabled_fmt_set[level] = set;
}

void elog_set_text_color_enabled(uint8_t enabled) { elog.text_color_enabled = enabled; }

uint8_t elog_get_text_color_enabled(void) { return elog.text_color_enabled.load(); }

void elog_set_output_enabled(uint8_t enabled) { elog.output_enabled = enabled; }

uint8_t elog_get_output_enabled(void) { return elog.output_enabled.load(); }

void elog_set_filter(uint8_t level, const char* tag, const char* keyword) {
    elog_set_filter_lvl(level);
    elog_set_filter_tag(tag);
    elog_set_filter_kw(keyword);
}

void elog_set_filter_lvl(uint8_t level) {
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    elog.filter.level = level;
}

// Copies at most 16 characters of text into a filter field, under the output
// lock (the filter tag and keyword are read under it).
template <std::size_t N>
static void set_filter_text(char (&field)[N], const char* text) {
    elog_output_lock();
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
    elog_output_unlock();
}

void elog_set_filter_tag(const char* tag) {
    ELOG_ASSERT_NOT_NULL(tag);
    set_filter_text(elog.filter.tag, tag);
}

void elog_set_filter_kw(const char* keyword) {
    ELOG_ASSERT_NOT_NULL(keyword);
    set_filter_text(elog.filter.keyword, keyword);
}

void elog_set_filter_tag_lvl(const char* tag, uint8_t level) {
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    ELOG_ASSERT_NOT_NULL(tag);
    elog_output_lock();
    elog_filter_tag_lvl_t* entries = elog.filter.tag_lvl;
    elog_filter_tag_lvl_t* found = nullptr;
    for (std::size_t i = 0; i < ELOG_FILTER_TAG_LVL_MAX_NUM; ++i) {
        if (entries[i].tag_use_flag && std::strncmp(entries[i].tag, tag, ELOG_FILTER_TAG_MAX_LEN) == 0) {
            found = &entries[i];
            break;
        }
    }
    if (found != nullptr) {
        if (level == ELOG_LVL_VERBOSE) {
            std::memset(found, 0, sizeof *found);
        } else {
            found->level = level;
        }
    } else if (level < ELOG_LVL_VERBOSE) {
        for (std::size_t i = 0; i < ELOG_FILTER_TAG_LVL_MAX_NUM; ++i) {
            if (!entries[i].tag_use_flag) {
                std::strncpy(entries[i].tag, tag, ELOG_FILTER_TAG_MAX_LEN);
                entries[i].tag[ELOG_FILTER_TAG_MAX_LEN] = '\0';
                entries[i].level = level;
                entries[i].tag_use_flag = 1;
                break;
            }
        }
    }
    elog_output_unlock();
}

uint8_t elog_get_filter_tag_lvl(const char* tag) {
    ELOG_ASSERT_NOT_NULL(tag, ELOG_LVL_VERBOSE);
    uint8_t level = ELOG_LVL_VERBOSE;
    elog_output_lock();
    for (const elog_filter_tag_lvl_t& e : elog.filter.tag_lvl) {
        if (e.tag_use_flag && std::strncmp(e.tag, tag, ELOG_FILTER_TAG_MAX_LEN) == 0) {
            level = e.level;
            break;
        }
    }
    elog_output_unlock();
    return level;
}

void elog_output_lock(void) {
    if (elog.output_lock_enabled.load()) {
        elog_port_output_lock();
        elog.output_is_locked_before_enable = 1;
    } else {
        elog.output_is_locked_before_disable = 1;
    }
}

void elog_output_unlock(void) {
    if (elog.output_lock_enabled.load()) {
        elog.output_is_locked_before_enable = 0;
        elog_port_output_unlock();
    } else {
        elog.output_is_locked_before_disable = 0;
    }
}

void elog_output_lock_enabled(uint8_t enabled) {
    elog.output_lock_enabled = enabled;
    if (!enabled) {
        return;
    }
    // Make the mutex match what happened while lock use was off: held there
    // (and not held by the mutex) -> take it; released there while the mutex
    // is still held from before -> release it.
    if (elog.output_is_locked_before_disable && !elog.output_is_locked_before_enable) {
        elog_port_output_lock();
        elog.output_is_locked_before_enable = 1;
        elog.output_is_locked_before_disable = 0;
    } else if (!elog.output_is_locked_before_disable && elog.output_is_locked_before_enable) {
        elog.output_is_locked_before_enable = 0;
        elog_port_output_unlock();
    }
}

void elog_output(uint32_t index, uint8_t level, const char* tag, const char* file, const char* func,
                 long line, const char* fmt, ...) {
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    ELOG_ASSERT_NOT_NULL(tag);
    elog_dev_info_t* dev = elog_get_dev_info(index);
    if (dev == nullptr || !output_on()) {
        return;
    }
    if (level > elog.filter.level.load(std::memory_order_relaxed) || level > elog_get_filter_tag_lvl(tag)) {
        return;
    }
    if (!lock_output(tag)) {
        return;
    }
    char* buf = dev->log_buf;
    std::memset(buf, 0, ELOG_LINE_BUF_SIZE);
    header_texts texts{.under_lock = true, .time = {}, .p_info = {}, .t_info = {}};
    std::size_t len = build_header(buf, level, tag, file, func, line, texts);
    va_list args;
    va_start(args, fmt);
    len = format_message(buf, len, fmt, args);
    va_end(args);
    if (elog.filter.keyword[0] != '\0') {
        buf[len] = '\0';
        if (std::strstr(buf, elog.filter.keyword) == nullptr) {
            elog_output_unlock();
            return;
        }
    }
    len = finish_line(buf, len);
    elog_async_output(level, dev, len);
    elog_output_unlock();
}

void elog_raw_output(uint32_t index, const char* fmt, ...) {
    elog_dev_info_t* dev = elog_get_dev_info(index);
    if (dev == nullptr || !output_on()) {
        return;
    }
    if (!lock_output(nullptr)) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(dev->log_buf, ELOG_LINE_BUF_SIZE, fmt, args);
    va_end(args);
    if (n > 0) {
        std::size_t len = std::min(static_cast<std::size_t>(n), ELOG_LINE_BUF_SIZE - 1);
        elog_async_output(ELOG_LVL_ASSERT, dev, len);
    }
    elog_output_unlock();
}

int8_t elog_find_lvl(const char* log) {
    ELOG_ASSERT_NOT_NULL(log, -1);
    for (uint8_t i = 0; i < ELOG_LVL_TOTAL_NUM; ++i) {
        ELOG_ASSERT(elog.enabled_fmt_set[i] & ELOG_FMT_LVL, -1);
    }
    const std::size_t skip = std::strlen(kCsiStart);
    if (std::strlen(log) < skip) {
        return -1;
    }
    for (uint8_t i = 0; i < ELOG_LVL_TOTAL_NUM; ++i) {
        if (std::strncmp(log + skip, kLevelColor[i], std::strlen(kLevelColor[i])) == 0) {
            return static_cast<int8_t>(i);
        }
    }
    return -1;
}

const char* elog_find_tag(const char* log, uint8_t level, std::size_t* tag_len) {
    ELOG_ASSERT_NOT_NULL(log, nullptr);
    ELOG_ASSERT_NOT_NULL(tag_len, nullptr);
    ELOG_ASSERT(level < ELOG_LVL_TOTAL_NUM, nullptr);
    const std::size_t skip =
        std::strlen(kCsiStart) + std::strlen(kLevelColor[level]) + std::strlen(kLevelName[level]) + 2;
    if (std::strlen(log) < skip) {
        return nullptr;
    }
    const char* tag = log + skip;
    for (std::size_t i = 0; i < ELOG_FILTER_TAG_MAX_LEN && tag[i] != '\0'; ++i) {
        if (tag[i] == ' ') {
            *tag_len = i;
            return tag;
        }
    }
    return nullptr;
}

void elog_hexdump(uint32_t index, const char* name, uint8_t width, const uint8_t* buf, uint16_t size,
                  const char* file, const char* func, long line) {
    ELOG_ASSERT_NOT_NULL(name);
    ELOG_ASSERT_NOT_NULL(buf);
    elog_dev_info_t* dev = elog_get_dev_info(index);
    if (dev == nullptr || !output_on() || elog.filter.level.load() < ELOG_LVL_DEBUG) {
        return;
    }
    if (!lock_output(name)) {
        return;
    }
    char* out = dev->log_buf;
    std::size_t len = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (len < ELOG_LINE_BUF_SIZE) {
            int n = std::snprintf(out + len, ELOG_LINE_BUF_SIZE - len, fmt, args...);
            if (n > 0) len = std::min(len + static_cast<std::size_t>(n), ELOG_LINE_BUF_SIZE - 1);
        }
    };
    put("D/HEX %s:%ld %s:%s Lenght: %d Byte\n", file ? file : "", line, func ? func : "", name,
        static_cast<int>(size));
    elog_async_output(ELOG_LVL_DEBUG, dev, len);
    // A width of 0 would never advance: only the first line is written.
    for (std::size_t i = 0; width != 0 && i < size; i += width) {
        len = 0;
        put("D/HEX %s: %04X-%04X: ", name, static_cast<unsigned>(i), static_cast<unsigned>(i + width - 1));
        for (std::size_t j = 0; j < width; ++j) {
            if (i + j < size) {
                put("%02X ", static_cast<unsigned>(buf[i + j]));
            } else {
                put("%s", "   ");
            }
            if ((j + 1) % 8 == 0) put("%s", " ");
        }
        put("%s", "  ");
        for (std::size_t j = 0; j < width && i + j < size; ++j) {
            const uint8_t c = buf[i + j];
            put("%c", (c >= ' ' && c <= '~') ? static_cast<int>(c) : '.');
        }
        put("%s", "\n");
        elog_async_output(ELOG_LVL_DEBUG, dev, len);
    }
    elog_output_unlock();
}

int elog_async_init(void) {
    if (elog.async_init_ok) {
        return 0;
    }
    if (!async_notice_made) {
        sem_init(&elog.async_notice, 0, 0);
        async_notice_made = true;
    } else {
        while (sem_trywait(&elog.async_notice) == 0) {
        }
    }
    async_run = 1;
    int rc = pthread_create(&elog.async_thread, nullptr, elog_async_poll_thread, nullptr);
    if (rc != 0) {
        return rc;
    }
    elog.async_init_ok = 1;
    return 0;
}

void elog_async_deinit(void) {
    if (!elog.async_init_ok) {
        return;
    }
    // The output thread writes what the ring still holds, then ends. The
    // semaphore stays: a thread that is never stopped may still post it.
    async_run = 0;
    sem_post(&elog.async_notice);
    pthread_join(elog.async_thread, nullptr);
    elog.async_init_ok = 0;
}

void elog_async_enabled(uint8_t enabled) { elog.async_enabled = enabled; }

void elog_async_output(uint8_t level, elog_dev_info_t* dev, std::size_t size) {
    if (!elog.async_enabled.load() || level <= ELOG_LVL_INFO) {
        elog_port_output(dev, dev->log_buf, size);
        return;
    }
    if (ring_put(dev, dev->log_buf, size) > 0) {
        sem_post(&elog.async_notice);
    }
}

std::size_t elog_async_get_log(elog_dev_info_t* dev, std::size_t size) {
    elog_output_lock();
    const std::size_t held = ring_held(dev);
    const std::size_t count = std::min(size, held);
    const std::size_t first = std::min(count, ELOG_ASYNC_BUF_SIZE - dev->read_idx);
    std::memcpy(dev->poll_buf, dev->ring + dev->read_idx, first);
    std::memcpy(dev->poll_buf + first, dev->ring, count - first);
    if (count == held) {
        dev->empty = 1;
    }
    dev->read_idx = static_cast<uint32_t>((dev->read_idx + count) % ELOG_ASYNC_BUF_SIZE);
    dev->full = 0;
    elog_output_unlock();
    return count;
}

void elog_async_output_notice(void) { sem_post(&elog.async_notice); }

void elog_async_hold(bool held) {
    if (held) {
        poll_hold.lock();
    } else {
        poll_hold.unlock();
    }
}
