// Linked into every test executable. Allocations that third-party libraries
// keep for the life of the process are not our leaks: OpenSSL's global
// state (the log encryption thread runs until the process ends),
// libx265's per-encoder tables and GLib's (its first quark table stays when
// GStreamer's quarks outgrow it, on purpose).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n"
           "leak:libx265.so\n"
           "leak:libglib-2.0.so\n";
}
