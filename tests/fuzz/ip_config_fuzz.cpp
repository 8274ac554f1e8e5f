// Fuzz harness of the SD card's address exchange: the input is the text of
// "/mnt/setip.txt". The module's requests are read and checked as after a
// mount; whatever is staged for the next start, and the camera address and
// port taken at once, must be values that pass the checks. The first line
// also goes through the dotted-address check, compared with the C library's
// reading. No request makes the camera's address the module's own, in force
// or staged. Runs inside the device sandbox (/mnt, /app).
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "misc/config_ini/config_ini.h"
#include "misc/config_ini/iniparser.h"
#include "misc/config_ini/ip_config.h"
#include "net/tcp_client.h"

namespace {

constexpr const char* kSetip = "/mnt/setip.txt";
constexpr const char* kStaged = "/app/param.ini.temp";

net_config_t start_config;

void write_file(const char* path, const uint8_t* data, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "run inside the device sandbox (tools/devroot)\n");
        std::abort();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

bool set_up() {
    iniparam_init();
    start_config = *get_net_config();
    return true;
}

void restore() {
    tcp_client_info_t* tc = get_tcp_client_info();
    std::lock_guard<std::mutex> lock(tc->lock);
    *get_net_config() = start_config;
    std::memcpy(tc->camera_ip, start_config.VideoAddress, sizeof start_config.VideoAddress);
    tc->camera_port = start_config.VideoPort;
    unlink(kStaged);
}

// The C library's reading of a dotted address, blanks around allowed and
// groups of zeros read as 0 (it refuses any leading zero).
bool libc_accepts(std::string s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return false;
    s = s.substr(b, s.find_last_not_of(' ') - b + 1);
    std::string norm;
    size_t i = 0;
    while (i <= s.size()) {
        size_t e = s.find('.', i);
        if (e == std::string::npos) e = s.size();
        std::string g = s.substr(i, e - i);
        if (g.size() > 1 && g.find_first_not_of('0') == std::string::npos) g = "0";
        norm += g;
        if (e < s.size()) norm += '.';
        i = e + 1;
    }
    in_addr a{};
    return inet_pton(AF_INET, norm.c_str(), &a) == 1;
}

void check_address_text(const std::string& line) {
    if (line.find('\0') != std::string::npos) return;
    const bool ours = check_network_address_string(line.c_str()) == 0;
    if (ours != libc_accepts(line)) {
        std::fprintf(stderr, "address [%s]: ours %d\n", line.c_str(), ours);
        std::abort();
    }
}

// The staged file, loaded once per input (not once per value): whatever is
// staged must pass the checks, and the camera in force is never the
// module's address, in force or staged.
void check_staged() {
    const net_config_t* cfg = get_net_config();
    if (same_ipv4_address(cfg->VideoAddress, cfg->ip)) std::abort();
    if (access(kStaged, F_OK) != 0) return;
    const iniparser_dict_ptr d(iniparser_load(kStaged));
    if (!d) return;
    const char* staged_ip = iniparser_getstring(d.get(), "AI_NET_CFG:ip", nullptr);
    if (staged_ip != nullptr && same_ipv4_address(cfg->VideoAddress, staged_ip)) {
        std::fprintf(stderr, "camera [%.16s] is the staged address\n", cfg->VideoAddress);
        std::abort();
    }
    for (const char* e : {"AI_NET_CFG:ip", "AI_NET_CFG:gateway", "AI_NET_CFG:netmask", "ClientInfo:VideoAddress"}) {
        const char* v = iniparser_getstring(d.get(), e, nullptr);
        if (v == nullptr) continue;
        if (std::strlen(v) > 15 || check_network_address_string(v) != 0) {
            std::fprintf(stderr, "%s staged as [%s]\n", e, v);
            std::abort();
        }
    }
    const int port = iniparser_getint(d.get(), "ClientInfo:VideoPort", 1);
    if (port != INI_INT_NOT_FOUND && (port < 1 || port > 65535)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    restore();
    write_file(kSetip, data, size);

    const std::string text(reinterpret_cast<const char*>(data), size);
    check_address_text(text.substr(0, text.find('\n')).substr(0, 40));

    const int own = IP_Network_Ini_Write();
    Protocol_Ini_Write();

    if (own == 1 && access(kStaged, F_OK) != 0) std::abort();
    check_staged();
    const net_config_t* cfg = get_net_config();
    if (check_network_address_string(cfg->VideoAddress) != 0 || cfg->VideoPort < 1 || cfg->VideoPort > 65535) {
        std::fprintf(stderr, "camera [%.16s]:%u\n", cfg->VideoAddress, cfg->VideoPort);
        std::abort();
    }
    return 0;
}
