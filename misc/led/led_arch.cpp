#include "misc/led/led_arch.h"

#include "log/log.h"

namespace {

bool ring_empty(const led_t* led) { return led->ring.write == led->ring.read; }

void ring_drop_head(led_t* led, uint32_t n) {
    for (uint32_t i = 0; i < n && !ring_empty(led); ++i) {
        led->ring.read = (led->ring.read + 1) % led->ring.size;
    }
}

}  // namespace

uint32_t led_queue_count(const led_t* led) {
    const led_pattern_ring_t& r = led->ring;
    if (r.size == 0) return 0;
    return (r.write + r.size - r.read) % r.size;
}

void led_insert_queue(led_t* led, uint8_t color, uint8_t ticks) {
    led_pattern_ring_t& r = led->ring;
    if (r.size == 0) r.size = led->desc->capacity;
    uint32_t next = (r.write + 1) % r.size;
    if (next == r.read) {
        SYS_LOGE("%s full", led->desc->name);
        return;
    }
    led->desc->patterns[r.write] = led_pattern_t{color, ticks};
    r.write = next;
}

void led_on_tick(led_t* led) {
    const led_desc_t* d = led->desc;
    const uint16_t n = d->state_count;
    if (n == 0) return;

    if (led->started == 0) {
        led->started = 1;
        led->ring = led_pattern_ring_t{0, 0, d->capacity};
        led->state = static_cast<uint16_t>(n - 1);
        led->tick_count = 0;
        if (d->states[0].func != nullptr) {
            led->state = 0;
            d->states[0].func();
        }
    }

    // A more urgent state may take the LED: the steps queued before it ran
    // are dropped, the steps it queued stay.
    for (uint16_t i = 1; n >= 2 && i < n && d->states[i].priority < d->states[led->state].priority; ++i) {
        if (d->states[i].func == nullptr) continue;
        uint32_t before = led_queue_count(led);
        if (d->states[i].func() == 1) {
            ring_drop_head(led, before);
            led->tick_count = 0;
            led->state = i;
            break;
        }
    }

    if (ring_empty(led)) {
        led->state = static_cast<uint16_t>(n - 1);
        for (uint16_t i = 1; i < n; ++i) {
            if (d->states[i].func != nullptr && d->states[i].func() == 1) {
                led->state = i;
                break;
            }
        }
        return;
    }

    const led_pattern_t& head = d->patterns[led->ring.read];
    d->output(head.color);
    led->tick_count += 1;
    if (led->tick_count >= head.ticks) {
        ring_drop_head(led, 1);
        led->tick_count = 0;
    }
}
