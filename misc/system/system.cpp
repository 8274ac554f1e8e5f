#include "misc/system/system.h"

#include "log/log.h"
#include "misc/process/process_run.h"

static const char system_cmd[5][128] = {
    "echo 3 > /proc/sys/vm/drop_caches",
    "echo 10 > /proc/sys/vm/dirty_ratio",
    "echo 5 > /proc/sys/vm/dirty_background_ratio",
    "echo 300 > /proc/sys/vm/dirty_expire_centisecs",
    "echo 100 > /proc/sys/vm/dirty_writeback_centisecs",
};

// Runs the five settings in order, each a fixed line for /bin/sh (no outside
// text reaches it); the first line whose shell cannot be started ends the
// step. A command that runs and fails does not.
int system_config(void) {
    process_options quiet;
    quiet.capture_stdout = false;
    for (int i = 0; i < 5; ++i) {
        if (!process_run({"/bin/sh", "-c", system_cmd[i]}, quiet).started) {
            SYS_LOGE("system_config fail! index:%d", i);
            return -1;
        }
    }
    SYS_LOGD("system_config finish!");
    return 0;
}
