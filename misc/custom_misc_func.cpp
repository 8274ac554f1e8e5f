#include "misc/custom_misc_func.h"

#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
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

bool time_in_range(const utc_time_raw_t& t) {
    return t.year >= 2000 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 &&
           t.minute < 60 && t.second <= 60;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// One locale code, already checked and normalised (size bytes, terminated):
// when it differs from the stored one it is stored at once (under the locale
// lock, so a reader sees it old or new) and staged in the parameter store,
// where it holds from the next start.
void store_local_code(char* stored, const char* code, size_t size, const char* what, const char* key) {
    char old[8] = {};
    {
        std::lock_guard<std::mutex> lock(get_local_lock());
        if (std::strncmp(stored, code, size) == 0) return;
        std::memcpy(old, stored, size);
        std::memcpy(stored, code, size);
    }
    old[size - 1] = '\0';
    SYS_LOGI("change %s [%s] -> [%s]", what, old, code);
    inifile_set_value_safe("Local", key, code, 0, kParamFile);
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
    // The log encryption started here stops here too: left running, it would
    // meet the process's exit inside OpenSSL.
    deinit_encrypt();
    SYS_LOGD("custom_misc_func_deinit!");
}

int update_utc_time(void) {
    if (utc_time_set.load() != 0) return -1;
    const utc_time_raw_t t = utc_time_raw;
    if (!time_in_range(t)) {
        SYS_LOGE("utc time out of range [%04d/%02d/%02d %02d:%02d:%02d]", t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
        return -1;
    }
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
    if (time_setter.load()(&tv) != 0) {
        SYS_LOGE("settimeofday: %s", std::strerror(errno));
    } else {
        SYS_LOGD("set utc time success [%04d/%02d/%02d %02d:%02d:%02d]", t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
    }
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
        store_local_code(local->GeoCode, geo, sizeof(geo), "geo_codes", "GeoCode");
    }

    const char* a = value->AlphaCode;
    if (!ascii_letter(a[0]) || !ascii_letter(a[1]) || (a[2] != '\0' && !ascii_letter(a[2]))) {
        SYS_LOGE("alpha code refused: %02x %02x %02x", static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]),
                 static_cast<uint8_t>(a[2]));
        return;
    }
    const char alpha[sizeof(local->AlphaCode)] = {ascii_lower(a[0]), ascii_lower(a[1]), ascii_lower(a[2]), '\0',
                                                  '\0'};
    store_local_code(local->AlphaCode, alpha, sizeof(alpha), "alpha_codes", "AlphaCode");
}
