// Record of calls into modules that are not built yet. Until a module
// lands, its functions that other modules already call are placeholders
// that only append one line here ("name(arg, ...)"), so tests can check
// what was called and in which order. Each module replaces its
// placeholders with the real functions; this file goes with the last one.
#pragma once

#include <string>
#include <vector>

void placeholder_call(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The calls recorded since the last take, oldest first; empties the record.
std::vector<std::string> placeholder_calls_take(void);
