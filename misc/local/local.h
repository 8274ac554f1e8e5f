// The module's locale: a two-letter region code and a language code of up
// to three letters.
#pragma once

#include <mutex>

struct local_info_t {
    char GeoCode[3];    // 2 upper-case letters and a terminator
    char AlphaCode[5];  // up to 3 lower-case letters and terminators
};

local_info_t* get_local(void);
// Held by every writer of local_info and by readers that copy a code, so
// that each code is seen either old or new, never half changed.
std::mutex& get_local_lock(void);
