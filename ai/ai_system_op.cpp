#include "ai/ai_system_op.h"

#include <openssl/evp.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
// A listing this long is not read (a plate package has a handful of
// members, some 200 bytes each).
constexpr std::size_t kListingLimit = 1 << 20;
constexpr uint64_t kPage = 4096;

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

// 7zz's standard input for an unpacking: the password as one line (7zz
// reads it there when no -p switch is given, header-encrypted archives
// too). False for a password holding a line break, which cannot be sent so.
bool password_line(const char* password, std::string* input) {
    const std::string_view pw(password);
    if (pw.find_first_of("\r\n") != std::string_view::npos) return false;
    input->assign(pw);
    input->push_back('\n');
    return true;
}

bool arguments_given(const char* archive, const char* out_dir, const char* password) {
    return archive != nullptr && out_dir != nullptr && password != nullptr && archive[0] != '\0' &&
           out_dir[0] != '\0';
}

// Extracts with paths, yes to every question, skipping files that exist;
// "--" ends the switches, so every archive name is a name. only_7z: the
// archive is read as 7-Zip whatever it looks like, as its listing was.
bool extract(const char* archive, const char* out_dir, const std::string& input, bool only_7z) {
    process_options o;
    o.input = input;
    o.capture_stdout = false;
    o.timeout = kUnpackTimeout;
    std::vector<std::string> argv{k7zz, "x", "-y", "-aos"};
    if (only_7z) argv.emplace_back("-t7z");
    argv.insert(argv.end(), {std::string("-o") + out_dir, "--", archive});
    return process_run(argv, o).ok();
}

// A member path that stays inside the folder it is unpacked into: not
// empty, not absolute, no ".." component ('\\' counts as a separator too,
// as in archives made on another system).
bool inside_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// A plain file or folder by its listed attributes: the system letters
// (7-Zip's "RHS8DAdNTsLCOIEV") hold no reparse point 'L' or device 'd',
// and the Unix mode, when there is one, is a file's or a folder's.
bool plain_member(std::string_view attributes) {
    const std::size_t blank = attributes.rfind(' ');
    const std::string_view letters = attributes.substr(0, blank);
    if (letters.find_first_of("Ld") != std::string_view::npos) return false;
    if (blank == std::string_view::npos) return true;
    const std::string_view mode = attributes.substr(blank + 1);
    return !mode.empty() && (mode.front() == '-' || mode.front() == 'd');
}

bool parse_u64(std::string_view text, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

uint64_t add_saturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// One member block of the listing: its "Key = value" lines.
using member_t = std::map<std::string_view, std::string_view>;

// Why a member may not be unpacked ("" when it may); adds what it takes
// unpacked, in whole pages plus one page, to *total.
std::string check_member(const member_t& m, uint64_t* total) {
    const auto path = m.find("Path");
    const auto size = m.find("Size");
    uint64_t bytes = 0;
    if (path == m.end() || size == m.end() || !parse_u64(size->second, &bytes)) return "a member without path or size";
    const std::string shown(path->second);
    if (!inside_path(path->second)) return "member [" + shown + "] is not a relative path inside the package";
    const auto attributes = m.find("Attributes");
    bool link = attributes != m.end() && !plain_member(attributes->second);
    for (const char* key : {"Symbolic Link", "Hard Link"}) {
        const auto it = m.find(key);
        if (it != m.end() && !it->second.empty()) link = true;
    }
    if (link) return "member [" + shown + "] is a link or a special file";
    *total = add_saturated(*total, add_saturated(bytes, kPage - 1) / kPage * kPage + kPage);
    return {};
}

// Reads 7zz's technical listing (-slt): after the "----------" line, one
// block of "Key = value" lines per member, blocks apart by an empty line,
// "Path" first, no key twice. Every member must pass check_member; *need
// gets what they take unpacked. Why the archive is refused, or "". 7zz
// shows control characters of names as '_', so a name cannot make lines of
// its own.
std::string scan_listing(std::string_view text, uint64_t* need) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != "----------") ++i;
    uint64_t total = 0;
    std::size_t members = 0;
    member_t member;
    for (++i; i <= lines.size(); ++i) {
        const std::string_view line = i < lines.size() ? lines[i] : std::string_view();
        if (line.empty()) {
            if (member.empty()) continue;
            std::string why = check_member(member, &total);
            if (!why.empty()) return why;
            ++members;
            member.clear();
            continue;
        }
        const std::size_t eq = line.find(" = ");
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 3);
        if (eq == std::string_view::npos || (member.empty() != (key == "Path")) || !member.emplace(key, value).second) {
            return "the member list does not read as expected";
        }
    }
    if (members == 0) return "no member list";
    *need = total;
    return {};
}

// Free bytes for an unprivileged writer on the file system of path, or of
// its nearest folder that exists; 0 when none can be read.
uint64_t free_bytes_near(const char* path) {
    std::filesystem::path p(path);
    for (;;) {
        struct statvfs st {};
        const std::string at = p.empty() ? "." : p.string();
        if (::statvfs(at.c_str(), &st) == 0) {
            return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
        }
        if (p.empty() || p == p.parent_path()) return 0;
        p = p.parent_path();
    }
}

}  // namespace

int aso_decompression_use_shell_7z(const char* archive, const char* out_dir, const char* password) {
    if (!arguments_given(archive, out_dir, password)) {
        AI_LOGE("Failed to decompress file: %s", archive != nullptr ? archive : "");
        return -1;
    }
    AI_LOGI("File %s decompressing...", archive);
    std::string input;
    if (!password_line(password, &input) || !extract(archive, out_dir, input, false)) {
        AI_LOGE("Failed to decompress file: %s", archive);
        return -1;
    }
    AI_LOGI("File %s decompressed successfully.", archive);
    return 0;
}

int aso_decompression_checked(const char* archive, const char* out_dir, const char* password,
                              uint64_t max_unpacked) {
    if (!arguments_given(archive, out_dir, password)) {
        AI_LOGE("Failed to decompress file: %s", archive != nullptr ? archive : "");
        return -1;
    }
    AI_LOGI("File %s decompressing...", archive);
    std::string input;
    if (!password_line(password, &input)) {
        AI_LOGE("Failed to decompress file: %s", archive);
        return -1;
    }
    process_options o;
    o.input = input;
    o.timeout = kUnpackTimeout;
    o.output_limit = kListingLimit;
    const process_result r = process_run({k7zz, "l", "-slt", "-t7z", "--", archive}, o);
    bool checked = false;
    if (r.ok()) {
        uint64_t need = 0;
        const std::string why =
            r.output.size() >= kListingLimit ? "more members listed than are read" : scan_listing(r.output, &need);
        const uint64_t room = why.empty() ? free_bytes_near(out_dir) : 0;
        if (!why.empty()) {
            AI_LOGE("archive %s: %s", archive, why.c_str());
        } else if (need > max_unpacked) {
            AI_LOGE("archive %s unpacks to %llu bytes, more than the %llu allowed", archive,
                    static_cast<unsigned long long>(need), static_cast<unsigned long long>(max_unpacked));
        } else if (room < ASO_UNPACK_RESERVE || need > room - ASO_UNPACK_RESERVE) {
            AI_LOGE("archive %s unpacks to %llu bytes: %s has %llu bytes free, %llu of them kept free", archive,
                    static_cast<unsigned long long>(need), out_dir, static_cast<unsigned long long>(room),
                    static_cast<unsigned long long>(ASO_UNPACK_RESERVE));
        } else {
            checked = true;
        }
    }
    if (!checked || !extract(archive, out_dir, input, true)) {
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
