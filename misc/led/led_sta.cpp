/*
 * Sets up the status LED for the shared engine: a sixteen-slot pattern store, a three-entry state
 * table and the writer that turns a colour number into levels on two GPIO lines. led_sta_on_tick
 * hands the LED to led_on_tick, which calls led_sta_startup on the first tick and, whenever the
 * ring runs dry, refills it through led_sta_normal. led_init must run before ticks so both lines
 * are outputs.
 */
#include "misc/led/led_sta.h"

#include "log/log.h"
#include "misc/custom_misc_func.h"
#include "misc/gpio/hal_gpio.h"
#include "net/link_state.h"

namespace {

int led_sta_startup(void);
int led_sta_normal(void);
int led_sta_idle(void);

led_pattern_t sys_sta_led_patterns[LED_STA_PATTERN_NUM];

// Pre-emption needs a strictly lower number, so nothing pre-empts start-up and the two states at 8
// never pre-empt each other.
const led_state_t sys_sta_led_states[] = {
    {0, 0, led_sta_startup},
    {1, 8, led_sta_normal},
    {2, 8, led_sta_idle},
};

const led_desc_t sys_sta_led_desc = {
    "sys sta led",
    sys_sta_led_patterns,
    LED_STA_PATTERN_NUM,
    sys_sta_led_states,
    static_cast<uint16_t>(sizeof(sys_sta_led_states) / sizeof(sys_sta_led_states[0])),
    sta_led_color_exec,
};

// Ring left zeroed and started at 0: the engine sets up the ring on the first tick.
led_t sys_sta_led = {&sys_sta_led_desc, {}, 0, 0, 0};

// The start-up pattern, once.
int led_sta_startup(void) {
    static bool done = false;
    if (done) return 0;
    done = true;
    // Four steps: 50, 50, 50 and 20 ticks.
    led_insert_queue(&sys_sta_led, 1, 50);
    led_insert_queue(&sys_sta_led, 2, 50);
    led_insert_queue(&sys_sta_led, 3, 50);
    led_insert_queue(&sys_sta_led, 0, 20);
    return 1;
}

// Upgrade: colour 3 on every tick. Factory reset: 2, 0, 3, 0. Otherwise
// the camera link: 2 up, 3 down, then 0.
int led_sta_normal(void) {
    custom_misc_func_info_t* misc = get_custom_misc_func_info();
    if (misc->upgrade.load() != 0) {
        // Nothing is queued, so the ring stays empty and the next tick calls this again, holding
        // colour 3 for as long as the upgrade lasts.
        sta_led_color_exec(3);
        return 1;
    }
    if (misc->factory_reset.load() != 0) {
        led_insert_queue(&sys_sta_led, 2, 20);
        led_insert_queue(&sys_sta_led, 0, 20);
        led_insert_queue(&sys_sta_led, 3, 20);
        led_insert_queue(&sys_sta_led, 0, 20);
        return 1;
    }
    // Blinks: 30 ticks in the link colour, then 30 ticks of colour 0.
    uint8_t color = camera_link_up() ? 2 : 3;
    led_insert_queue(&sys_sta_led, color, 30);
    led_insert_queue(&sys_sta_led, 0, 30);
    return 1;
}

// Not reached on refill, as led_sta_normal returns 1 on every path.
int led_sta_idle(void) { return 1; }

}  // namespace

led_t* get_sys_sta_led(void) { return &sys_sta_led; }

int led_init(void) {
    HAL_GPIO_Export(LED_STA_GPIO_A);
    HAL_GPIO_SetDir(LED_STA_GPIO_A, "out");
    HAL_GPIO_SetBitVal(LED_STA_GPIO_A, 0);
    HAL_GPIO_Export(LED_STA_GPIO_B);
    HAL_GPIO_SetDir(LED_STA_GPIO_B, "out");
    HAL_GPIO_SetBitVal(LED_STA_GPIO_B, 0);
    HAL_GPIO_Export(RESET_KEY_GPIO);
    return HAL_GPIO_SetDir(RESET_KEY_GPIO, "in");
}

void led_sta_on_tick(void) { led_on_tick(&sys_sta_led); }

void sta_led_color_exec(uint8_t color) {
    // Each row is {line A level, line B level}, indexed by colour after the range check below.
    static const int kLevels[4][2] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
    if (color > 3) {
        SYS_LOGE("color:%d", color);
        return;
    }
    HAL_GPIO_SetBitVal(LED_STA_GPIO_A, kLevels[color][0]);
    HAL_GPIO_SetBitVal(LED_STA_GPIO_B, kLevels[color][1]);
}

void led_sta_clean(void) {}
