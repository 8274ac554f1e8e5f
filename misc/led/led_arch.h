// A small LED engine: a ring of queued colour steps played one step per
// tick, and a table of prioritised states that queue new steps when the
// ring runs dry.
#pragma once

#include <cstdint>

#include "data_struct/block_queue.h"

// One step of a pattern: a colour shown for a number of ticks.
struct led_pattern_t {
    uint8_t color;
    uint8_t ticks;
};

// One entry of an LED's state table. A lower priority number is more
// urgent. The function returns 1 when the state took the LED.
struct led_state_t {
    uint16_t id;
    uint8_t priority;
    int (*func)(void);
};

// The constant description of an LED.
struct led_desc_t {
    const char* name;
    led_pattern_t* patterns;  // pattern storage
    uint16_t capacity;        // slots of the storage; one is kept free
    const led_state_t* states;
    uint16_t state_count;
    void (*output)(uint8_t color);
};

struct led_t {
    const led_desc_t* desc;
    // Write and read indices over the description's pattern storage (size:
    // its capacity); the ring has no byte storage of its own.
    block_queue_t ring;
    uint32_t tick_count;  // ticks the head step has been shown
    uint16_t state;       // index into the state table
    uint8_t started;      // 0 until the first tick
};

// Appends one step; a full ring logs "<name> full" and drops the step.
void led_insert_queue(led_t* led, uint8_t color, uint8_t ticks);
// Steps waiting in the ring.
uint32_t led_queue_count(const led_t* led);
// One tick: first-tick set-up, pre-emption by more urgent states, refill
// when the ring is empty, otherwise show the head step.
void led_on_tick(led_t* led);
