// The LED engine with a test LED: its own states and an output that records
// the colours shown.
#include "misc/led/led_arch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "misc/misc_test_util.h"

namespace {

std::vector<int> shown;            // colour per tick, -1 when nothing was shown
std::vector<std::string> calls;    // state functions in call order
int urgent_answer = 0;             // what the urgent state returns
led_t* current = nullptr;

void record_output(uint8_t color) { shown.back() = color; }

int st_first(void) {
    calls.push_back("first");
    led_insert_queue(current, 1, 2);
    led_insert_queue(current, 2, 2);
    return 1;
}
int st_urgent(void) {
    calls.push_back("urgent");
    if (urgent_answer == 1) {
        led_insert_queue(current, 7, 1);
        urgent_answer = 0;
        return 1;
    }
    return 0;
}
int st_fill(void) {
    calls.push_back("fill");
    led_insert_queue(current, 3, 1);
    return 1;
}

led_pattern_t patterns[16];
// State 0 has the least urgent priority, so the urgent state is asked on
// every tick (the status LED's table never pre-empts).
const led_state_t states[] = {{0, 5, st_first}, {1, 1, st_urgent}, {2, 8, st_fill}};
const led_desc_t desc = {"test led", patterns, 16, states, 3, record_output};

class LedArch : public ::testing::Test {
protected:
    void SetUp() override {
        led.desc = &desc;
        led.ring.write = 0;
        led.ring.read = 0;
        led.ring.size = 0;
        led.tick_count = 0;
        led.state = 0;
        led.started = 0;
        current = &led;
        shown.clear();
        calls.clear();
        urgent_answer = 0;
    }
    void tick() {
        shown.push_back(-1);
        led_on_tick(&led);
    }
    led_t led{};
};

TEST_F(LedArch, FirstTickRunsStateZeroAndShowsItsFirstStep) {
    tick();
    EXPECT_EQ(shown, (std::vector<int>{1}));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "urgent"}));
    EXPECT_EQ(led.state, 0);
    for (int i = 0; i < 3; ++i) tick();
    // Ring empty on the fifth tick: nothing shown, the refill states run.
    tick();
    tick();
    EXPECT_EQ(shown, (std::vector<int>{1, 1, 2, 2, -1, 3}));
}

TEST_F(LedArch, UrgentStateDropsTheStepsQueuedBeforeItAndKeepsItsOwn) {
    tick();  // colour 1, tick 1 of 2
    urgent_answer = 1;
    tick();  // the urgent state takes over: its step is shown at once
    EXPECT_EQ(led.state, 1);
    tick();  // its one step is done: ring empty, refill
    tick();
    EXPECT_EQ(shown, (std::vector<int>{1, 7, -1, 3}));
    EXPECT_EQ(led.state, 2);
}

TEST_F(LedArch, FullRingLogsAndDropsTheStep) {
    for (int i = 0; i < 15; ++i) led_insert_queue(&led, 1, 1);
    EXPECT_EQ(led_queue_count(&led), 15u);
    misc_test::LogCapture log;
    log.start();
    led_insert_queue(&led, 2, 1);
    EXPECT_NE(log.stop().find("test led full"), std::string::npos);
    EXPECT_EQ(led_queue_count(&led), 15u);
}

}  // namespace
