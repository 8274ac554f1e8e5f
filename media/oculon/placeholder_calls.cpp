/*
 * Appends formatted call lines to a mutex-guarded list and hands out the whole list on take,
 * leaving it empty.
 */
#include "media/oculon/placeholder_calls.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex calls_lock;
std::vector<std::string> calls;
}  // namespace

void placeholder_call(const char* fmt, ...) {
    // Lines longer than 255 characters are cut by vsnprintf. Formatting happens before the lock,
    // so only the append is serialised.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(calls_lock);
    calls.emplace_back(buf);
}

std::vector<std::string> placeholder_calls_take(void) {
    std::lock_guard<std::mutex> lock(calls_lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
}
