#include "ai/ai_system_op.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "misc/process/process_run.h"

namespace {

constexpr const char* k7zz = "/usr/bin/7zz";
// Enough for the largest package (a 5 MB font inside) on a slow machine.
constexpr std::chrono::seconds kUnpackTimeout{120};
constexpr std::size_t kMd5Hex = 32;

bool is_md5_text(std::string_view s) {
    if (s.size() != kMd5Hex) return false;
    for (const char c : s) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// The MD5 of the file as 32 lower-case hex digits, read in pieces; false
// with errno set when the file cannot be read.
bool file_md5(const char* path, std::string& hex) {
    file_ptr f(std::fopen(path, "rbe"));
    if (!f) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        errno = ENOMEM;
        return false;
    }
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
            errno = EIO;
            return false;
        }
        if (n < buf.size()) {
            if (std::ferror(f.get()) != 0) {
                if (errno == 0) errno = EIO;
                return false;
            }
            break;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
        errno = EIO;
        return false;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kDigits[md[i] >> 4]);
        hex.push_back(kDigits[md[i] & 0xF]);
    }
    return true;
}

// A module name the tools take as a name, not as an option.
bool module_name_ok(const char* module) { return module != nullptr && module[0] != '\0' && module[0] != '-'; }

}  // namespace

int aso_decompression_use_shell_7z(const char* archive, const char* out_dir, const char* password) {
    if (archive == nullptr || out_dir == nullptr || password == nullptr || archive[0] == '\0' || out_dir[0] == '\0') {
        AI_LOGE("Failed to decompress file: %s", archive != nullptr ? archive : "");
        return -1;
    }
    AI_LOGI("File %s decompressing...", archive);
    // 7zz reads the password as one line of its standard input when none is
    // given with -p; a password holding a line break cannot be sent so.
    const std::string_view pw(password);
    if (pw.find_first_of("\r\n") != std::string_view::npos) {
        AI_LOGE("Failed to decompress file: %s", archive);
        return -1;
    }
    std::string input(pw);
    input.push_back('\n');

    process_options o;
    o.input = input;
    o.capture_stdout = false;
    o.timeout = kUnpackTimeout;
    // Extract with paths, yes to every question, skip existing files; "--"
    // ends the switches, so every archive name is a name.
    const process_result r =
        process_run({k7zz, "x", "-y", "-aos", std::string("-o") + out_dir, "--", archive}, o);
    if (!r.ok()) {
        AI_LOGE("Failed to decompress file: %s", archive);
        return -1;
    }
    AI_LOGI("File %s decompressed successfully.", archive);
    return 0;
}

int aso_compare_md5(const char* path, const char* expected) {
    if (path == nullptr || expected == nullptr) {
        AI_LOGE("models MD5 value of file %s is not correct, [%s] =x= [%s]", path != nullptr ? path : "", "",
                expected != nullptr ? expected : "");
        return -1;
    }
    std::string computed;
    if (!file_md5(path, computed)) {
        AI_LOGE("models MD5 of file %s can not be computed: %s", path, std::strerror(errno));
        return -1;
    }
    AI_LOGD("md5new:[%s], md5old[%s]", computed.c_str(), expected);
    if (!is_md5_text(expected) || !equal_ignoring_case(computed, expected)) {
        AI_LOGE("models MD5 value of file %s is not correct, [%s] =x= [%s]", path, computed.c_str(), expected);
        return -1;
    }
    return 0;
}

int aso_get_md5_in_signfile(const char* path, char* md5_out) {
    if (path == nullptr || md5_out == nullptr) {
        AI_LOGW("can not find md5!");
        return -1;
    }
    file_ptr f(std::fopen(path, "re"));
    if (!f) {
        AI_LOGE("popen failed: %s", std::strerror(errno));
        return 1;
    }
    char line[128] = {};
    char md5[kMd5Hex + 1] = {};
    // The first line: a name, '=', optional blanks and the digest.
    const bool found = std::fgets(line, sizeof line, f.get()) != nullptr &&
                       std::sscanf(line, "%*[^=]= %32s", md5) == 1 && is_md5_text(md5);
    if (std::fclose(f.release()) != 0) {
        AI_LOGE("pclose failed: %s", std::strerror(errno));
        return -1;
    }
    if (!found) {
        AI_LOGW("can not find md5!");
        return -1;
    }
    std::memcpy(md5_out, md5, sizeof md5);
    AI_LOGI("get_md5_in_signfile success.");
    AI_LOGD("md5:[%s]", md5_out);
    return 0;
}

int aso_load_kernel_module(const char* module, const char* args) {
    if (!module_name_ok(module)) {
        AI_LOGE("Failed to load kernel module: %s", module != nullptr ? module : "");
        return -1;
    }
    std::vector<std::string> argv{"insmod", module};
    // The parameters come as one text; each blank-separated word is one
    // argument.
    if (args != nullptr) {
        const std::string_view a(args);
        std::size_t i = 0;
        while (i < a.size()) {
            const std::size_t start = a.find_first_not_of(" \t", i);
            if (start == std::string_view::npos) break;
            const std::size_t end = std::min(a.find_first_of(" \t", start), a.size());
            argv.emplace_back(a.substr(start, end - start));
            i = end;
        }
    }
    process_options o;
    o.capture_stdout = false;
    if (!process_run(argv, o).ok()) {
        AI_LOGE("Failed to load kernel module: %s", module);
        return -1;
    }
    AI_LOGI("Kernel module %s loaded successfully.", module);
    return 0;
}

int aso_unload_kernel_module(const char* module) {
    if (!module_name_ok(module)) {
        AI_LOGE("Failed to unload kernel module: %s", module != nullptr ? module : "");
        return -1;
    }
    process_options o;
    o.capture_stdout = false;
    if (!process_run({"rmmod", module}, o).ok()) {
        AI_LOGE("Failed to unload kernel module: %s", module);
        return -1;
    }
    AI_LOGI("Kernel module %s unload successfully.", module);
    return 0;
}

int aso_is_module_loaded(const char* pattern) {
    if (pattern == nullptr) return 0;
    const process_result r = process_run({"lsmod"});
    if (!r.started) {
        AI_LOGE("popen failed: %s", "lsmod could not be run");
        return 0;
    }
    std::string_view rest(r.output);
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (line.find(pattern) != std::string_view::npos) return 1;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}

int aso_read_models_key(std::string* key) {
    std::ifstream in(ASO_MODELS_KEY_FILE, std::ios::binary);
    std::string line;
    if (in.is_open()) std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) return -1;
    *key = std::move(line);
    return 0;
}
