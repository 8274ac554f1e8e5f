// Housekeeping: the "custom_misc" thread (reset button, periodic queries to
// the camera, time and locale requests to the TCP 37256 client), the LED
// thread and the serial pump, with the module's clock and locale records.
//
// Every period of these threads and the reset button's press are timed on
// the monotonic clock, so setting the wall clock (from the client's time
// answer) neither shortens nor stretches any of them.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <thread>

struct local_info_t;

struct custom_misc_func_info_t {
    std::atomic<int> run_misc{0};  // 1 = run; "custom_misc"
    std::atomic<int> run_led{0};   // "led_thread"
    std::atomic<int> run_uart{0};  // "uart_rec"
    std::thread misc_thread;
    std::thread led_thread;
    std::thread uart_thread;
    // Set to 1 when the reset button has been held long enough (read by the
    // status LED).
    std::atomic<int> factory_reset{0};
    // Set to 1 by the SD-card code when an upgrade file was found; stops the
    // reset-button sampling (read by the status LED). Never cleared.
    std::atomic<int> upgrade{0};
    // The monotonic clock as read on the last pass of "custom_misc"; only
    // that thread reads it.
    struct timeval now {};
};

custom_misc_func_info_t* get_custom_misc_func_info(void);

#pragma pack(push, 1)
// The client's answer to the time request (cmd 0x91).
struct utc_time_raw_t {
    uint16_t year;
    uint8_t month;  // 1 to 12
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(utc_time_raw_t) == 7);

utc_time_raw_t* get_utc_time_raw(void);
// 0 at start; 1 once the system clock has been set from utc_time_raw.
std::atomic<int>* get_utc_time_set(void);

// Start-up step 11: the three threads, then the log encryption. 0, or -1
// when already running.
int custom_misc_func_init(void);
// Shut-down step 2: stops "custom_misc", "led_thread" and "uart_rec" (the
// serial pump is stopped before the serial port is closed), stages a locale
// change still waiting, then stops the log encryption thread (its pass in
// progress finished first).
void custom_misc_func_deinit(void);

// Sets the system clock from utc_time_raw (taken as local time) once. A
// time that is no real date and time of day between 2000 and 2099 is logged
// and refused; a set that fails is logged; either way the clock stays unset
// and the module keeps asking. Once the clock is set, later answers are
// ignored. 0 when this call set the clock, -1 otherwise.
int update_utc_time(void);

// Takes a locale reported by the client, laid out as local_info: the region
// code is upper-cased, the language code lower-cased; each code that
// changed is in force in memory at once and staged in the parameter store
// by the housekeeping pass, at most once a second (the latest value wins);
// while the housekeeping thread does not run it is staged at once, and its
// stop stages what is still waiting. A code that could not be staged is
// logged once and memory goes back to what the store holds. Codes that are
// not ASCII letters (2 for the region, 2 or 3 for the language) are logged
// and ignored.
void update_local(const local_info_t* value);

// The once-a-second requests to the TCP 37256 client.
void get_utc_time_ontick(void);
void get_local_ontick(void);

// Thread bodies.
void thread_custom_misc_func(void);
void thread_led_sta_func(void);
void thread_uart_rec_func(void);

// ---- Timing of the housekeeping threads ----------------------------------

// Millisecond counter: (seconds modulo 2,100,000) x 1000 + milliseconds.
uint32_t custom_misc_ms_counter(const struct timeval& tv);

// True when at least `period` has passed since *last, or when the counter
// went below *last (it wrapped, or the clock went back); *last then takes
// the current value.
bool custom_misc_period_due(uint32_t* last, uint32_t now, uint32_t period);

// The clock every period is read from: the monotonic clock unless a test
// installs its own. Returns the previous source.
typedef void (*custom_misc_clock_fn)(struct timeval* tv);
custom_misc_clock_fn custom_misc_set_clock(custom_misc_clock_fn fn);

// What sets the system clock: settimeofday unless a test installs its own.
// Returns the previous setter.
typedef int (*custom_misc_set_time_fn)(const struct timeval* tv);
custom_misc_set_time_fn custom_misc_set_time_setter(custom_misc_set_time_fn fn);

// One pass of "custom_misc" without its 2 ms sleep; the thread calls it in a
// loop. custom_misc_func_reset_timers forgets the last runs and the press.
void custom_misc_func_ontick(void);
void custom_misc_func_reset_timers(void);
