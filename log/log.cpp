#include "log/log.h"

#include <cstdio>

int log_file_init(void) {
    // Unbuffered console: a line is on standard output as soon as it is written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    elog_init();
    elog_set_fmt(ELOG_LVL_ASSERT, ELOG_FMT_ALL);
    for (uint8_t level = ELOG_LVL_ERROR; level <= ELOG_LVL_VERBOSE; ++level) {
        elog_set_fmt(level, ELOG_FMT_ALL & ~(ELOG_FMT_P_INFO | ELOG_FMT_T_INFO));
    }
    elog_set_text_color_enabled(1);
    elog_start();
    return 0;
}

int log_file_deinit(void) {
    elog_stop();
    elog_deinit();
    return 0;
}

void media_log_func_ret(int result, const char* what) {
    if (result != 0) {
        SYS_LOGE("%s fail!", what);
    } else {
        SYS_LOGD("%s!", what);
    }
}
