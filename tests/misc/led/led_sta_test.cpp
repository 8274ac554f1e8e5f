// The status LED through the sandbox's fake GPIO tree: the colours it
// shows tick by tick, read back from the value files it writes.
#include "misc/led/led_sta.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "misc/custom_misc_func.h"
#include "misc/misc_test_util.h"
#include "net/tcp_client.h"

namespace {

using misc_test::gpio_file;
using misc_test::read_file;
using misc_test::write_file;

const std::string kLevel[2] = {std::string("0\0\0\0", 4), std::string("1\0\0\0", 4)};
const std::string kUntouched = "x";

// Colour of the two lines as the table maps it, -1 when the files were not
// written on this tick, -2 when they hold something else.
int shown_colour() {
    std::string a = read_file(gpio_file(43, "value"));
    std::string b = read_file(gpio_file(42, "value"));
    if (a == kUntouched && b == kUntouched) return -1;
    for (int c = 0; c < 4; ++c) {
        static const int levels[4][2] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
        if (a == kLevel[levels[c][0]] && b == kLevel[levels[c][1]]) return c;
    }
    return -2;
}

int tick() {
    write_file(gpio_file(43, "value"), kUntouched);
    write_file(gpio_file(42, "value"), kUntouched);
    led_sta_on_tick();
    return shown_colour();
}

// (colour, number of ticks) runs of a trace.
std::vector<std::pair<int, int>> runs(const std::vector<int>& trace) {
    std::vector<std::pair<int, int>> out;
    for (int c : trace) {
        if (!out.empty() && out.back().first == c) ++out.back().second;
        else out.push_back({c, 1});
    }
    return out;
}

std::vector<int> ticks(int n) {
    std::vector<int> t;
    for (int i = 0; i < n; ++i) t.push_back(tick());
    return t;
}

TEST(LedSta, InitSetsTheLinesUp) {
    ASSERT_EQ(led_init(), 0);
    EXPECT_EQ(read_file(gpio_file(43, "direction")), "out");
    EXPECT_EQ(read_file(gpio_file(42, "direction")), "out");
    EXPECT_EQ(read_file(gpio_file(41, "direction")), "in");
    EXPECT_EQ(read_file(gpio_file(43, "value")), kLevel[0]);
    EXPECT_EQ(read_file(gpio_file(42, "value")), kLevel[0]);
    EXPECT_EQ(read_file("/sys/class/gpio/export"), std::string("41\0\0", 4));
}

TEST(LedSta, ColourTableAndLineOrder) {
    for (int c = 0; c < 4; ++c) {
        write_file(gpio_file(43, "value"), kUntouched);
        write_file(gpio_file(42, "value"), kUntouched);
        sta_led_color_exec(static_cast<uint8_t>(c));
        EXPECT_EQ(shown_colour(), c);
    }
    // Line 43 is written before line 42.
    int in = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    int wa = inotify_add_watch(in, gpio_file(43, "value").c_str(), IN_CLOSE_WRITE);
    int wb = inotify_add_watch(in, gpio_file(42, "value").c_str(), IN_CLOSE_WRITE);
    sta_led_color_exec(1);
    std::vector<int> order;
    alignas(inotify_event) char buf[1024];
    while (order.size() < 2) {
        pollfd p{in, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t n = read(in, buf, sizeof(buf));
        for (char* q = buf; q < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(q);
            order.push_back(e->wd);
            q += sizeof(inotify_event) + e->len;
        }
    }
    close(in);
    EXPECT_EQ(order, (std::vector<int>{wa, wb}));
}

TEST(LedSta, UnknownColourLogsAndLeavesTheLines) {
    sta_led_color_exec(2);
    misc_test::LogCapture log;
    log.start();
    sta_led_color_exec(5);
    EXPECT_NE(log.stop().find("color:5"), std::string::npos);
    EXPECT_EQ(shown_colour(), 2);
}

// The whole life of the LED, tick by tick: start-up pattern, link state,
// factory reset, upgrade. The start-up pattern plays once per process.
TEST(LedSta, TickByTickTrace) {
    auto* misc = get_custom_misc_func_info();
    auto* link = get_tcp_client_info();
    link->link_up = 0;

    // Start-up: colours 1, 2, 3 for 50 ticks each, 0 for 20; the link
    // comes up half-way and shows only after the pattern.
    std::vector<int> t = ticks(60);
    link->link_up = 1;
    std::vector<int> rest = ticks(110);
    t.insert(t.end(), rest.begin(), rest.end());
    EXPECT_EQ(runs(t), (std::vector<std::pair<int, int>>{{1, 50}, {2, 50}, {3, 50}, {0, 20}}));

    // Each cycle: one tick with nothing shown, then 30 ticks of the link
    // colour and 30 of colour 0. A change during a cycle shows in the next.
    t = ticks(10);
    link->link_up = 0;
    rest = ticks(51 + 61);
    t.insert(t.end(), rest.begin(), rest.end());
    EXPECT_EQ(runs(t), (std::vector<std::pair<int, int>>{
                           {-1, 1}, {2, 30}, {0, 30}, {-1, 1}, {3, 30}, {0, 30}}));

    // Factory reset: 2, 0, 3, 0 for 20 ticks each, from the next cycle.
    t = ticks(30);
    misc->factory_reset = 1;
    rest = ticks(31 + 81);
    t.insert(t.end(), rest.begin(), rest.end());
    EXPECT_EQ(runs(t), (std::vector<std::pair<int, int>>{
                           {-1, 1}, {3, 30}, {0, 30}, {-1, 1}, {2, 20}, {0, 20}, {3, 20}, {0, 20}}));

    // Upgrade: from the next refill on, colour 3 on every tick.
    t = ticks(10);
    misc->upgrade = 1;
    rest = ticks(71 + 200);
    t.insert(t.end(), rest.begin(), rest.end());
    EXPECT_EQ(runs(t), (std::vector<std::pair<int, int>>{
                           {-1, 1}, {2, 20}, {0, 20}, {3, 20}, {0, 20}, {3, 200}}));
    misc->upgrade = 0;
    misc->factory_reset = 0;
}

TEST(LedSta, SixteenthStepIsDropped) {
    led_t* led = get_sys_sta_led();
    misc_test::LogCapture log;
    log.start();
    for (int i = 0; i < 16; ++i) led_insert_queue(led, 1, 1);
    EXPECT_NE(log.stop().find("sys sta led full"), std::string::npos);
    EXPECT_EQ(led_queue_count(led), 15u);
}

// A line that cannot be opened: the engine goes on ticking.
TEST(LedSta, MissingLineKeepsTicking) {
    ASSERT_EQ(std::rename("/sys/class/gpio/gpio42", "/sys/class/gpio/gpio42.away"), 0);
    misc_test::LogCapture log;
    log.start();
    for (int i = 0; i < 5; ++i) led_sta_on_tick();
    std::string out = log.stop();
    ASSERT_EQ(std::rename("/sys/class/gpio/gpio42.away", "/sys/class/gpio/gpio42"), 0);
    EXPECT_NE(out.find("fail to open gpio grp[5] bitNum[2]"), std::string::npos);
}

}  // namespace
