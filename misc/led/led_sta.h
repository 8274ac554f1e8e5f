// The status LED (GPIO 43 and 42) and the reset button line (GPIO 41).
#pragma once

#include <cstdint>

#include "misc/led/led_arch.h"

inline constexpr int LED_STA_GPIO_A = 43;  // first LED line, written first
inline constexpr int LED_STA_GPIO_B = 42;  // second LED line
inline constexpr int RESET_KEY_GPIO = 41;  // reset button, 0 while pressed

inline constexpr uint16_t LED_STA_PATTERN_NUM = 16;

// Start-up step 6: 43 and 42 as outputs at 0, 41 as input. Returns the
// result of the last call.
int led_init(void);
// One tick of the status LED (every 20 ms from "led_thread").
void led_sta_on_tick(void);
// Shows a colour: 0 both lines 1, 1 = 43 at 0 and 42 at 1, 2 = 43 at 1 and
// 42 at 0, 3 both 0. Other colours log "color:%d" and change nothing.
void sta_led_color_exec(uint8_t color);
// Does nothing.
void led_sta_clean(void);

led_t* get_sys_sta_led(void);
