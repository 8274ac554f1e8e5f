// The in-memory dictionary behind the INI parser: named entries with
// optional values, plus the comments of the loaded file with the hash of
// the section or key they follow. Slots keep insertion order, which is the
// order a file is written back in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct dictionary {
    int n = 0;     // entries in use
    int size = 0;  // entry slots (at least 128, doubled when full)
    std::vector<std::optional<std::string>> val;  // a missing value is nullopt
    std::vector<std::optional<std::string>> key;  // nullopt = free slot
    std::vector<uint32_t> hash;                   // dictionary_hash of each name

    int cn = 0;     // comments in use
    int csize = 0;  // comment slots (128, doubled when full)
    std::vector<std::optional<std::string>> comment;  // nullopt for an empty text
    std::vector<uint32_t> chash;                      // hash of what the comment follows
    std::vector<std::string> cowner;                  // and its name: names can share a hash
    std::vector<uint8_t> ctype;                       // comment kind, 0 = free slot
};

// Comment kinds (see iniparser.h for how each is written back).
enum ini_comment_kind_e : uint8_t {
    INI_COMMENT_FREE = 0,
    INI_COMMENT_LINE = 1,      // a line starting with ';' or '#'
    INI_COMMENT_TRAILING = 2,  // text behind a section header or a value
    INI_COMMENT_INDENTED = 3,  // a comment line indented by white space
    INI_COMMENT_BLANK = 4,     // a blank line, or one starting with '='
};

// Owner hash of comments that stand before any section and key.
inline constexpr uint32_t INI_HEAD_HASH = 0xffff;

// Grows parallel slot arrays to n slots, all or none: only the reservations
// can fail (std::bad_alloc), and they come first.
template <typename... Arrays>
void dictionary_grow(size_t n, Arrays&... arrays) {
    (arrays.reserve(n), ...);
    (arrays.resize(n), ...);
}

dictionary* dictionary_new(int size);
void dictionary_del(dictionary* d);
uint32_t dictionary_hash(const char* key);
// Slot index of the entry, or -1.
int dictionary_find(const dictionary* d, const char* key);
const char* dictionary_get(const dictionary* d, const char* key, const char* def);
int dictionary_set(dictionary* d, const char* key, const char* val);
void dictionary_unset(dictionary* d, const char* key);
void dictionary_dump(const dictionary* d, FILE* out);
