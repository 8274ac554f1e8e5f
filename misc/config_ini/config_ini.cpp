/*
 * Keeps the module's parameter file: it loads the file at start-up, reads entries, stages or
 * writes changes, restores defaults and puts the stored network and locale settings into effect.
 * One mutex serialises every load and write, and an ini_session keeps that mutex held for as long
 * as its parsed dictionary exists. Staged changes go to a pending file beside the parameter file,
 * and iniparam_init renames a loadable pending file over the parameter file at the next start-up.
 * Reads always load the named file itself, so staged values are not seen until then. Direct
 * changes rewrite the named file through write_file_replace.
 */
#include "misc/config_ini/config_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "misc/config_ini/iniparser.h"
#include "misc/config_ini/ip_config.h"
#include "misc/file/file_replace.h"
#include "misc/local/local.h"
#include "misc/process/process_run.h"
#include "net/link_state.h"

namespace {

constexpr const char* kParamFile = "/app/param.ini";
// Must equal pending_name(kParamFile). Start-up promotes this exact name, while staged writes
// build it by appending ".temp".
constexpr const char* kPendingFile = "/app/param.ini.temp";
constexpr const char* kSetipFile = "/mnt/setip.txt";
constexpr const char* kIfconfig = "/sbin/ifconfig";
constexpr const char* kRoute = "/sbin/route";

// The default parameter text is written verbatim by iniparam_create and staged as the pending file
// by inifile_factory_default.
constexpr char kDefaultText[] =
    "[AI_NET_CFG]\nip = 192.168.144.60\ngateway = 192.168.144.1\nnetmask = 255.255.255.0\n"
    "[ClientInfo]\nVideoAddress = 192.168.144.25\nVideoPort = 37256\n"
    "[Local]\nAlphaCode = zh\nGeoCode = CN\n";
// Pins the written length, the array size minus its terminating NUL; editing the text means
// updating this count.
static_assert(sizeof(kDefaultText) - 1 == 178);

// The store's mutex: a static object, usable from before start-up until the
// process ends.
std::mutex store_mutex;

// One operation on a loaded file: the store's mutex is held while the
// dictionary lives (members are destroyed in reverse order).
struct ini_session {
    std::unique_lock<std::mutex> lock;
    iniparser_dict_ptr dict;
};

// Loads the file with the store's mutex already held; on failure the mutex
// is released.
int load_locked(const char* path, ini_session& s) {
    // A null result from iniparser_load is the only failure. Unlocking here leaves the session's
    // unique_lock unowned, so its destructor does not unlock a second time.
    s.dict.reset(iniparser_load(path));
    if (!s.dict) {
        SYS_LOGD("iniparser_load fail !");
        s.lock.unlock();
        return -1;
    }
    return 0;
}

// Takes the store's mutex and loads the file; on failure the mutex is
// released again.
int iniparser_dictinit(const char* path, ini_session& s) {
    // std::mutex is not recursive, so this must not run on a thread that already holds
    // store_mutex; a nested session would deadlock.
    s.lock = std::unique_lock<std::mutex>(store_mutex);
    return load_locked(path, s);
}

// Example: "/app/param.ini" gives "/app/param.ini.temp", the same name kPendingFile holds.
std::string pending_name(const char* path) { return std::string(path) + ".temp"; }

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The file a change starts from: the path itself for a direct write, else
// the pending file when there is one. Chosen under the mutex, so that two
// first changes in a row both land in the pending file.
std::string source_of(const char* path, int is_direct) {
    const std::string pending = pending_name(path);
    // Example: the first staged change finds no pending file, loads path and writes the pending
    // file. The second finds that pending file and builds on it, so both edits survive.
    return (is_direct || !file_exists(pending)) ? std::string(path) : pending;
}

// What putting the settings on eth0 gave.
struct eth0_result {
    bool address = false;  // ifconfig ran cleanly: eth0 carries the address
    bool route = false;    // the default route is in place (added or already there)
};

// Puts the address and netmask on eth0 and adds the default route.
eth0_result apply_eth0(const std::string& ip, const std::string& netmask, const std::string& gateway,
                       std::string& cmd) {
    // The commands run from these argument vectors; cmd is built only for the log lines.
    const std::vector<std::string> ifconfig = {kIfconfig, "eth0", ip, "netmask", netmask};
    const std::vector<std::string> route = {kRoute, "add", "default", "gw", gateway};
    cmd = std::string(kIfconfig) + " eth0 " + ip + " netmask " + netmask + " && " + kRoute +
          " add default gw " + gateway;
    eth0_result r;
    std::string out;
    // The default route is tried only once the address is on eth0; otherwise route stays false.
    r.address = run_captured(ifconfig, out) == 0;
    if (!r.address) {
        SYS_LOGD("ifconfig output: %s", out.c_str());
    } else {
        const int st = run_captured(route, out);
        // An existing default route is matched by the route tool's error text and counts as
        // success, so running this again on a configured interface is not a failure.
        r.route = st == 0 || out.find("SIOCADDRT: File exists") != std::string::npos;
        if (!r.route) SYS_LOGD("route output: %s", out.c_str());
    }
    // The 100 ms wait happens on every path, success or failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return r;
}

// A dotted address read from the parameter file: the whole value, at most
// 15 characters, valid text; otherwise the default.
std::string checked_address(const std::string& value, const char* entry, const char* def) {
    // Fifteen characters is the length of the longest dotted IPv4 text. A longer value, or one
    // rejected by check_network_address_string, falls back to def with a warning.
    if (value.size() <= 15 && check_network_address_string(value.c_str()) == 0) return value;
    SYS_LOGW("%s [%s] is invalid, use default [%s]", entry, value.c_str(), def);
    return def;
}

void copy_text(char* dst, size_t cap, const std::string& src) {
    // Copies at most cap - 1 bytes and zero-fills the rest, so dst is always terminated; cap must
    // be at least 1.
    const size_t n = std::min(src.size(), cap - 1);
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, cap - n);
}

}  // namespace

int iniparam_init(void) {
    struct stat st {};
    // A missing pending file (ENOENT) is the normal case and passes quietly. Other stat errors are
    // logged, and start-up goes on with the parameter file as it is.
    if (stat(kPendingFile, &st) != 0) {
        if (errno != ENOENT) SYS_LOGE("stat failed: %s", std::strerror(errno));
    } else {
        bool loads = false;
        // An empty pending file is treated as unloadable without being parsed.
        if (st.st_size > 0) {
            // The session lives only inside this block, so the mutex is released again before the
            // rename.
            ini_session s;
            loads = iniparser_dictinit(kPendingFile, s) == 0;
        }
        if (loads) {
            // rename replaces the parameter file in one step. If it fails, init returns -1 without
            // loading anything.
            if (rename(kPendingFile, kParamFile) != 0) {
                SYS_LOGE("update failed: %s", std::strerror(errno));
                return -1;
            }
            sync_parent_dir(kParamFile);
            SYS_LOGD("ini file successfully update!");
        } else {
            // Left by an interrupted write: it holds none of the settings, so
            // it must not become the base of the next staged change.
            if (unlink(kPendingFile) != 0) {
                SYS_LOGE("remove %s failed: %s", kPendingFile, std::strerror(errno));
            } else {
                SYS_LOGW("%s not applied, removed", kPendingFile);
            }
        }
    }

    {
        // Parsing is the only check: any file that loads counts as ready, whatever entries it
        // holds.
        ini_session s;
        if (iniparser_dictinit(kParamFile, s) == 0) {
            SYS_LOGD("iniparam_init finish!");
            return 0;
        }
    }
    SYS_LOGD("iniparser_dictinit fail !");
    // A default file is written only when loading fails. If the reload after that still fails, the
    // result is -1.
    if (iniparam_create(kParamFile) != 0) {
        SYS_LOGD("iniparam_create fail !");
        return -1;
    }
    SYS_LOGD("ini file create success !");
    ini_session s;
    if (iniparser_dictinit(kParamFile, s) != 0) return -1;
    SYS_LOGD("iniparam_init finish!");
    return 0;
}

int iniparam_deinit(void) { return 0; }

int iniparam_create(const char* path) {
    std::lock_guard<std::mutex> lock(store_mutex);
    // "a+" appends, so on an existing file the defaults are added after its current content.
    FILE* f = std::fopen(path, "a+");
    if (f == nullptr) {
        SYS_LOGD("ini file open error!");
        return -1;
    }
    bool ok = std::fwrite(kDefaultText, 1, sizeof(kDefaultText) - 1, f) == sizeof(kDefaultText) - 1;
    // Each later step runs even after an earlier one failed, so the file is always closed; any
    // failure returns -1.
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        SYS_LOGD("fclose fail");
        return -1;
    }
    return 0;
}

int inifile_factory_default(void) {
    SYS_LOGD("factory_default ini file!");
    {
        std::lock_guard<std::mutex> lock(store_mutex);
        // Only the pending file is written. The defaults reach the parameter file through
        // iniparam_init's rename after the reboot below.
        if (write_file_replace(kPendingFile, kDefaultText, 0644) != 0) {
            SYS_LOGD("ini temp file open error!");
            return -1;
        }
    }
    // A missing set file is not an error. A failed removal returns -1 before the reboot, leaving
    // the staged defaults in place.
    if (file_exists(kSetipFile)) {
        if (std::remove(kSetipFile) != 0) {
            SYS_LOGE("remove SD card set file failed: %s", std::strerror(errno));
            return -1;
        }
        SYS_LOGD("factory_default: Remove SD card set file");
    }
    // Flushes file system buffers before the 5 second wait and the reboot.
    sync();
    SYS_LOGD("ini file temp create success! The system will restart in 5 seconds...!");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // A failed reboot is only logged; the function still returns 0.
    if (std::system("reboot") != 0) SYS_LOGE("reboot fail");
    return 0;
}

int section_is_exist(const char* section, const char* path) {
    ini_session s;
    if (iniparser_dictinit(path, s) != 0) {
        SYS_LOGD("iniparser_dictinit fail !");
        // A file that cannot be loaded reports the section as absent (0), the same as a missing
        // section.
        return 0;
    }
    return iniparser_find_entry(s.dict.get(), section);
}

namespace {

// Looks the entry up in the loaded file under the store's mutex. -1 when
// the file cannot be loaded.
template <typename T, typename Lookup>
int lookup_value(const char* path, T& v, Lookup lookup) {
    ini_session s;
    if (iniparser_dictinit(path, s) != 0) {
        SYS_LOGD("iniparser_dictinit fail !");
        return -1;
    }
    // The lookup runs while the session still holds the mutex, so it must not open a session of
    // its own.
    v = lookup(s.dict.get());
    return 0;
}

int not_found(const char* entry) {
    SYS_LOGD("key:%s not found!", entry);
    return -1;
}

}  // namespace

int inifile_getint_value(int* out, const char* entry, int def, const char* path) {
    int v;
    if (lookup_value(path, v, [&](const dictionary* d) { return iniparser_getint(d, entry, def); }) != 0) return -1;
    *out = v;
    SYS_LOGD(" GET INT key = [%s], value = [%d], inifile = [%s]", entry, v, path);
    // A value equal to INI_INT_NOT_FOUND counts as missing even when def or the file supplied it.
    // *out is written before this check either way.
    return v == INI_INT_NOT_FOUND ? not_found(entry) : 0;
}

int inifile_getdouble_value(double* out, const char* entry, const char* path, double def) {
    double v;
    if (lookup_value(path, v, [&](const dictionary* d) { return iniparser_getdouble(d, entry, def); }) != 0) {
        return -1;
    }
    *out = v;
    SYS_LOGD(" GET DOUBUL key = [%s], value = [%f], inifile = [%s]", entry, v, path);
    return v == INI_DOUBLE_NOT_FOUND ? not_found(entry) : 0;
}

int inifile_getboolean_value(int* out, const char* entry, int def, const char* path) {
    int v;
    if (lookup_value(path, v, [&](const dictionary* d) { return iniparser_getboolean(d, entry, def); }) != 0) {
        return -1;
    }
    *out = v;
    SYS_LOGD(" GET BOOL key = [%s], value = [%d], inifile = [%s]", entry, v, path);
    // -1 counts as missing, so passing def -1 turns an absent entry into an error return.
    return v == -1 ? not_found(entry) : 0;
}

int inifile_getstr_value(std::string& dest, const char* entry, const char* def, const char* path) {
    std::optional<std::string> found;
    if (lookup_value(path, found, [&](const dictionary* d) {
            // Asked with a null default so that absence can be detected; def then stands in, and
            // the entry is missing only when def is null too.
            const char* v = iniparser_getstring(d, entry, nullptr);
            if (v == nullptr) v = def;
            return v ? std::optional<std::string>(v) : std::nullopt;
        }) != 0) {
        return -1;
    }
    if (!found) return not_found(entry);
    std::string v = std::move(*found);
    SYS_LOGD(" GET STR key = [%s], value = [%s], inifile = [%s]", entry, v.c_str(), path);
    dest = std::move(v);
    return 0;
}

int inifile_get_values(const std::vector<std::string>& entries, std::map<std::string, std::string>& found,
                       const char* path) {
    std::map<std::string, std::string> values;
    if (lookup_value(path, values, [&](const dictionary* d) {
            std::map<std::string, std::string> m;
            for (const std::string& e : entries) {
                const char* v = iniparser_getstring(d, e.c_str(), nullptr);
                // Entries absent from the file are left out of the map instead of failing the
                // call. found is replaced only when the file loads.
                if (v != nullptr) m.emplace(e, v);
            }
            return m;
        }) != 0) {
        return -1;
    }
    for (const auto& [entry, value] : values) {
        SYS_LOGD(" GET STR key = [%s], value = [%s], inifile = [%s]", entry.c_str(), value.c_str(), path);
    }
    found = std::move(values);
    return 0;
}

int inifile_getstr_value(char* dest, uint32_t size, const char* entry, const char* def, const char* path) {
    if (dest == nullptr) return -1;
    std::string v;
    if (inifile_getstr_value(v, entry, def, path) != 0) return -1;
    // At most size characters are copied and then terminated, so dest needs room for size + 1
    // bytes.
    const size_t n = std::min(v.size(), static_cast<size_t>(size));
    std::memcpy(dest, v.data(), n);
    dest[n] = '\0';
    return 0;
}

namespace {

// One change of a file: loads the file it starts from (source_of), lets
// change edit the dictionary and writes the whole text back as one replace,
// all under the store's mutex. change returns false when it failed (it logs
// why). 0 or -1.
template <typename Change>
int change_file(const char* path, int is_direct, Change change) {
    ini_session s;
    // The mutex is taken before the source is chosen, so choosing, loading and rewriting the file
    // form one critical section.
    s.lock = std::unique_lock<std::mutex>(store_mutex);
    const std::string source = source_of(path, is_direct);
    if (load_locked(source.c_str(), s) != 0) {
        SYS_LOGD("iniparser_dictinit fail !");
        return -1;
    }
    if (!change(s.dict.get())) return -1;
    std::string text;
    // The whole dictionary is re-serialised. If any value cannot become ini text, nothing is
    // written and the file on disk stays as it was.
    if (iniparser_dump_ini_text(s.dict.get(), &text) != 0) {
        SYS_LOGE("%s cannot be written back: a value holds a quote or line break, or a line is too long",
                 source.c_str());
        return -1;
    }
    // A staged change always writes the pending file, even when it loaded path, so the parameter
    // file is untouched until the next start-up.
    return write_file_replace(is_direct ? std::string(path) : pending_name(path), text, 0644);
}

// A null value creates a bare section entry; inifile_set_values uses this to add missing sections.
bool set_entry(dictionary* d, const char* entry, const char* value) {
    if (iniparser_set(d, entry, value) == 0) return true;
    SYS_LOGD("iniparser_set fail");
    return false;
}

}  // namespace

int inifile_set_value(const char* entry, const char* value, int is_direct, const char* path) {
    // value may be null, for a section entry; the log shows it as (null).
    SYS_LOGD(" SET key = [%s], val = [%s], is_direct = %d, inifile = [%s]", entry, value ? value : "(null)",
             is_direct, path);
    return change_file(path, is_direct, [&](dictionary* d) { return set_entry(d, entry, value); });
}

int inifile_set_values(const std::vector<ini_entry>& entries, int is_direct, const char* path) {
    for (const ini_entry& e : entries) {
        SYS_LOGD(" SET key = [%s:%s], val = [%s], is_direct = %d, inifile = [%s]", e.section.c_str(),
                 e.key.c_str(), e.value.c_str(), is_direct, path);
    }
    // All entries share one load and one write. Any failed set returns before writing, so either
    // every entry is stored or none is.
    return change_file(path, is_direct, [&](dictionary* d) {
        for (const ini_entry& e : entries) {
            // A missing section is created first, so that the section exists for the section:key
            // entry set next.
            if (!iniparser_find_entry(d, e.section.c_str()) && !set_entry(d, e.section.c_str(), nullptr)) {
                return false;
            }
            const std::string entry = e.section + ":" + e.key;
            if (!set_entry(d, entry.c_str(), e.value.c_str())) return false;
        }
        return true;
    });
}

int inifile_set_value_safe(const char* section, const char* key, const char* value, int is_direct,
                           const char* path) {
    bool has_section;
    {
        // The check is its own session and is released before inifile_set_value takes the
        // non-recursive mutex again. Another writer can run between the check and the write.
        ini_session s;
        s.lock = std::unique_lock<std::mutex>(store_mutex);
        const std::string source = source_of(path, is_direct);
        has_section = load_locked(source.c_str(), s) == 0 && iniparser_find_entry(s.dict.get(), section);
    }
    if (!has_section) {
        // Both writes start from source_of, so for a staged change the second builds on the
        // pending file the first one wrote. A failed section creation returns 0, the same as a
        // failed set; 1 means the value was stored.
        if (inifile_set_value(section, nullptr, is_direct, path) != 0) return 0;
    }
    const std::string entry = std::string(section) + ":" + key;
    return inifile_set_value(entry.c_str(), value, is_direct, path) == 0 ? 1 : 0;
}

int ai_product_param_init(void) {
    net_config_t* nc = get_net_config();

    // Module address: every value is checked before it reaches a command.
    std::string ip, netmask, gateway;
    // Each read falls back to the value already in the net config record. If any of the three
    // reads fails, all three values come from the record unchanged.
    const bool readable = inifile_getstr_value(ip, "AI_NET_CFG:ip", nc->ip, kParamFile) == 0 &&
                          inifile_getstr_value(netmask, "AI_NET_CFG:netmask", nc->netmask, kParamFile) == 0 &&
                          inifile_getstr_value(gateway, "AI_NET_CFG:gateway", nc->gateway, kParamFile) == 0;
    if (readable) {
        // An entry that reads but fails the check is replaced on its own; the other two keep their
        // file values.
        ip = checked_address(ip, "AI_NET_CFG:ip", nc->ip);
        netmask = checked_address(netmask, "AI_NET_CFG:netmask", nc->netmask);
        gateway = checked_address(gateway, "AI_NET_CFG:gateway", nc->gateway);
    } else {
        SYS_LOGW("get AI_NET_CFG info fail, use default!");
        ip = nc->ip;
        netmask = nc->netmask;
        gateway = nc->gateway;
    }
    std::string cmd;
    // eth0 is configured on every call, with the checked or default values, even when nothing
    // differs from the record.
    const eth0_result applied = apply_eth0(ip, netmask, gateway, cmd);
    // Every server binds to the record's address: once eth0 carries the new
    // address the record follows it, even when the gateway was refused.
    if (applied.address) {
        copy_text(nc->ip, sizeof nc->ip, ip);
        copy_text(nc->netmask, sizeof nc->netmask, netmask);
        copy_text(nc->gateway, sizeof nc->gateway, gateway);
    }
    if (applied.address && applied.route) {
        SYS_LOGD("set AI_NET_CFG info success! cmd:%s", cmd.c_str());
    } else {
        SYS_LOGE("set AI_NET_CFG info fail! cmd:%s", cmd.c_str());
    }

    // Camera address and port.
    std::string video_addr;
    int video_port = 0;
    {
        // The address and port are read and written as a pair under camera_address_lock.
        std::lock_guard<std::mutex> lock(camera_address_lock());
        video_addr = nc->VideoAddress;
        video_port = static_cast<int>(nc->VideoPort);
    }
    // The address in force before the file is read is the fallback when the file names the
    // module's own address.
    const std::string default_addr = video_addr;
    std::string addr;
    bool client_ok = inifile_getstr_value(addr, "ClientInfo:VideoAddress", video_addr.c_str(), kParamFile) == 0;
    // A value longer than 15 characters keeps the previous address and marks the client settings
    // as failed.
    if (client_ok && addr.size() <= 15) {
        video_addr = addr;
    } else {
        client_ok = false;
    }
    // A camera link to the module's own address would reach its own TCP
    // 37256 server and evict the real client on every connection.
    if (same_ipv4_address(video_addr, nc->ip)) {
        // If the previous address is also the module's own, the camera address is left empty
        // instead.
        if (!same_ipv4_address(default_addr, nc->ip)) {
            SYS_LOGW("ClientInfo:VideoAddress [%s] is the module's own address, use default [%s]",
                     video_addr.c_str(), default_addr.c_str());
            video_addr = default_addr;
        } else {
            SYS_LOGE("ClientInfo:VideoAddress [%s] is the module's own address, no camera address in force",
                     video_addr.c_str());
            video_addr.clear();
        }
    }
    int port = video_port;
    // A failed port read keeps the previous port and marks the client settings as failed.
    if (inifile_getint_value(&port, "ClientInfo:VideoPort", video_port, kParamFile) == 0) {
        video_port = port;
    } else {
        client_ok = false;
    }
    if (!client_ok) SYS_LOGW("get ClientInfo info fail! use default!");
    {
        std::lock_guard<std::mutex> lock(camera_address_lock());
        copy_text(nc->VideoAddress, sizeof nc->VideoAddress, video_addr);
        nc->VideoPort = static_cast<uint32_t>(video_port);
    }
    SYS_LOGD("set ClientInfo info success!");

    // Locale codes.
    std::string geo = "CN", alpha = "zh";
    // Both reads run even if the first fails, and a failed read leaves the "CN" or "zh" set above,
    // so each code falls back on its own.
    bool local_ok = inifile_getstr_value(geo, "Local:GeoCode", "CN", kParamFile) == 0;
    local_ok = inifile_getstr_value(alpha, "Local:AlphaCode", "zh", kParamFile) == 0 && local_ok;
    if (!local_ok) SYS_LOGW("get Local info fail! use default!");
    {
        std::lock_guard<std::mutex> lock(get_local_lock());
        local_info_t* li = get_local();
        // The codes are cut to 2 and 3 characters before copying, whatever the field sizes.
        copy_text(li->GeoCode, sizeof li->GeoCode, geo.substr(0, 2));
        copy_text(li->AlphaCode, sizeof li->AlphaCode, alpha.substr(0, 3));
    }
    SYS_LOGD("set Local info success!");

    print_net_config();
    SYS_LOGD("media_product_param_init finish!");
    // Always returns 0: failures with the address, camera or locale settings are only logged.
    return 0;
}
