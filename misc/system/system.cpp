#include "misc/system/system.h"

#include <cstdlib>

#include "log/log.h"

static const char system_cmd[5][128] = {
    "echo 3 > /proc/sys/vm/drop_caches",
    "echo 10 > /proc/sys/vm/dirty_ratio",
    "echo 5 > /proc/sys/vm/dirty_background_ratio",
    "echo 300 > /proc/sys/vm/dirty_expire_centisecs",
    "echo 100 > /proc/sys/vm/dirty_writeback_centisecs",
};

// Runs the five settings in order; the first line whose shell cannot be
// started ends the step. A command that runs and fails does not.
int system_config(void) {
    for (int i = 0; i < 5; ++i) {
        if (std::system(system_cmd[i]) == -1) {
            SYS_LOGE("system_config fail! index:%d", i);
            return -1;
        }
    }
    SYS_LOGD("system_config finish!");
    return 0;
}
