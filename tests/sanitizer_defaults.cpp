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

// Debian's OpenCV runs its parallel loops on TBB, which is not built for
// ThreadSanitizer: it cannot see TBB's own synchronisation and reports its
// worker threads' memory handling as races. The image engine stand-in and
// the NPU stand-in keep OpenCV's threads; these reports are not ours.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libtbb.so\n"
           "called_from_lib:libtbb.so\n";
}
