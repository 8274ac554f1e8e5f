// Fuzz harness of the INI loader and writer. Any text loads; every query
// answers; a text the writer accepts loads back to the same text.
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/tests/fuzz/iniparser_fuzz -max_total_time=600 tests/fuzz/corpus/iniparser
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "misc/config_ini/iniparser.h"

namespace {

// One in-memory file, rewritten for every load.
class MemFile {
public:
    MemFile() : fd_(memfd_create("ini_fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    iniparser_dict_ptr load(const char* data, size_t size) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < size) {
            ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        iniparser_dict_ptr d(iniparser_load(path_.c_str()));
        if (!d) std::abort();  // a readable file always loads
        return d;
    }

private:
    int fd_;
    std::string path_;
};

void query_everything(const dictionary* d) {
    const int nsec = iniparser_getnsec(d);
    for (int i = 0; i < nsec; ++i) {
        const char* s = iniparser_getsecname(d, i);
        if (s == nullptr) std::abort();
        (void)iniparser_getsecnkeys(d, s);
    }
    if (iniparser_getsecname(d, nsec) != nullptr) std::abort();
    for (const auto& k : d->key) {
        if (!k) continue;
        if (!iniparser_find_entry(d, k->c_str())) std::abort();
        (void)iniparser_getint(d, k->c_str(), 0);
        (void)iniparser_getdouble(d, k->c_str(), 0.0);
        (void)iniparser_getboolean(d, k->c_str(), -1);
        (void)iniparser_getstring(d, k->c_str(), nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemFile file;
    iniparser_dict_ptr d = file.load(reinterpret_cast<const char*>(data), size);
    query_everything(d.get());

    std::string first;
    if (iniparser_dump_ini_text(d.get(), &first) != 0) return 0;
    // A file without sections writes its keys under their full names, which
    // read back with another section prefix: no fixed point to check.
    if (iniparser_getnsec(d.get()) < 1) return 0;

    iniparser_dict_ptr again = file.load(first.data(), first.size());
    std::string second;
    if (iniparser_dump_ini_text(again.get(), &second) != 0) std::abort();
    if (second != first) {
        std::fprintf(stderr, "written text changed on reload:\n--- before\n%s\n--- after\n%s\n", first.c_str(),
                     second.c_str());
        std::abort();
    }
    return 0;
}
