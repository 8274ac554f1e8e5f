// Process entry: installs the stop signals, starts the logger and every
// service, sleeps until SIGINT or SIGTERM, then stops everything.
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "log/log.h"
#include "media/oculon/ai_product.h"

static const char* const kProductName = "Oculon";

static volatile sig_atomic_t ss_main_exit_flag = 0;

static void ss_main_sig_handler(int signo) {
    if (signo == SIGINT || signo == SIGTERM) {
        ss_main_exit_flag = 1;
    }
}

// No caller: returns the stop flag when set, otherwise one character of stdin.
int ss_main_func_pause(void) {
    if (ss_main_exit_flag != 0) {
        return ss_main_exit_flag;
    }
    return std::getchar();
}

// No caller: milliseconds since boot, taken from /proc/uptime (whole seconds)
// plus the sub-second part of the monotonic clock.
long long get_boot_time(void) {
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        SYS_LOGE("clock_gettime: %s", std::strerror(errno));
        return 0;
    }
    FILE* fp = std::fopen("/proc/uptime", "r");
    if (fp == nullptr) {
        SYS_LOGE("fopen: %s", std::strerror(errno));
        return 0;
    }
    long long up = 0;
    int n = std::fscanf(fp, "%lld", &up);
    std::fclose(fp);
    if (n != 1) {
        SYS_LOGE("fscanf: %s", std::strerror(errno));
        return 0;
    }
    return up * 1000 + ts.tv_nsec / 1000000;
}

int main() {
    ss_main_exit_flag = 0;
    struct sigaction sa {};
    sa.sa_handler = ss_main_sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    log_file_init();

    SYS_LOGD("Initializing %s ...!", kProductName);
    ai_product_main_init();
    SYS_LOGD("%s is ready for operation...!", kProductName);

    while (ss_main_exit_flag == 0) {
        sleep(1);
    }

    SYS_LOGD("%s Deinit", kProductName);
    ai_product_main_deinit();
    if (ss_main_exit_flag == 1) {
        SYS_LOGD("program termination abnormally!");
    }
    log_file_deinit();
    // Threads that are never stopped (links, serial pump, encryption, RTSP)
    // may still run: end without static destructors or atexit handlers.
    std::fflush(stdout);
    _exit(255);
}
