/*
 * Drives one LED from a ring of colour steps held in the description's pattern storage.
 * led_insert_queue appends at the write index, and led_on_tick shows the step at the read index,
 * counts its ticks and drops it once they are reached. On each tick a more urgent state may take
 * over, and when the ring is empty the state table is asked, in index order, to queue more steps.
 * The ring is set up on the first insert or the first tick, whichever comes first.
 */
#include "misc/led/led_arch.h"

#include "log/log.h"

namespace {

// Only the LED thread touches the ring: relaxed access is enough.
uint32_t ring_read(const led_t* led) { return led->ring.read.load(std::memory_order_relaxed); }
uint32_t ring_write(const led_t* led) { return led->ring.write.load(std::memory_order_relaxed); }

bool ring_empty(const led_t* led) { return ring_write(led) == ring_read(led); }

void ring_drop_head(led_t* led, uint32_t n) {
    // Stops early when the ring empties, so asking to drop more steps than are queued just leaves
    // read equal to write.
    for (uint32_t i = 0; i < n && !ring_empty(led); ++i) {
        led->ring.read.store((ring_read(led) + 1) % led->ring.size, std::memory_order_relaxed);
    }
}

void ring_reset(led_t* led) {
    led->ring.write.store(0, std::memory_order_relaxed);
    led->ring.read.store(0, std::memory_order_relaxed);
    led->ring.size = led->desc->capacity;
    led->ring.buf = nullptr;
}

}  // namespace

uint32_t led_queue_count(const led_t* led) {
    const uint32_t size = led->ring.size;
    if (size == 0) return 0;
    // Example: size 16, write 2, read 14 gives (2 + 16 - 14) % 16 = 4 steps.
    return (ring_write(led) + size - ring_read(led)) % size;
}

void led_insert_queue(led_t* led, uint8_t color, uint8_t ticks) {
    // A zero size means the ring was never set up; its size then comes from the capacity.
    if (led->ring.size == 0) ring_reset(led);
    const uint32_t w = ring_write(led);
    const uint32_t next = (w + 1) % led->ring.size;
    // One slot stays free so a full ring differs from an empty one: with capacity 16, at most 15
    // steps are held.
    if (next == ring_read(led)) {
        SYS_LOGE("%s full", led->desc->name);
        return;
    }
    led->desc->patterns[w] = led_pattern_t{color, ticks};
    led->ring.write.store(next, std::memory_order_relaxed);
}

void led_on_tick(led_t* led) {
    const led_desc_t* d = led->desc;
    const uint16_t n = d->state_count;
    if (n == 0) return;

    if (led->started == 0) {
        led->started = 1;
        // Any step queued before the first tick is discarded here.
        ring_reset(led);
        led->state = static_cast<uint16_t>(n - 1);
        led->tick_count = 0;
        if (d->states[0].func != nullptr) {
            led->state = 0;
            // State 0 is taken whatever its function returns.
            d->states[0].func();
        }
    }

    // A more urgent state may take the LED: the steps queued before it ran
    // are dropped, the steps it queued stay.
    for (uint16_t i = 1; n >= 2 && i < n && d->states[i].priority < d->states[led->state].priority; ++i) {
        if (d->states[i].func == nullptr) continue;
        // Counted before the function runs, so with 3 steps queued and 2 added by the function, 3
        // are dropped and the 2 new ones stay.
        uint32_t before = led_queue_count(led);
        if (d->states[i].func() == 1) {
            ring_drop_head(led, before);
            led->tick_count = 0;
            led->state = i;
            break;
        }
    }

    if (ring_empty(led)) {
        // The last state is the default when no function returns 1; index 0 is never asked here.
        led->state = static_cast<uint16_t>(n - 1);
        for (uint16_t i = 1; i < n; ++i) {
            if (d->states[i].func != nullptr && d->states[i].func() == 1) {
                led->state = i;
                break;
            }
        }
        return;
    }

    const led_pattern_t& head = d->patterns[ring_read(led)];
    d->output(head.color);
    led->tick_count += 1;
    // A ticks value of 0 or 1 shows the step for one tick.
    if (led->tick_count >= head.ticks) {
        ring_drop_head(led, 1);
        led->tick_count = 0;
    }
}
