// Entry of the transport tests: the logger starts once and stays, and the
// process ends with _exit, because the link threads run until the process
// ends and must not meet destructors of static objects. Sanitizer findings
// still fail the test: a race ends the run at once, and leaks are checked
// before _exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "log/log.h"
#include "media/oculon/link_sdk/link_sdk_tables.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif

int main(int argc, char** argv) {
    // SIGPIPE keeps its default action: a send to a vanished peer must not
    // raise it, whether or not the process ignores it.
    std::signal(SIGPIPE, SIG_DFL);
    log_file_init();
    link_sdk_register_tables();  // as the start-up does
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) _exit(1);
#endif
    _exit(rc);
}
