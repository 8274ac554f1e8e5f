#include "misc/custom_misc_func.h"

#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "link/small_protocol_hal.h"
#include "log/log.h"
#include "media/oculon/link_sdk/link_requests.h"
#include "misc/config_ini/config_ini.h"
#include "misc/gpio/hal_gpio.h"
#include "misc/led/led_sta.h"
#include "misc/local/local.h"
#include "net/link_state.h"
#include "encrypt/encryptfile.h"

static custom_misc_func_info_t custom_misc_func_info;
static utc_time_raw_t utc_time_raw{};
static std::atomic<int> utc_time_set{0};

namespace {

constexpr uint32_t kMsCounterWrapSeconds = 2100000;
constexpr uint32_t kButtonPeriodMs = 500;
constexpr uint32_t kLedTickMs = 20;
constexpr uint32_t kLocalePeriodS = 1;
constexpr uint32_t kLocaleSavePeriodMs = 1000;  // at most one save of the locale a second
constexpr uint32_t kEncodeQueryPeriodS = 3;  // more than 2 s since the last query
constexpr uint32_t kResetHoldS = 2;          // held for more than this many seconds
constexpr auto kLoopSleep = std::chrono::milliseconds(2);
constexpr const char* kParamFile = "/app/param.ini";

void monotonic_clock(struct timeval* tv) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

int system_set_time(const struct timeval* tv) { return settimeofday(tv, nullptr); }

std::atomic<custom_misc_clock_fn> clock_source{monotonic_clock};
std::atomic<custom_misc_set_time_fn> time_setter{system_set_time};

// Last runs of the "custom_misc" steps and the reset button's press; only
// that thread touches them.
struct misc_timers_t {
    uint32_t button_ms = 0;
    uint32_t locale_s = 0;
    uint32_t encode_s = 0;
    bool pressed = false;
    uint32_t press_start_s = 0;
    bool locale_saved = false;  // a save of the locale has run since the thread started
    uint32_t locale_save_ms = 0;
};
misc_timers_t misc_timers;

void read_clock(struct timeval* tv) { clock_source.load()(tv); }

bool link_is_up() { return camera_link_up(); }

// GPIO 41 is low while the button is pressed; a failed read counts as
// released. Held for more than 2 whole seconds (counted on 500 ms samples),
// the settings go back to the defaults and the module reboots; a reset that
// did not reboot is tried again on the next sample.
void sample_reset_button(uint32_t now_s) {
    int level = 1;
    if (HAL_GPIO_GetBitVal(RESET_KEY_GPIO, &level) != 0) level = 1;
    if (level != 0) {
        misc_timers.pressed = false;
        return;
    }
    if (!misc_timers.pressed) {
        misc_timers.pressed = true;
        misc_timers.press_start_s = now_s;
        return;
    }
    if (now_s - misc_timers.press_start_s > kResetHoldS) {
        custom_misc_func_info.factory_reset = 1;
        inifile_factory_default();
    }
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool leap_year(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// A real calendar date and time of day between 2000 and 2099 (no 31
// February, no leap second).
bool time_is_valid(const utc_time_raw_t& t) {
    if (t.year < 2000 || t.year > 2099 || t.month < 1 || t.month > 12) return false;
    return t.day >= 1 && t.day <= days_in_month(t.year, t.month) && t.hour < 24 && t.minute < 60 && t.second < 60;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---- Locale saving --------------------------------------------------------
//
// A locale change is in force in memory at once; saving it (staging it in
// the parameter store, one file replace with its flush per code) is left to
// the housekeeping pass, which saves at most once a second, the latest value
// winning. While the housekeeping thread does not run (before start-up step
// 11, after shut-down step 2) a change is saved at once; its stop saves a
// change still waiting. A change that could not be saved is logged once and
// memory goes back to what the store holds, so the same answer later is
// seen as a change again and saved.

// One code of local_info. dirty and saved are guarded by the locale lock.
struct locale_code_t {
    const char* what;  // for the log
    const char* key;   // in section Local
    size_t offset;     // of the code in local_info_t
    size_t size;
    bool dirty = false;  // memory may differ from what the store holds
    char saved[8] = {};  // what the store holds, while dirty
    char failed[8] = {};  // the last value that could not be saved, logged once
};
static_assert(sizeof(local_info_t::GeoCode) <= sizeof(locale_code_t::saved));
static_assert(sizeof(local_info_t::AlphaCode) <= sizeof(locale_code_t::saved));

locale_code_t locale_codes[] = {
    {"geo_codes", "GeoCode", offsetof(local_info_t, GeoCode), sizeof(local_info_t::GeoCode)},
    {"alpha_codes", "AlphaCode", offsetof(local_info_t, AlphaCode), sizeof(local_info_t::AlphaCode)},
};
locale_code_t& geo_code = locale_codes[0];
locale_code_t& alpha_code = locale_codes[1];

// Set, under the locale lock, while a code is dirty; read by every pass.
std::atomic<bool> locale_pending{false};
// One save at a time (the housekeeping pass, the stop, a change made while
// the housekeeping does not run).
std::mutex locale_save_mutex;

char* code_in(local_info_t* local, const locale_code_t& c) { return reinterpret_cast<char*>(local) + c.offset; }

void update_pending_locked() {
    locale_pending = geo_code.dirty || alpha_code.dirty;
}

// One locale code, already checked and normalised (c.size bytes,
// terminated): when it differs from the code in memory it is put there at
// once (under the locale lock, so a reader sees it old or new) and left for
// the next save.
void set_local_code(locale_code_t& c, const char* code) {
    std::lock_guard<std::mutex> lock(get_local_lock());
    char* mem = code_in(get_local(), c);
    if (std::strncmp(mem, code, c.size) == 0) return;
    if (!c.dirty) {
        std::memcpy(c.saved, mem, c.size);
        c.saved[c.size - 1] = '\0';
        c.dirty = true;
    }
    std::memcpy(mem, code, c.size);
    update_pending_locked();
}

// Stages each code that changed since the last save. A code changed back to
// what the store holds is not written; a code changed again during its write
// stays for the next save.
void save_local_changes() {
    std::lock_guard<std::mutex> save_lock(locale_save_mutex);
    for (locale_code_t& c : locale_codes) {
        char value[8] = {};
        char old[8] = {};
        {
            std::lock_guard<std::mutex> lock(get_local_lock());
            if (!c.dirty) continue;
            std::memcpy(value, code_in(get_local(), c), c.size);
            if (std::strncmp(value, c.saved, c.size) == 0) {
                c.dirty = false;
                update_pending_locked();
                continue;
            }
            std::memcpy(old, c.saved, c.size);
        }
        const bool ok = inifile_set_value_safe("Local", c.key, value, 0, kParamFile) == 1;
        bool log_failure = false;
        {
            std::lock_guard<std::mutex> lock(get_local_lock());
            char* mem = code_in(get_local(), c);
            const bool unchanged = std::strncmp(mem, value, c.size) == 0;
            if (ok) {
                std::memcpy(c.saved, value, c.size);
                c.failed[0] = '\0';
                if (unchanged) c.dirty = false;
            } else {
                log_failure = std::strncmp(c.failed, value, c.size) != 0;
                std::memcpy(c.failed, value, c.size);
                if (unchanged) {
                    std::memcpy(mem, c.saved, c.size);
                    c.dirty = false;
                }
            }
            update_pending_locked();
        }
        if (ok) {
            SYS_LOGI("change %s [%s] -> [%s]", c.what, old, value);
        } else if (log_failure) {
            SYS_LOGE("%s [%s] not saved, kept [%s]", c.what, value, old);
        }
    }
}

// The housekeeping pass: saves a waiting change when a second has passed
// since the last save (at once for the first).
void save_local_ontick(uint32_t now_ms) {
    if (!locale_pending.load()) return;
    if (misc_timers.locale_saved &&
        !custom_misc_period_due(&misc_timers.locale_save_ms, now_ms, kLocaleSavePeriodMs)) {
        return;
    }
    misc_timers.locale_saved = true;
    misc_timers.locale_save_ms = now_ms;
    save_local_changes();
}

}  // namespace

custom_misc_func_info_t* get_custom_misc_func_info(void) { return &custom_misc_func_info; }

utc_time_raw_t* get_utc_time_raw(void) { return &utc_time_raw; }

std::atomic<int>* get_utc_time_set(void) { return &utc_time_set; }

uint32_t custom_misc_ms_counter(const struct timeval& tv) {
    const uint64_t s = static_cast<uint64_t>(tv.tv_sec) % kMsCounterWrapSeconds;
    return static_cast<uint32_t>(s * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000);
}

bool custom_misc_period_due(uint32_t* last, uint32_t now, uint32_t period) {
    if (now < *last || now - *last >= period) {
        *last = now;
        return true;
    }
    return false;
}

custom_misc_clock_fn custom_misc_set_clock(custom_misc_clock_fn fn) {
    return clock_source.exchange(fn != nullptr ? fn : monotonic_clock);
}

custom_misc_set_time_fn custom_misc_set_time_setter(custom_misc_set_time_fn fn) {
    return time_setter.exchange(fn != nullptr ? fn : system_set_time);
}

void custom_misc_func_reset_timers(void) { misc_timers = misc_timers_t{}; }

void custom_misc_func_ontick(void) {
    custom_misc_func_info_t* info = &custom_misc_func_info;
    read_clock(&info->now);
    const uint32_t now_ms = custom_misc_ms_counter(info->now);
    const uint32_t now_s = static_cast<uint32_t>(info->now.tv_sec);

    if (custom_misc_period_due(&misc_timers.button_ms, now_ms, kButtonPeriodMs)) {
        if (info->upgrade.load() == 0) sample_reset_button(now_s);
        if (link_is_up()) client_0_camera_sdk_get_record_sta_ontick();
    }
    if (custom_misc_period_due(&misc_timers.locale_s, now_s, kLocalePeriodS)) {
        get_utc_time_ontick();
        get_local_ontick();
    }
    if (custom_misc_period_due(&misc_timers.encode_s, now_s, kEncodeQueryPeriodS)) {
        if (link_is_up()) client_0_camera_sdk_get_encode_param_ontick();
    }
    save_local_ontick(now_ms);
}

void thread_custom_misc_func(void) {
    SYS_LOGD("thread_custom_misc_func");
    name_thread("custom_misc");
    custom_misc_func_reset_timers();
    while (custom_misc_func_info.run_misc.load() != 0) {
        custom_misc_func_ontick();
        std::this_thread::sleep_for(kLoopSleep);
    }
}

void thread_led_sta_func(void) {
    SYS_LOGD("thread_led_sta_func");
    name_thread("led_thread");
    uint32_t last_tick = 0;
    while (custom_misc_func_info.run_led.load() != 0) {
        struct timeval tv {};
        read_clock(&tv);
        if (custom_misc_period_due(&last_tick, custom_misc_ms_counter(tv), kLedTickMs)) led_sta_on_tick();
        // Sleeps until the next tick is due rather than looking every 2 ms.
        read_clock(&tv);
        const uint32_t since = custom_misc_ms_counter(tv) - last_tick;
        if (since < kLedTickMs) std::this_thread::sleep_for(std::chrono::milliseconds(kLedTickMs - since));
    }
}

void thread_uart_rec_func(void) {
    SYS_LOGD("thread_uart_rec_func");
    name_thread("uart_rec");
    while (custom_misc_func_info.run_uart.load() != 0) {
        small_prot_run_unpack_item(0);
        small_prot_pump_wait(0, -1);  // the next pump in 2 ms while bytes come, else at the next input
    }
}

int custom_misc_func_init(void) {
    custom_misc_func_info_t* info = &custom_misc_func_info;
    if (info->run_misc.load() == 1) {
        SYS_LOGE("custom_misc_func is running now");
        return -1;
    }
    info->run_misc = 1;
    info->run_led = 1;
    info->run_uart = 1;
    try {
        info->misc_thread = std::thread(thread_custom_misc_func);
        info->led_thread = std::thread(thread_led_sta_func);
        info->uart_thread = std::thread(thread_uart_rec_func);
    } catch (const std::system_error& e) {
        SYS_LOGE("pthread_create: %s", e.what());
    }
    init_encrypt();
    SYS_LOGD("custom_misc_func_init!");
    return 0;
}

void custom_misc_func_deinit(void) {
    custom_misc_func_info_t* info = &custom_misc_func_info;
    info->run_misc = 0;
    info->run_led = 0;
    // The serial pump reads the serial port: it stops here, before the port
    // is closed later in the shut-down.
    info->run_uart = 0;
    small_prot_pump_wake(0);
    for (std::thread* t : {&info->misc_thread, &info->led_thread, &info->uart_thread}) {
        if (t->joinable()) t->join();
    }
    // A locale change still waiting for its save is saved now; later ones
    // are saved as they come.
    save_local_changes();
    // The log encryption started here stops here too: left running, it would
    // meet the process's exit inside OpenSSL.
    deinit_encrypt();
    SYS_LOGD("custom_misc_func_deinit!");
}

int update_utc_time(void) {
    if (utc_time_set.load() != 0) return -1;
    const utc_time_raw_t t = utc_time_raw;
    auto refuse = [&t] {
        SYS_LOGE("utc time out of range [%04d/%02d/%02d %02d:%02d:%02d]", t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
        return -1;
    };
    if (!time_is_valid(t)) return refuse();
    struct tm tm {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    struct timeval tv {};
    tv.tv_sec = mktime(&tm);
    tv.tv_usec = 0;
    if (tv.tv_sec == static_cast<time_t>(-1)) return refuse();  // beyond what this system's time_t holds
    // The clock counts as set only when it was: after a failed set the
    // module goes on asking.
    if (time_setter.load()(&tv) != 0) {
        SYS_LOGE("settimeofday: %s", std::strerror(errno));
        return -1;
    }
    SYS_LOGD("set utc time success [%04d/%02d/%02d %02d:%02d:%02d]", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
    utc_time_set = 1;
    return 0;
}

void get_utc_time_ontick(void) {
    if (utc_time_set.load() != 0) return;
    if (!sdk_client_connected()) return;
    const uint8_t one = 1;
    sdk_server_common_send(0, 0x91, &one, 1, 1);
    SYS_LOGD("get utc time!");
}

void get_local_ontick(void) {
    if (!sdk_client_connected()) return;
    const uint8_t one = 1;
    sdk_server_common_send(0, 0xF0, &one, 1, 1);
}

void update_local(const local_info_t* value) {
    local_info_t* local = get_local();
    const char* g = value->GeoCode;
    if (!ascii_letter(g[0]) || !ascii_letter(g[1])) {
        SYS_LOGE("geo code refused: %02x %02x", static_cast<uint8_t>(g[0]), static_cast<uint8_t>(g[1]));
    } else {
        const char geo[sizeof(local->GeoCode)] = {ascii_upper(g[0]), ascii_upper(g[1]), '\0'};
        set_local_code(geo_code, geo);
    }

    const char* a = value->AlphaCode;
    if (!ascii_letter(a[0]) || !ascii_letter(a[1]) || (a[2] != '\0' && !ascii_letter(a[2]))) {
        SYS_LOGE("alpha code refused: %02x %02x %02x", static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]),
                 static_cast<uint8_t>(a[2]));
    } else {
        const char alpha[sizeof(local->AlphaCode)] = {ascii_lower(a[0]), ascii_lower(a[1]), ascii_lower(a[2]), '\0',
                                                      '\0'};
        set_local_code(alpha_code, alpha);
    }

    // Without the housekeeping thread no pass would save the change later.
    if (custom_misc_func_info.run_misc.load() == 0 && locale_pending.load()) save_local_changes();
}
