// Logging set-up and the log macros every module uses.
//
// A log line names its source file relative to the source tree and without
// extension ("misc/system/system"); the build maps __FILE__ to the relative
// path and OCULON_LOG_SRC strips the extension at compile time.
#pragma once

#include <cstddef>

#include "log/elog/elog.h"

int log_file_init(void);
int log_file_deinit(void);

namespace elog_detail {
template <std::size_t N>
struct src_path {
    char s[N]{};
    consteval src_path(const char (&f)[N]) {
        std::size_t end = N - 1;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (f[i] == '/') end = N - 1;
            else if (f[i] == '.') end = i;
        }
        for (std::size_t i = 0; i < end; ++i) s[i] = f[i];
    }
};
}  // namespace elog_detail

#define OCULON_LOG_SRC                                                      \
    ([]() -> const char* {                                                  \
        static constexpr ::elog_detail::src_path oculon_src_path_(__FILE__); \
        return oculon_src_path_.s;                                          \
    }())

#define OCULON_LOG(tag, lvl, ...) elog_output(0, (lvl), (tag), OCULON_LOG_SRC, __func__, __LINE__, __VA_ARGS__)

// Tag "SYS": everything outside the AI engine.
#define SYS_LOGA(...) OCULON_LOG("SYS", ELOG_LVL_ASSERT, __VA_ARGS__)
#define SYS_LOGE(...) OCULON_LOG("SYS", ELOG_LVL_ERROR, __VA_ARGS__)
#define SYS_LOGW(...) OCULON_LOG("SYS", ELOG_LVL_WARN, __VA_ARGS__)
#define SYS_LOGI(...) OCULON_LOG("SYS", ELOG_LVL_INFO, __VA_ARGS__)
#define SYS_LOGD(...) OCULON_LOG("SYS", ELOG_LVL_DEBUG, __VA_ARGS__)
#define SYS_LOGX(...) OCULON_LOG("SYS", ELOG_LVL_VERBOSE, __VA_ARGS__)

// Tag "AI": the AI engine.
#define AI_LOGA(...) OCULON_LOG("AI", ELOG_LVL_ASSERT, __VA_ARGS__)
#define AI_LOGE(...) OCULON_LOG("AI", ELOG_LVL_ERROR, __VA_ARGS__)
#define AI_LOGW(...) OCULON_LOG("AI", ELOG_LVL_WARN, __VA_ARGS__)
#define AI_LOGI(...) OCULON_LOG("AI", ELOG_LVL_INFO, __VA_ARGS__)
#define AI_LOGD(...) OCULON_LOG("AI", ELOG_LVL_DEBUG, __VA_ARGS__)
#define AI_LOGX(...) OCULON_LOG("AI", ELOG_LVL_VERBOSE, __VA_ARGS__)
