// INI files: load into a dictionary that keeps comments, blank lines and
// trailing notes tied to what they follow, typed lookups, and writing back
// in the system's own column layout.
//
// Entries are named "section:key"; a section is an entry named by the
// section alone, with no value. Names are case-sensitive.
//
// Written layout:
//   section header  "[" name "]" padded with blanks to column 49, newline
//   key line        "%-30s = \"%-15s\"\n" with key and value
//   comment line    the text, newline
//   trailing note   the text on the line just written, before its newline
//   indented line   50 blanks, the text, newline
//   blank line      "\r\n"
// Not thread-safe: the parameter store serialises every use.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "misc/config_ini/dictionary.h"

// A line holds at most this many characters, its newline included.
inline constexpr int INI_LINE_MAX = 8191;

dictionary* iniparser_load(const char* path);
void iniparser_freedict(dictionary* d);

struct iniparser_dict_deleter {
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};
using iniparser_dict_ptr = std::unique_ptr<dictionary, iniparser_dict_deleter>;

const char* iniparser_getstring(const dictionary* d, const char* key, const char* def);
int iniparser_getint(const dictionary* d, const char* key, int notfound);
double iniparser_getdouble(const dictionary* d, const char* key, double notfound);
int iniparser_getboolean(const dictionary* d, const char* key, int notfound);
int iniparser_find_entry(const dictionary* d, const char* entry);
int iniparser_set(dictionary* d, const char* entry, const char* val);
void iniparser_unset(dictionary* d, const char* entry);

int iniparser_getnsec(const dictionary* d);
const char* iniparser_getsecname(const dictionary* d, int n);
int iniparser_getsecnkeys(const dictionary* d, const char* s);
// Fills keys (room for iniparser_getsecnkeys entries) with the full entry
// names of the section and returns it; null when there are none.
const char** iniparser_getseckeys(const dictionary* d, const char* s, const char** keys);

// Diagnostic dump, "[name]=[value]" per entry.
void iniparser_dump(const dictionary* d, FILE* f);

// The whole dictionary as INI text. -1 (out untouched) when it would not
// read back as written: a value holding a double quote, CR or LF, a name
// that would read as something else (a key beginning with '[', ';' or '#',
// holding '=', a section name holding ']'), or a line longer than the
// loader takes.
int iniparser_dump_ini_text(const dictionary* d, std::string* out);
// The same text written to f; -1 and nothing written when it is refused.
int iniparser_dump_ini(const dictionary* d, FILE* f);
int iniparser_dumpsection_ini(const dictionary* d, const char* s, FILE* f);
