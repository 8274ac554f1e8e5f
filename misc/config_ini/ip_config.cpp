#include "misc/config_ini/ip_config.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "misc/process/process_run.h"
#include "misc/config_ini/config_ini.h"
#include "misc/config_ini/product_version.h"
#include "misc/file/file_replace.h"
#include "misc/storage/storage.h"
#include "net/link_state.h"

static_assert(sizeof(net_config_t) == 68);

static net_config_t net_config = {"192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.25", 37256};

namespace {

constexpr const char* kParamFile = "/app/param.ini";
constexpr const char* kPendingFile = "/app/param.ini.temp";
constexpr const char* kSetipFile = "/mnt/setip.txt";
constexpr const char* kCuripFile = "/mnt/curip.txt";
constexpr const char* kBuildTime = "Build Time: " __DATE__ " " __TIME__;
constexpr const char* kBuildRev = "Last Changed Rev: 2640";

std::string trim(const char* s) {
    std::string t(s ? s : "");
    size_t b = 0;
    while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
    size_t e = t.size();
    while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
    return t.substr(b, e - b);
}

void copy_field(char (&dst)[16], const std::string& src) {
    const size_t n = std::min(src.size(), sizeof dst - 1);
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, sizeof dst - n);
}

int address_text_rule(const char* text);

int address_invalid(int rule) {
    SYS_LOGE("%s %d Ipaddr is invalid", "check_network_address_string", rule);
    return -1;
}

// Address as a 32-bit number, first octet most significant; the text has
// passed check_network_address_string.
uint32_t address_value(const std::string& text, int n[4]) {
    std::sscanf(text.c_str(), "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
    return (static_cast<uint32_t>(n[0]) << 24) | (static_cast<uint32_t>(n[1]) << 16) |
           (static_cast<uint32_t>(n[2]) << 8) | static_cast<uint32_t>(n[3]);
}

int check_ipv4_address(const std::string& ip) {
    if (check_network_address_string(ip.c_str()) != 0) return -1;
    int n[4] = {0, 0, 0, 0};
    const uint32_t v = address_value(ip, n);
    SYS_LOGD("%s %d ipaddr %d.%d.%d.%d", "check_ipv4_address", 169, n[0], n[1], n[2], n[3]);
    if (v == 0) {
        SYS_LOGE("%s %d Ipaddr is invalid", "check_ipv4_address", 172);
        return -1;
    }
    if (n[0] < 1 || n[0] > 223) {
        SYS_LOGE("%s %d Ipaddr is invalid, n[0] = %d, please input [1-223]", "check_ipv4_address", 177, n[0]);
        return -1;
    }
    if (n[3] == 0 || n[3] == 255) {
        SYS_LOGE("%s %d Ipaddr is invalid, n[3] = %d, please input [1-254]", "check_ipv4_address", 182, n[3]);
        return -1;
    }
    return 0;
}

int check_subnet_mask_address(const std::string& mask) {
    if (check_network_address_string(mask.c_str()) != 0) return -1;
    int n[4];
    const uint32_t host = ~address_value(mask, n);
    // The one bits run contiguously from the top: the host part is 0...01...1.
    if ((host & (host + 1)) != 0) {
        SYS_LOGE("%s %d Netmask is invalid", "check_subnet_mask_address", 205);
        return -1;
    }
    return 0;
}

int check_gateway_address(const std::string& ip, const std::string& mask, const std::string& gw) {
    int n[4];
    const uint32_t ipv = address_value(ip, n);
    const uint32_t maskv = address_value(mask, n);
    const uint32_t gwv = address_value(gw, n);
    const uint32_t i = (gwv ^ ipv) & maskv;
    if (i != 0) {
        SYS_LOGE("%s %d Gateway is invalid, i = %d", "check_gateway_address", 238, static_cast<int>(i));
        return -1;
    }
    if (n[0] < 1 || n[0] > 223) {
        SYS_LOGE("%s %d Ipaddr is invalid, n[0] = %d, please input [1-223]", "check_gateway_address", 243, n[0]);
        return -1;
    }
    return 0;
}

bool ip_settings_valid(const std::string& ip, const std::string& mask, const std::string& gw) {
    return check_ipv4_address(ip) == 0 && check_subnet_mask_address(mask) == 0 &&
           check_network_address_string(ip.c_str()) == 0 && check_network_address_string(mask.c_str()) == 0 &&
           check_network_address_string(gw.c_str()) == 0 && check_gateway_address(ip, mask, gw) == 0;
}

// The camera's address and port, read together under the camera link's lock.
struct camera_settings {
    std::string address;
    int port;
};

camera_settings camera_snapshot() {
    std::lock_guard<std::mutex> lock(camera_address_lock());
    return {net_config.VideoAddress, static_cast<int>(net_config.VideoPort)};
}

// A change of the network settings: the values to stage, and what they
// change.
struct net_change {
    std::vector<ini_entry> entries;
    bool own = false;  // the module's own settings (in force after a restart)
    bool camera_address = false;
    bool camera_port = false;
    std::string address;
    int port = 0;
};

// The module's settings as the next start will find them: the pending
// parameter file's values when a change waits there for the restart, else
// those in force.
struct own_settings {
    std::string ip, gateway, netmask;
};

own_settings staged_own_settings() {
    own_settings s{net_config.ip, net_config.gateway, net_config.netmask};
    if (access(kPendingFile, F_OK) != 0) return s;
    for (auto [key, value] : {std::pair{"AI_NET_CFG:ip", &s.ip}, std::pair{"AI_NET_CFG:gateway", &s.gateway},
                              std::pair{"AI_NET_CFG:netmask", &s.netmask}}) {
        std::string v;
        if (inifile_getstr_value(v, key, nullptr, kPendingFile) == 0) *value = v;
    }
    return s;
}

// Adds the module's settings that differ from what is staged.
void add_own_changes(net_change& c, const char* ip, const char* netmask, const char* gateway) {
    const own_settings staged = staged_own_settings();
    const struct {
        const char* key;
        std::string value;
        const std::string& current;
    } items[] = {
        {"ip", trim(ip), staged.ip},
        {"gateway", trim(gateway), staged.gateway},
        {"netmask", trim(netmask), staged.netmask},
    };
    for (const auto& it : items) {
        if (it.value == it.current) continue;
        SYS_LOGI("CHANGE: AI_NET_CFG:%s [%s] -> [%s]", it.key, it.current.c_str(), it.value.c_str());
        c.entries.push_back({"AI_NET_CFG", it.key, it.value});
        c.own = true;
    }
}

// Adds the camera's address and port where they differ from those in force.
void add_camera_changes(net_change& c, const char* address, int port) {
    std::string addr(address ? address : "");
    if (!addr.empty() && addr.back() == '\n') addr.pop_back();
    if (!addr.empty() && addr.back() == '\r') addr.pop_back();
    if (addr.size() > 15) {
        SYS_LOGE("camera address [%s] too long, kept", addr.c_str());
        addr.clear();
    }
    const camera_settings old = camera_snapshot();
    const std::string& old_addr = old.address;
    const int old_port = old.port;
    if (!addr.empty() && addr != old_addr) {
        SYS_LOGI("CHANGE: ClientInfo:VideoAddress [%s] -> [%s]", old_addr.c_str(), addr.c_str());
        c.entries.push_back({"ClientInfo", "VideoAddress", addr});
        c.camera_address = true;
        c.address = addr;
    }
    if (port != old_port) {
        SYS_LOGI("CHANGE: ClientInfo:VideoPort [%d] -> [%d]", old_port, port);
        c.entries.push_back({"ClientInfo", "VideoPort", std::to_string(port)});
        c.camera_port = true;
        c.port = port;
    }
}

// Stages every value of the change as one replace of the pending parameter
// file, and only then puts a new camera address or port in force (the
// camera link drops and connects to it): a change that could not be saved
// leaves memory as the file has it, so the same request later is saved.
// 1 saved, 0 nothing to save, -1 not saved (logged here, once).
int save_change(const net_change& c) {
    if (c.entries.empty()) return 0;
    if (inifile_set_values(c.entries, 0, kParamFile) != 0) {
        if (c.own) {
            SYS_LOGE("network settings not staged, no restart");
        } else {
            const camera_settings cam = camera_snapshot();
            SYS_LOGE("camera settings not staged, [%s:%d] kept", cam.address.c_str(), cam.port);
        }
        return -1;
    }
    if (c.camera_address || c.camera_port) {
        {
            std::lock_guard<std::mutex> lock(camera_address_lock());
            if (c.camera_address) {
                camera_link_set_address(c.address.c_str());
                copy_field(net_config.VideoAddress, c.address);
            }
            if (c.camera_port) {
                camera_link_set_port(static_cast<uint32_t>(c.port));
                net_config.VideoPort = static_cast<uint32_t>(c.port);
            }
        }
        camera_link_drop();
    }
    return 1;
}

// The text of "/mnt/setip.txt" with the settings the next start will use:
// the module's as staged, the camera's in force.
std::string next_start_setip_text() {
    const own_settings own = staged_own_settings();
    const camera_settings cam = camera_snapshot();
    char text[256];
    std::snprintf(text, sizeof text,
                  "[AI_NET_CFG]\nip = %s\ngateway = %s\nnetmask = %s\n\n[ClientInfo]\nVideoAddress = %s\n"
                  "VideoPort = %d\n",
                  own.ip.c_str(), own.gateway.c_str(), own.netmask.c_str(), cam.address.c_str(), cam.port);
    return text;
}

// Serialises the card exchange and a set-IP change with its rewrite of the
// card's request file, so that neither reads the other's half-done work.
std::mutex exchange_mutex;

// Creates a missing exchange file with the given text, whole or not at all
// (a full card leaves no empty file that a later insertion would keep);
// true when it exists.
bool ensure_file(const char* path, const std::string& text) {
    if (access(path, F_OK) == 0) return true;
    if (write_file_replace(path, text, 0644) != 0) {
        SYS_LOGE("create file %s error", path);
        return false;
    }
    SYS_LOGD("open %s success", path);
    return true;
}

// False (logged) when the card's exchange file is larger than the bound: it
// is then neither read nor written. A missing file fits.
bool exchange_file_fits(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0 || st.st_size <= kExchangeFileMax) return true;
    SYS_LOGE("%s holds %lld bytes, more than %lld: left alone", path, static_cast<long long>(st.st_size),
             kExchangeFileMax);
    return false;
}

// Writes entries into "/mnt/curip.txt" as one replace, unless it is too
// large to touch.
void write_curip(const std::vector<ini_entry>& entries) {
    if (exchange_file_fits(kCuripFile)) inifile_set_values(entries, 1, kCuripFile);
}

std::vector<ini_entry> curip_network_entries() {
    return {{"AI_NET_CFG", "ip", net_config.ip},
            {"AI_NET_CFG", "gateway", net_config.gateway},
            {"AI_NET_CFG", "netmask", net_config.netmask}};
}

std::vector<ini_entry> curip_camera_entries() {
    const camera_settings cam = camera_snapshot();
    return {{"ClientInfo", "VideoAddress", cam.address}, {"ClientInfo", "VideoPort", std::to_string(cam.port)}};
}

// What "/mnt/setip.txt" asks for: its entries by name, from one load.
using setip_request = std::map<std::string, std::string>;

// Reads the named entries of the request file (by default every one the
// exchange uses) in one load: empty when the file is missing or cannot be
// loaded; nothing at all when it is too large to be read.
std::optional<setip_request> read_setip_request(
    const std::vector<std::string>& entries = {"AI_NET_CFG:ip", "AI_NET_CFG:gateway", "AI_NET_CFG:netmask",
                                               "ClientInfo:VideoAddress", "ClientInfo:VideoPort"}) {
    if (!exchange_file_fits(kSetipFile)) return std::nullopt;
    setip_request r;
    inifile_get_values(entries, r, kSetipFile);
    return r;
}

// One address of the request: 1 found (in out), 0 missing, -1 longer than
// 15 characters (logged when log is set).
int request_address(const setip_request& r, const std::string& entry, std::string& out, bool log = true) {
    const auto it = r.find(entry);
    if (it == r.end()) return 0;
    if (it->second.size() > 15) {
        if (log) SYS_LOGE("%s [%s] longer than 15 characters", entry.c_str(), it->second.c_str());
        return -1;
    }
    out = it->second;
    return 1;
}

// The camera address the request asks for when the exchange can take it: a
// valid text that is neither the module's address in force nor own_next,
// its address from the next start. Empty otherwise; with log, a refused
// address is logged.
std::string requested_camera_address(const setip_request& r, const std::string& own_next, bool log) {
    std::string v;
    if (request_address(r, "ClientInfo:VideoAddress", v, log) != 1) return {};
    if ((log ? check_network_address_string(v.c_str()) : address_text_rule(v.c_str())) != 0) return {};
    v = trim(v.c_str());
    if (same_ipv4_address(v, net_config.ip) || same_ipv4_address(v, own_next)) {
        // The camera link would reach the module's own TCP 37256 server and
        // evict its client on every connection.
        if (log) {
            SYS_LOGE("ClientInfo:VideoAddress [%s] is the module's own address, [%s] kept", v.c_str(),
                     camera_snapshot().address.c_str());
        }
        return {};
    }
    return v;
}

// The module's settings of the request, checked and staged (1) or not (0).
int apply_own_request(const setip_request& r) {
    std::string values[3] = {net_config.ip, net_config.gateway, net_config.netmask};
    const char* keys[3] = {"AI_NET_CFG:ip", "AI_NET_CFG:gateway", "AI_NET_CFG:netmask"};
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        if (request_address(r, keys[i], values[i]) < 0) ok = false;
    }
    const std::string& ip = values[0];
    const std::string& gateway = values[1];
    const std::string& netmask = values[2];
    if (!ok || !ip_settings_valid(ip, netmask, gateway)) {
        SYS_LOGD("----AI-----ip=%s,mask=%s,gatway=%s,IpCheckValid", ip.c_str(), netmask.c_str(), gateway.c_str());
        return 0;
    }
    // A new address of the module must not be the camera's once the
    // exchange is done.
    const std::string new_ip = trim(ip.c_str());
    const std::string staged_ip = staged_own_settings().ip;
    if (new_ip != staged_ip) {
        std::string camera = requested_camera_address(r, new_ip, false);
        if (camera.empty()) camera = camera_snapshot().address;
        if (same_ipv4_address(new_ip, camera)) {
            SYS_LOGE("AI_NET_CFG:ip [%s] is the camera's address, [%s] kept", new_ip.c_str(), staged_ip.c_str());
            return 0;
        }
    }
    return SetNetConfig(ip.c_str(), netmask.c_str(), gateway.c_str(), "AI_NET_CFG");
}

// The camera's address and port of the request, put in force (0) or not
// saved (-1).
int apply_camera_request(const setip_request& r) {
    const camera_settings cam = camera_snapshot();
    std::string addr = requested_camera_address(r, staged_own_settings().ip, true);
    if (addr.empty()) addr = cam.address;
    int port = cam.port;
    if (const auto it = r.find("ClientInfo:VideoPort"); it != r.end()) {
        const int v = static_cast<int>(std::strtol(it->second.c_str(), nullptr, 0));
        if (v >= 1 && v <= 65535) port = v;
    }
    return SetTcpClientInfo(addr.c_str(), port);
}

// "1.1.0" from the version word 0x88010100: its hexadecimal digit pairs at
// positions 2-3, 4-5 and 6-7.
std::string version_text(uint32_t version) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx\n", static_cast<unsigned long>(version));
    long part[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const char pair[3] = {hex[2 + 2 * i], hex[3 + 2 * i], '\0'};
        part[i] = std::strtol(pair, nullptr, 16);
    }
    char out[64];
    std::snprintf(out, sizeof out, "%ld.%ld.%ld", part[0], part[1], part[2]);
    return out;
}

}  // namespace

net_config_t* get_net_config(void) { return &net_config; }

void print_net_config(void) {
    const camera_settings cam = camera_snapshot();
    SYS_LOGD(" -------- Network Configuration --------");
    SYS_LOGD("  AI Server IP:         %s", net_config.ip);
    SYS_LOGD("  AI Server Gateway:    %s", net_config.gateway);
    SYS_LOGD("  AI Server Mask:       %s", net_config.netmask);
    SYS_LOGD("  AI Client IP:         %s", cam.address.c_str());
    SYS_LOGD("  AI Client Port:       %d", cam.port);
    SYS_LOGD(" ----------------- END -----------------");
}

namespace {

// 0 when text is a dotted address, else the number of the rule it fails.
int address_text_rule(const char* text) {
    if (text == nullptr || text[0] == '\0') return 119;
    std::string s(text);
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return 150;
    size_t e = s.find_last_not_of(' ');
    s = s.substr(b, e - b + 1);

    int dots = 0;
    size_t group_len = 0;
    unsigned value = 0;
    bool leading_zero = false;
    // Checks the group that just ended.
    auto end_group = [&]() -> int {
        if (group_len == 0) return 119;
        if (value > 255) return 132;
        if (leading_zero && value != 0) return 138;
        return 0;
    };
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            if (group_len == 0) leading_zero = c == '0';
            ++group_len;
            if (value <= 255) value = value * 10 + static_cast<unsigned>(c - '0');
        } else if (c == '.') {
            if (const int rule = end_group(); rule != 0) return rule;
            if (++dots > 3) return 126;
            group_len = 0;
            value = 0;
        } else {
            return 144;
        }
    }
    if (const int rule = end_group(); rule != 0) return rule;
    if (dots < 3) return 150;
    return 0;
}

}  // namespace

bool same_ipv4_address(const std::string& a, const std::string& b) {
    in_addr x{}, y{};
    if (inet_pton(AF_INET, a.c_str(), &x) == 1 && inet_pton(AF_INET, b.c_str(), &y) == 1) {
        return x.s_addr == y.s_addr;
    }
    return a == b;
}

int check_network_address_string(const char* text) {
    const int rule = address_text_rule(text);
    return rule == 0 ? 0 : address_invalid(rule);
}

int SetNetConfig(const char* ip, const char* netmask, const char* gateway, const char* section) {
    if (section == nullptr || std::strcmp(section, "AI_NET_CFG") != 0) return 0;
    net_change c;
    add_own_changes(c, ip, netmask, gateway);
    return save_change(c);
}

int SetTcpClientInfo(const char* address, int port) {
    net_change c;
    add_camera_changes(c, address, port);
    return save_change(c) < 0 ? -1 : 0;
}

int extern_set_net_config(const char* ip, const char* netmask, const char* gateway, const char* section) {
    std::lock_guard<std::mutex> lock(exchange_mutex);
    return SetNetConfig(ip, netmask, gateway, section);
}

int extern_tcp_client_info(const char* address, int port) {
    std::lock_guard<std::mutex> lock(exchange_mutex);
    return SetTcpClientInfo(address, port);
}

int extern_set_ip_config(const char* ip, const char* netmask, const char* gateway, const char* address, int port) {
    std::lock_guard<std::mutex> lock(exchange_mutex);
    net_change c;
    add_own_changes(c, ip, netmask, gateway);
    add_camera_changes(c, address, port);
    const int saved = save_change(c);
    if (saved < 0) return -1;
    if (saved == 1 && StorageIsMounted()) {
        // The card's request file now asks for what was saved, so the next
        // mount does not undo the change.
        if (write_file_replace(kSetipFile, next_start_setip_text(), 0644) != 0) {
            SYS_LOGW("rewrite %s fail!", kSetipFile);
        }
    }
    return c.own ? 1 : 0;
}

int IP_Network_Ini_Read(void) {
    write_curip(curip_network_entries());
    return 0;
}

int Protocol_Ini_Read(void) {
    write_curip(curip_camera_entries());
    return 0;
}

int get_setip_value(const char* section, const char* key, char* destination) {
    const std::string entry = std::string(section) + ":" + key;
    const std::optional<setip_request> r = read_setip_request({entry});
    std::string v;
    const int found = r ? request_address(*r, entry, v) : 0;
    if (found == 1) {
        std::memset(destination, 0, 16);
        std::memcpy(destination, v.data(), v.size());
    }
    return found;
}

int IP_Network_Ini_Write(void) {
    const std::optional<setip_request> r = read_setip_request();
    return r ? apply_own_request(*r) : 0;
}

int Protocol_Ini_Write(void) {
    const std::optional<setip_request> r = read_setip_request();
    return r ? apply_camera_request(*r) : 0;
}

int IP_SDCard_Mount_rw_ontick(void) {
    int r = 0;
    {
        std::lock_guard<std::mutex> lock(exchange_mutex);
        // A new card's request file asks for what the next start will use,
        // so that it does not undo a change that waits for the restart.
        const bool have_setip = ensure_file(kSetipFile, next_start_setip_text());
        const bool have_curip = ensure_file(kCuripFile, std::string());
        if (!have_setip || !have_curip) return 0;

        // The current settings, version and build into curip.txt as one
        // replace.
        std::vector<ini_entry> current = curip_network_entries();
        for (ini_entry& e : curip_camera_entries()) current.push_back(std::move(e));
        current.push_back({"FW_VERSION", "AI_Version", version_text(kProductVersionWord)});
        current.push_back({"BUILD_INFO", "BT", kBuildTime});
        current.push_back({"BUILD_INFO", "BV", kBuildRev});
        write_curip(current);
        sync();

        // The requests, read once.
        if (const std::optional<setip_request> req = read_setip_request()) {
            r = apply_own_request(*req);
            apply_camera_request(*req);
        }
    }
    if (r == 1) {
        sync();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        SYS_LOGD("reboot ...");
        if (!process_run({"reboot"}).ok()) SYS_LOGE("reboot fail");
    }
    return 0;
}
