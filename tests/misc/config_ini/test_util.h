// Helpers of the configuration store tests: temporary directories and
// whole-file reads and writes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ini_test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ini_test_XXXXXX";
        const char* p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// How often needle occurs in text.
inline int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Column layout of a key line and a section header, as the writer makes them.
inline std::string kv_line(const std::string& key, const std::string& value, const std::string& note = "") {
    std::string k = key, v = value;
    if (k.size() < 30) k.append(30 - k.size(), ' ');
    if (v.size() < 15) v.append(15 - v.size(), ' ');
    return k + " = \"" + v + "\"" + note + "\n";
}

inline std::string section_line(const std::string& name, const std::string& note = "") {
    std::string s = "[" + name + "]";
    if (name.size() < 47) s.append(47 - name.size(), ' ');
    return s + note + "\n";
}

}  // namespace ini_test
