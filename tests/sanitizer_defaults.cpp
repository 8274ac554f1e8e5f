// Linked into every test executable. Allocations that third-party libraries
// keep for the life of the process are not our leaks: OpenSSL's global
// state (the log encryption thread runs until the process ends) and
// libx265's per-encoder tables.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n"
           "leak:libx265.so\n";
}
