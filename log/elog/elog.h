// Logger core: the one log path of the whole process.
//
// Every module calls elog_output (through the macros of log/log.h). A call is
// filtered, built into one line with a fixed header in the logger object's
// 512-byte line buffer and written to standard output and the log file.
// Levels 0 to 3 are written at once by the calling thread; levels 4 and 5 go
// through a 25,600-byte ring that the logger's output thread drains.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

enum {
    ELOG_LVL_ASSERT = 0,
    ELOG_LVL_ERROR = 1,
    ELOG_LVL_WARN = 2,
    ELOG_LVL_INFO = 3,
    ELOG_LVL_DEBUG = 4,
    ELOG_LVL_VERBOSE = 5,
    ELOG_LVL_TOTAL_NUM = 6,
};

// Format flags: the blocks of the header that a level prints.
enum {
    ELOG_FMT_LVL = 1 << 0,     // level block
    ELOG_FMT_TAG = 1 << 1,     // tag inside the level block
    ELOG_FMT_TIME = 1 << 2,    // local time
    ELOG_FMT_P_INFO = 1 << 3,  // process id
    ELOG_FMT_T_INFO = 1 << 4,  // thread id
    ELOG_FMT_DIR = 1 << 5,     // source file
    ELOG_FMT_FUNC = 1 << 6,    // function
    ELOG_FMT_LINE = 1 << 7,    // line number
    ELOG_FMT_ALL = 0xFF,
};

inline constexpr std::size_t ELOG_LINE_BUF_SIZE = 512;  // one line, end codes included
inline constexpr std::size_t ELOG_LINE_MAX = 507;       // header and message; "\033[0m\n" follows
inline constexpr std::size_t ELOG_ASYNC_BUF_SIZE = 25600;
inline constexpr std::size_t ELOG_FILTER_TAG_MAX_LEN = 16;
inline constexpr std::size_t ELOG_FILTER_KW_MAX_LEN = 16;
inline constexpr std::size_t ELOG_FILTER_TAG_LVL_MAX_NUM = 5;
inline constexpr std::uint32_t ELOG_DEV_NUM = 1;  // logger objects; the process uses index 0

// One logger object: its paths, buffers, ring, file and switches.
struct elog_dev_info_t {
    const char* name;
    const char* path;     // log file; cleared by elog_file_deinit
    uint64_t max_size;    // the file rotates once it is above this size
    uint32_t max_rotate;  // rotated files path.0 .. path.(max_rotate - 1)
    char log_buf[ELOG_LINE_BUF_SIZE];
    char poll_buf[ELOG_ASYNC_BUF_SIZE];  // the output thread's copy of the ring
    char ring[ELOG_ASYNC_BUF_SIZE];
    uint32_t write_idx;
    uint32_t read_idx;
    FILE* fp;  // open log file, null when closed (guarded by the file lock)
    std::atomic<uint8_t> file_enabled;
    std::atomic<uint8_t> console_enabled;
    uint8_t full;   // ring full (indices equal)
    uint8_t empty;  // ring empty (indices equal)
};

// The logger object of an index, or null for an index that has none.
elog_dev_info_t* elog_get_dev_info(uint32_t index);

// The log call of all modules.
void elog_output(uint32_t index, uint8_t level, const char* tag, const char* file, const char* func,
                 long line, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
// Formatted text with no header, colour or newline, written at once.
void elog_raw_output(uint32_t index, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int elog_init(void);
void elog_start(void);
void elog_stop(void);
void elog_deinit(void);

void elog_set_fmt(uint8_t level, uint64_t set);
void elog_set_text_color_enabled(uint8_t enabled);
uint8_t elog_get_text_color_enabled(void);
void elog_set_output_enabled(uint8_t enabled);
uint8_t elog_get_output_enabled(void);
void elog_set_filter(uint8_t level, const char* tag, const char* keyword);
void elog_set_filter_lvl(uint8_t level);
void elog_set_filter_tag(const char* tag);
void elog_set_filter_kw(const char* keyword);
void elog_set_filter_tag_lvl(const char* tag, uint8_t level);
uint8_t elog_get_filter_tag_lvl(const char* tag);

void elog_output_lock(void);
void elog_output_unlock(void);
void elog_output_lock_enabled(uint8_t enabled);

int8_t elog_find_lvl(const char* log);
const char* elog_find_tag(const char* log, uint8_t level, std::size_t* tag_len);
void elog_hexdump(uint32_t index, const char* name, uint8_t width, const uint8_t* buf, uint16_t size,
                  const char* file, const char* func, long line);

// Asynchronous output: the ring and its output thread.
int elog_async_init(void);
void elog_async_deinit(void);
void elog_async_enabled(uint8_t enabled);
void elog_async_output(uint8_t level, elog_dev_info_t* dev, std::size_t size);
std::size_t elog_async_get_log(elog_dev_info_t* dev, std::size_t size);
void elog_async_output_notice(void);
// While held, the output thread takes nothing from the ring (lines queue up
// and, once the ring is full, are cut and dropped). Used by tests and
// benchmarks to fill the ring deterministically; the process never holds it.
void elog_async_hold(bool held);

// Assertions guard programming errors. Without a hook the failure is reported
// on standard error and the process ends with status 255; with a hook, the
// hook is called and the guarded call returns without doing anything.
using elog_assert_hook_t = void (*)(const char* expr, const char* func, std::size_t line);
void elog_assert_set_hook(elog_assert_hook_t hook);
void elog_assert_failed(const char* src, const char* expr, const char* func, long line);

// ELOG_ASSERT_AT(source path, condition, expression text[, value to return])
#define ELOG_ASSERT_AT(src, cond, text, ...)                       \
    do {                                                           \
        if (!(cond)) [[unlikely]] {                                \
            elog_assert_failed((src), (text), __func__, __LINE__); \
            return __VA_ARGS__;                                    \
        }                                                          \
    } while (0)

// Logs "%s fail!" at ERROR for a non-zero result, else "%s!" at DEBUG.
void media_log_func_ret(int result, const char* what);
