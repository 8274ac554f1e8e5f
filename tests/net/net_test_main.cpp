// Entry of the transport tests: the logger starts once and stays, and the
// process ends with _exit, because the link threads run until the process
// ends and must not meet destructors of static objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "log/log.h"

int main(int argc, char** argv) {
    // SIGPIPE keeps its default action: a send to a vanished peer must not
    // raise it, whether or not the process ignores it.
    std::signal(SIGPIPE, SIG_DFL);
    log_file_init();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::fflush(stdout);
    _exit(rc);
}
