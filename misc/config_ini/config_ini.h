// The parameter store: typed reads and writes of single entries of INI
// files ("section:key"), each one load, lookup or change, and write under
// one process-wide mutex.
//
// Writes to a file without the direct flag are staged in the pending file
// (the path followed by ".temp"); the pending "/app/param.ini.temp" replaces
// "/app/param.ini" at the next start. Reads always come from the file named
// by the caller. Every file is written whole into a new file, flushed to
// disk and renamed over the old one, so a crash leaves the old or the new
// file, never a mix.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Missing-value sentinels for callers that must tell a missing entry from a
// stored one.
inline constexpr int INI_INT_NOT_FOUND = -9999;
inline constexpr double INI_DOUBLE_NOT_FOUND = -9999.99;

// Start-up step 2: applies a pending parameter file, creates a missing one.
int iniparam_init(void);
// Shut-down step 3. The mutex stays usable: threads that are never stopped
// may still stage values.
int iniparam_deinit(void);
// Appends the default text to path (creating it).
int iniparam_create(const char* path);
// Stages the default settings, removes "/mnt/setip.txt", reboots after 5 s.
int inifile_factory_default(void);

// 1 when the file loads and holds the section, else 0.
int section_is_exist(const char* section, const char* path);

// Each stores the value or the default in *out and returns 0; -1 when the
// file cannot be loaded (*out untouched) or the result is the sentinel.
int inifile_getint_value(int* out, const char* entry, int def, const char* path);
int inifile_getdouble_value(double* out, const char* entry, const char* path, double def);
int inifile_getboolean_value(int* out, const char* entry, int def, const char* path);

// Copies at most size characters of the value (or of def when the entry is
// missing) into dest and terminates it at dest[min(length, size)]: dest
// holds size + 1 bytes. -1 when the file cannot be loaded, or the entry is
// missing and def is null.
int inifile_getstr_value(char* dest, uint32_t size, const char* entry, const char* def, const char* path);
// The same for the whole value.
int inifile_getstr_value(std::string& dest, const char* entry, const char* def, const char* path);
// Several entries in one load: found holds those of entries that the file
// has, by entry name. 0, or -1 when the file cannot be loaded (found
// untouched).
int inifile_get_values(const std::vector<std::string>& entries, std::map<std::string, std::string>& found,
                       const char* path);

// Sets one entry (a null value with a bare section name creates the
// section) in path (is_direct) or in its pending file. 0 or -1.
int inifile_set_value(const char* entry, const char* value, int is_direct, const char* path);
// Creates the section when missing, then sets section:key. 1 or 0.
int inifile_set_value_safe(const char* section, const char* key, const char* value, int is_direct,
                           const char* path);

// One entry of a write of several: section:key = value.
struct ini_entry {
    std::string section;
    std::string key;
    std::string value;
};
// Sets every entry (creating its section when missing) in path (is_direct)
// or in its pending file, and writes the file back as one replace: a crash
// or a failure leaves all of the entries or none. 0, or -1 when nothing was
// written.
int inifile_set_values(const std::vector<ini_entry>& entries, int is_direct, const char* path);

// Start-up step 3: network settings applied to eth0, camera address and
// port, locale codes.
int ai_product_param_init(void);
