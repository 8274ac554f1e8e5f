// The one suppression list of the sanitizer builds. Linked into every test
// executable and, in sanitizer builds, into every other executable that the
// tests run (the process, fixtures, fuzz harnesses, benchmarks); see
// oculon_sanitizer_defaults in cmake/Oculon.cmake. Only third-party code is
// listed here, never ours.

// Leaks: allocations that libraries keep for the life of the process on
// purpose: OpenSSL's global state, libx265's per-encoder tables, and GLib's
// (its first quark table, allocated while the library loads, stays when
// GStreamer's quarks outgrow it: readers may still hold it; without frame
// pointers its stacks end in g_malloc).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n"
           "leak:libx265.so\n"
           "leak:libglib-2.0.so\n";
}

// Races: GLib's locks (futexes) and reference counts are invisible to the
// race checker, so every hand-over through GLib and GStreamer (sources,
// buffers, objects freed on another thread, the UDP sink's client list)
// looks like a race; so does the RTP session manager's state, which its
// streaming and RTCP threads share under the session's GLib lock. Mutexes:
// the RTSP server library unlocks a media's state lock on another thread
// than the one that took it when it suspends a prepared media that no client
// plays. Debian's OpenCV runs its parallel loops on TBB, which is not built
// for the race checker either: it cannot see TBB's own synchronisation, and
// the image engine and NPU stand-ins keep OpenCV's threads. The H.265
// encoder library (the encoder stand-in) hands rows between its own worker
// threads with its own primitives, which the race checker does not see
// either. libfaketime (preloaded by the wall-clock RTSP test) rereads its
// offset file into globals of its own from whichever thread asks for the
// time, under locks the race checker does not see.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgstreamer-1.0.so\n"
           "race:libgstbase-1.0.so\n"
           "race:libgstapp-1.0.so\n"
           "race:libgstrtspserver-1.0.so\n"
           "race:libgstvideo-1.0.so\n"
           "race:libgstrtp-1.0.so\n"
           "race:libgstrtpmanager.so\n"
           "race:libgstudp.so\n"
           "race:libtbb.so\n"
           "called_from_lib:libtbb.so\n"
           "race:libx265.so\n"
           "race:libfaketime.so\n"
           "mutex:libgstrtspserver-1.0.so\n";
}
