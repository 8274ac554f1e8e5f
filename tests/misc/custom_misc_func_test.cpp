// Housekeeping on a fake clock: the timed steps, the camera queries, the
// time and locale requests, the reset button through the fake GPIO tree,
// the clock and locale records; and the three threads started for real.
#include "misc/custom_misc_func.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "data_struct/queue_table.h"
#include "encrypt/encryptfile.h"
#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"
#include "misc/config_ini/config_ini.h"
#include "misc/local/local.h"
#include "misc/misc_test_util.h"
#include "net/tcp_client.h"
#include "net/tcp_server.h"

namespace {

using misc_test::gpio_file;
using misc_test::read_file;
using misc_test::write_file;
namespace fs = std::filesystem;

// ---- fake clock -----------------------------------------------------------

// The fake monotonic clock, in milliseconds (atomic: the real thread reads
// it in the saving tests).
std::atomic<int64_t> fake_ms{0};

void fake_clock(struct timeval* tv) {
    const int64_t ms = fake_ms.load();
    tv->tv_sec = static_cast<time_t>(ms / 1000);
    tv->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

std::vector<time_t> clock_sets;
int fake_set_time(const struct timeval* tv) {
    clock_sets.push_back(tv->tv_sec);
    return 0;
}

// Runs "custom_misc" passes every 2 ms of fake time for the given span.
void run_for(int64_t ms) {
    for (int64_t end = fake_ms + ms; fake_ms < end; fake_ms += 2) custom_misc_func_ontick();
}

// Commands of the frames queued in a transmit ring, oldest first.
std::vector<uint8_t> sent_cmds(uint32_t ring) {
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    uint32_t n;
    while ((n = read_tx_queue(ring, buf, sizeof buf)) > 0) all.insert(all.end(), buf, buf + n);
    std::vector<uint8_t> cmds;
    for (size_t i = 0; i + 20 <= all.size();) {
        const uint32_t len = all[i + 5] | all[i + 6] << 8 | all[i + 7] << 16 | all[i + 8] << 24;
        cmds.push_back(all[i + 11]);
        i += 20 + len;
    }
    return cmds;
}

int count(const std::vector<uint8_t>& v, uint8_t c) { return static_cast<int>(std::count(v.begin(), v.end(), c)); }

class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        queue_table_init();
        custom_misc_set_clock(fake_clock);
        custom_misc_set_time_setter(fake_set_time);
        custom_misc_func_reset_timers();
        clock_sets.clear();
        fake_ms = 10000 * 1000LL;
        *get_utc_time_set() = 0;
        get_tcp_client_info()->link_up = 0;
        get_tcp_server_info()->client_connected = 0;
        get_custom_misc_func_info()->upgrade = 0;
        get_custom_misc_func_info()->factory_reset = 0;
        write_file(gpio_file(41, "value"), "1\n");
    }
    void TearDown() override {
        custom_misc_set_clock(nullptr);
        custom_misc_set_time_setter(nullptr);
    }
};

// ---- timing ---------------------------------------------------------------

TEST(HousekeepingTimer, CounterAndPeriods) {
    EXPECT_EQ(custom_misc_ms_counter({1, 999999}), 1999u);
    EXPECT_EQ(custom_misc_ms_counter({2099999, 999000}), 2099999999u);
    EXPECT_EQ(custom_misc_ms_counter({2100000, 5000}), 5u);  // wraps

    struct Case {
        const char* what;
        uint32_t last, now, period;
        bool due;
        uint32_t last_after;
    };
    const Case cases[] = {
        {"not yet", 1000, 1499, 500, false, 1000},
        {"exactly the period", 1000, 1500, 500, true, 1500},
        {"late", 1000, 1730, 500, true, 1730},
        {"wrapped", 2099999900, 100, 500, true, 100},
        {"set back an hour", 5000000, 5000000 - 3600000, 500, true, 1400000},
        {"forward jump", 5000000, 5000000 + 3 * 3600000, 500, true, 15800000},
        {"seconds: new second", 41, 42, 1, true, 42},
        {"seconds: 2 s is not more than 2", 40, 42, 3, false, 40},
    };
    for (const Case& c : cases) {
        uint32_t last = c.last;
        EXPECT_EQ(custom_misc_period_due(&last, c.now, c.period), c.due) << c.what;
        EXPECT_EQ(last, c.last_after) << c.what;
    }
}

// While the camera link is up: 0x80 every 500 ms, 0x83 every 3 s; nothing
// for the client without one.
TEST_F(Housekeeping, CameraQueriesWhileTheLinkIsUp) {
    run_for(2000);
    EXPECT_TRUE(sent_cmds(1).empty());

    get_tcp_client_info()->link_up = 1;
    run_for(6000);
    auto cam = sent_cmds(1);
    EXPECT_EQ(count(cam, 0x80), 12);
    EXPECT_EQ(count(cam, 0x83), 2);
    EXPECT_TRUE(sent_cmds(0).empty());
}

// The steps go on when the clock goes back an hour, jumps forward, or the
// millisecond counter wraps: no step is lost, none runs twice.
TEST_F(Housekeeping, ClockJumpsAndWrapKeepThePeriods) {
    get_tcp_client_info()->link_up = 1;
    run_for(2000);
    fake_ms -= 3600 * 1000LL;
    run_for(2000);
    auto cam = sent_cmds(1);
    EXPECT_EQ(count(cam, 0x80), 8);
    EXPECT_EQ(count(cam, 0x83), 2);

    fake_ms += 3 * 3600 * 1000LL;
    run_for(2000);
    EXPECT_EQ(count(sent_cmds(1), 0x80), 4);

    // Two seconds before the counter wraps, four seconds of passes.
    custom_misc_func_reset_timers();
    fake_ms = 2099998 * 1000LL;
    run_for(4000);
    EXPECT_EQ(count(sent_cmds(1), 0x80), 8);
}

// The time request goes out once a second while a client is connected,
// until the clock is set; the locale request goes on.
TEST_F(Housekeeping, TimeAndLocaleRequestsNeedAClient) {
    run_for(3000);
    EXPECT_TRUE(sent_cmds(0).empty());

    get_tcp_server_info()->client_connected = 1;
    run_for(3000);
    auto cli = sent_cmds(0);
    EXPECT_EQ(count(cli, 0x91), 3);
    EXPECT_EQ(count(cli, 0xF0), 3);
    EXPECT_EQ(cli.front(), 0x91);  // time first, then locale

    *get_utc_time_raw() = utc_time_raw_t{2025, 1, 7, 10, 0, 0};
    ASSERT_EQ(update_utc_time(), 0);
    run_for(3000);
    cli = sent_cmds(0);
    EXPECT_EQ(count(cli, 0x91), 0);
    EXPECT_EQ(count(cli, 0xF0), 3);
    EXPECT_TRUE(sent_cmds(1).empty());
}

// ---- reset button ---------------------------------------------------------

// Samples of a press that starts at press_ms into a second and is released
// after hold_ms; returns the press time at which the reset fired, or -1.
int64_t press_button(int64_t press_ms, int64_t hold_ms) {
    fake_ms = 20000 * 1000LL + press_ms;
    const int64_t start = fake_ms;
    write_file(gpio_file(41, "value"), "0\n");
    int64_t fired = -1;
    while (fake_ms - start < hold_ms && fired < 0) {
        custom_misc_func_ontick();
        if (get_custom_misc_func_info()->factory_reset.load() == 1) fired = fake_ms - start;
        fake_ms += 2;
    }
    write_file(gpio_file(41, "value"), "1\n");
    run_for(600);  // a released sample clears the press
    return fired;
}

TEST_F(Housekeeping, ShortPressChangesNothing) {
    for (int64_t phase : {0, 300, 499, 500, 998}) {
        EXPECT_EQ(press_button(phase, 1900), -1) << phase;
    }
    // Two short presses in a row do not add up.
    EXPECT_EQ(press_button(0, 1900), -1);
    EXPECT_EQ(press_button(0, 1900), -1);
    EXPECT_FALSE(fs::exists("/app/param.ini.temp"));
}

TEST_F(Housekeeping, UpgradeStopsTheButtonButNotTheQueries) {
    get_custom_misc_func_info()->upgrade = 1;
    get_tcp_client_info()->link_up = 1;
    EXPECT_EQ(press_button(0, 5000), -1);
    EXPECT_EQ(count(sent_cmds(1), 0x80), 12);
}

// Held: the defaults are staged, the SD card's address file is removed and
// the module reboots (the sandbox only records the reboot here).
TEST_F(Housekeeping, LongPressResetsToDefaults) {
    ASSERT_EQ(iniparam_init(), 0);
    write_file("/run/devroot/reboot-record-only", "");
    fs::create_directories("/mnt");
    write_file("/mnt/setip.txt", "ip=192.168.144.61\n");
    const std::string reboots_before = read_file("/run/devroot/reboot.log");

    const int64_t fired = press_button(600, 4000);
    EXPECT_GE(fired, 2000);
    EXPECT_LE(fired, 4000);
    EXPECT_EQ(get_custom_misc_func_info()->factory_reset.load(), 1);
    EXPECT_FALSE(fs::exists("/mnt/setip.txt"));
    std::string geo;
    EXPECT_EQ(inifile_getstr_value(geo, "Local:GeoCode", nullptr, "/app/param.ini.temp"), 0);
    EXPECT_EQ(geo, "CN");
    EXPECT_GT(read_file("/run/devroot/reboot.log").size(), reboots_before.size());
}

// ---- clock ----------------------------------------------------------------

TEST_F(Housekeeping, ClockIsSetOnceFromTheAnswer) {
    *get_utc_time_raw() = utc_time_raw_t{2025, 1, 7, 10, 0, 0};
    EXPECT_EQ(update_utc_time(), 0);
    EXPECT_EQ(clock_sets, std::vector<time_t>{1736244000});
    EXPECT_EQ(get_utc_time_set()->load(), 1);
    *get_utc_time_raw() = utc_time_raw_t{2026, 2, 8, 11, 1, 1};
    EXPECT_EQ(update_utc_time(), -1);
    EXPECT_EQ(clock_sets.size(), 1u);
}

// Only a real date and time of day between 2000 and 2099 sets the clock;
// anything else is refused and the module keeps asking.
TEST_F(Housekeeping, ImpossibleTimeIsRefusedAndAskedAgain) {
    const utc_time_raw_t bad[] = {
        {0, 0, 0, 0, 0, 0},          {1999, 12, 31, 23, 59, 59}, {2100, 1, 1, 0, 0, 0},
        {65535, 12, 31, 23, 59, 59}, {2025, 0, 7, 10, 0, 0},     {2025, 13, 7, 10, 0, 0},
        {2025, 1, 0, 10, 0, 0},      {2025, 1, 32, 10, 0, 0},    {2025, 2, 31, 10, 0, 0},
        {2025, 2, 29, 10, 0, 0},     {2099, 2, 29, 0, 0, 0}    , {2025, 4, 31, 10, 0, 0},
        {2025, 1, 7, 24, 0, 0},      {2025, 1, 7, 10, 60, 0},    {2025, 12, 31, 23, 59, 60},
    };
    get_tcp_server_info()->client_connected = 1;
    for (const auto& t : bad) {
        *get_utc_time_raw() = t;
        EXPECT_EQ(update_utc_time(), -1) << t.year << "/" << int(t.month) << "/" << int(t.day) << " "
                                         << int(t.hour) << ":" << int(t.minute) << ":" << int(t.second);
    }
    EXPECT_TRUE(clock_sets.empty());
    EXPECT_EQ(get_utc_time_set()->load(), 0);
    run_for(2000);
    EXPECT_EQ(count(sent_cmds(0), 0x91), 2);

    // The edges are accepted.
    const utc_time_raw_t good[] = {
        {2000, 1, 1, 0, 0, 0}, {2099, 12, 31, 23, 59, 59}, {2024, 2, 29, 12, 0, 0}, {2000, 2, 29, 12, 0, 0},
    };
    for (const auto& t : good) {
        *get_utc_time_set() = 0;
        *get_utc_time_raw() = t;
        EXPECT_EQ(update_utc_time(), 0) << t.year << "/" << int(t.month) << "/" << int(t.day);
    }
    EXPECT_EQ(clock_sets.size(), std::size(good));
}

// The sandbox may not set the clock (settimeofday fails with EPERM): the
// failure is logged, the clock stays unset and the module goes on asking; a
// later answer tries again.
TEST_F(Housekeeping, FailedClockSetIsLoggedAndTheRequestsGoOn) {
    custom_misc_set_time_setter(nullptr);
    const std::string failed = std::string("settimeofday: ") + std::strerror(EPERM);
    *get_utc_time_raw() = utc_time_raw_t{2025, 1, 7, 10, 0, 0};
    misc_test::LogCapture log;
    log.start();
    EXPECT_EQ(update_utc_time(), -1);
    EXPECT_EQ(get_utc_time_set()->load(), 0);

    get_tcp_server_info()->client_connected = 1;
    run_for(2000);
    EXPECT_EQ(count(sent_cmds(0), 0x91), 2);
    EXPECT_EQ(update_utc_time(), -1);
    const std::string text = log.stop();
    const size_t first = text.find(failed);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find(failed, first + 1), std::string::npos);
    EXPECT_EQ(get_utc_time_set()->load(), 0);
}

// ---- locale ---------------------------------------------------------------

local_info_t locale(const char* geo, const char* alpha) {
    local_info_t v{};
    std::memcpy(v.GeoCode, geo, std::min<size_t>(std::strlen(geo), 2));
    std::memcpy(v.AlphaCode, alpha, std::min<size_t>(std::strlen(alpha), 3));
    return v;
}

class Locale : public ::testing::Test {
protected:
    void SetUp() override {
        // A pending file left by the last test would be applied at start.
        fs::remove("/app/param.ini.temp");
        fs::remove("/app/param.ini");
        ASSERT_EQ(iniparam_init(), 0);
        std::memcpy(get_local()->GeoCode, "CN", 3);
        std::memcpy(get_local()->AlphaCode, "zh\0\0", 5);
    }
    static std::string staged(const char* key) {
        std::string v;
        inifile_getstr_value(v, key, "", "/app/param.ini.temp");
        return v;
    }
};

TEST_F(Locale, CasesAreNormalisedAndEqualCodesStageNothing) {
    local_info_t v = locale("cn", "ZH");
    update_local(&v);
    EXPECT_STREQ(get_local()->GeoCode, "CN");
    EXPECT_STREQ(get_local()->AlphaCode, "zh");
    EXPECT_FALSE(fs::exists("/app/param.ini.temp"));

    v = locale("us", "ENG");
    update_local(&v);
    EXPECT_STREQ(get_local()->GeoCode, "US");
    EXPECT_STREQ(get_local()->AlphaCode, "eng");
    EXPECT_EQ(staged("Local:GeoCode"), "US");
    EXPECT_EQ(staged("Local:AlphaCode"), "eng");
    // Only what changed is staged again.
    const std::string before = read_file("/app/param.ini.temp");
    v = locale("US", "eng");
    update_local(&v);
    EXPECT_EQ(read_file("/app/param.ini.temp"), before);
}

// Codes that are not ASCII letters never reach the parameter file.
TEST_F(Locale, NonLetterCodesAreRefused) {
    struct Case {
        local_info_t v;
        const char* geo;
        const char* alpha;
    };
    auto raw = [](std::initializer_list<char> g, std::initializer_list<char> a) {
        local_info_t v{};
        std::copy(g.begin(), g.end(), v.GeoCode);
        std::copy(a.begin(), a.end(), v.AlphaCode);
        return v;
    };
    const Case cases[] = {
        {raw({'C', '"'}, {'z', 'h', 0}), "CN", "zh"},
        {raw({'\n', 'N'}, {'z', 'h', '\r'}), "CN", "zh"},
        {raw({0, 'N'}, {'z', 0, 0}), "CN", "zh"},
        {raw({'1', '2'}, {static_cast<char>(0xC3), static_cast<char>(0xA9), 0}), "CN", "zh"},
        {raw({'d', 'e'}, {'d', 'e', '"'}), "DE", "zh"},  // the valid code still applies
    };
    for (const Case& c : cases) {
        update_local(&c.v);
        EXPECT_STREQ(get_local()->GeoCode, c.geo);
        EXPECT_STREQ(get_local()->AlphaCode, c.alpha);
    }
    EXPECT_EQ(staged("Local:GeoCode"), "DE");
    EXPECT_EQ(staged("Local:AlphaCode"), "zh");  // copied from the current settings
}

// The locale in memory, read under its lock.
std::pair<std::string, std::string> in_memory() {
    std::lock_guard<std::mutex> lock(get_local_lock());
    return {get_local()->GeoCode, get_local()->AlphaCode};
}

// /app on a small file system of its own that can be filled up, unmounted
// at the end.
class SmallApp {
public:
    SmallApp() {
        mounted_ = ::mount("tmpfs", "/app", "tmpfs", 0, "size=64k") == 0;
        EXPECT_TRUE(mounted_) << std::strerror(errno);
    }
    ~SmallApp() {
        if (mounted_) umount2("/app", MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Writes a filler file until no byte is left.
    void fill() {
        const int fd = ::open(kFiller, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    void free_space() { fs::remove(kFiller); }

private:
    static constexpr const char* kFiller = "/app/filler";
    bool mounted_ = false;
};

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// /app full: the change cannot be saved; it is logged once, memory keeps
// what the file holds, and the same answer once there is room is saved.
TEST_F(Locale, UnsavedChangeIsLoggedOnceAndSavedWhenItComesAgain) {
    misc_test::LogCapture log;
    log.start();
    SmallApp app;
    ASSERT_TRUE(app.mounted());
    ASSERT_EQ(iniparam_init(), 0);
    app.fill();

    const local_info_t v = locale("us", "ENG");
    update_local(&v);
    EXPECT_EQ(in_memory(), std::make_pair(std::string("CN"), std::string("zh")));
    update_local(&v);
    EXPECT_EQ(in_memory(), std::make_pair(std::string("CN"), std::string("zh")));
    EXPECT_FALSE(fs::exists("/app/param.ini.temp"));

    app.free_space();
    update_local(&v);
    EXPECT_EQ(in_memory(), std::make_pair(std::string("US"), std::string("eng")));
    EXPECT_EQ(staged("Local:GeoCode"), "US");
    EXPECT_EQ(staged("Local:AlphaCode"), "eng");

    const std::string text = log.stop();
    EXPECT_EQ(occurrences(text, "geo_codes [US] not saved"), 1u) << text;
    EXPECT_EQ(occurrences(text, "alpha_codes [eng] not saved"), 1u) << text;
    EXPECT_EQ(occurrences(text, "change geo_codes [CN] -> [US]"), 1u) << text;
}

// Counts the files renamed into /app (every save of the parameter store
// writes a new file and renames it over the old one). The creations are
// watched too: the kernel merges an event with an identical one still
// unread, and each creation between two renames keeps them apart.
class RenameCounter {
public:
    RenameCounter() {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        EXPECT_GE(inotify_add_watch(fd_, "/app", IN_CREATE | IN_MOVED_TO), 0) << std::strerror(errno);
    }
    ~RenameCounter() { ::close(fd_); }
    // Renames onto name since the last call.
    int count(const std::string& name) {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        ssize_t got;
        while ((got = ::read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && name == e->name) ++n;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return n;
    }

private:
    int fd_ = -1;
};

// The housekeeping thread runs for real on a fake clock that moves only when
// the test moves it.
class LocaleSaving : public Locale {
protected:
    void SetUp() override {
        Locale::SetUp();
        custom_misc_set_clock(fake_clock);
        fake_ms = 50000 * 1000LL;
        write_file(gpio_file(41, "value"), "1\n");
        get_tcp_server_info()->client_connected = 0;
        get_tcp_client_info()->link_up = 0;
    }
    void TearDown() override {
        custom_misc_func_deinit();
        custom_misc_set_clock(nullptr);
    }
    // Waits, bounded, until the pending file holds both codes.
    static bool staged_becomes(const char* geo, const char* alpha) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (staged("Local:GeoCode") != geo || staged("Local:AlphaCode") != alpha) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

// A flood of changes is in memory at once and saved at most once a second
// (the first at once, then once the clock has moved a second): the latest
// value is the one saved. A change still waiting at the stop is saved by the
// stop; after it, a change is saved at once.
TEST_F(LocaleSaving, AFloodIsSavedOnceASecondAndTheLastChangeIsKept) {
    RenameCounter renames;
    ASSERT_EQ(custom_misc_func_init(), 0);
    const local_info_t a = locale("us", "eng"), b = locale("de", "deu"), last = locale("fr", "fra");
    for (int i = 0; i < 2000; ++i) update_local(i % 2 ? &a : &b);
    update_local(&last);
    EXPECT_EQ(in_memory(), std::make_pair(std::string("FR"), std::string("fra")));

    fake_ms += 1000;
    ASSERT_TRUE(staged_becomes("FR", "fra"));
    // Two saves of the two codes at most: each code is one file replace.
    const int saves = renames.count("param.ini.temp");
    EXPECT_GE(saves, 2);
    EXPECT_LE(saves, 4);

    // The clock does not move: only the stop saves this one.
    const local_info_t gb = locale("gb", "eng");
    update_local(&gb);
    custom_misc_func_deinit();
    EXPECT_EQ(staged("Local:GeoCode"), "GB");
    EXPECT_EQ(staged("Local:AlphaCode"), "eng");

    const local_info_t it = locale("it", "ita");
    update_local(&it);
    EXPECT_EQ(staged("Local:GeoCode"), "IT");
    EXPECT_EQ(staged("Local:AlphaCode"), "ita");
}

// ---- the threads ----------------------------------------------------------

std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::string n = read_file(e.path().string() + "/comm");
        if (!n.empty() && n.back() == '\n') n.pop_back();
        names.insert(n);
    }
    return names;
}

TEST(HousekeepingThreads, StartOnceAndStopAllThree) {
    write_file(gpio_file(41, "value"), "1\n");
    write_file(gpio_file(43, "value"), "x");
    write_file(gpio_file(42, "value"), "x");
    ASSERT_EQ(custom_misc_func_init(), 0);
    misc_test::LogCapture log;
    log.start();
    EXPECT_EQ(custom_misc_func_init(), -1);
    EXPECT_NE(log.stop().find("custom_misc_func is running now"), std::string::npos);

    // The LED thread shows the start-up pattern's first colour.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_file(gpio_file(43, "value")) == "x" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read_file(gpio_file(43, "value")), std::string("0\0\0\0", 4));
    EXPECT_EQ(read_file(gpio_file(42, "value")), std::string("1\0\0\0", 4));
    // Each thread names itself once it runs.
    auto all_named = [](const std::set<std::string>& names) {
        return names.count("custom_misc") && names.count("led_thread") && names.count("uart_rec");
    };
    auto names = thread_names();
    while (!all_named(names) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        names = thread_names();
    }
    EXPECT_TRUE(all_named(names));

    custom_misc_func_deinit();
    names = thread_names();
    for (const char* n : {"custom_misc", "led_thread", "uart_rec"}) EXPECT_FALSE(names.count(n)) << n;
    EXPECT_EQ(get_custom_misc_func_info()->run_uart.load(), 0);
    // Stopped, it may start again.
    EXPECT_EQ(custom_misc_func_init(), 0);
    custom_misc_func_deinit();
}

// ---- the log-encryption thread at shut-down -------------------------------

size_t task_count() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// Waits, bounded, until the process has `want` threads; true when it does.
bool tasks_drop_to(size_t want, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (task_count() > want) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// With a key the encryption thread runs its passes and then waits 30 s:
// only a stop ends it within the bounds below.
void provide_log_key() {
    fs::create_directories("/app/cfg/keys");
    write_file("/app/cfg/keys/log.key", std::string(32, 'k'));
}

TEST(HousekeepingThreads, DeinitAlsoStopsTheLogEncryption) {
    provide_log_key();
    deinit_encrypt();  // none left over from an earlier case
    const size_t before = task_count();
    ASSERT_EQ(custom_misc_func_init(), 0);
    EXPECT_GT(task_count(), before);
    custom_misc_func_deinit();
    EXPECT_TRUE(tasks_drop_to(before, std::chrono::seconds(5))) << task_count() << " threads, " << before << " before";
}

size_t exit_check_tasks = 0;

// An exit handler registered before the encryption started, as OpenSSL's
// clean-up is: by the time it runs the thread must be gone, or it would
// still be inside OpenSSL while OpenSSL frees its state.
void encryption_gone_at_earlier_exit_handler() {
    if (!tasks_drop_to(exit_check_tasks, std::chrono::seconds(5))) _exit(3);
}

TEST(HousekeepingThreadsDeathTest, ExitStopsTheEncryptionBeforeEarlierExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            provide_log_key();
            if (OPENSSL_init_crypto(0, nullptr) != 1) _exit(5);
            // A first thread made and joined: a runtime that starts a helper
            // thread with the first one (ThreadSanitizer's) has done so
            // before the count is taken.
            std::thread([] {}).join();
            exit_check_tasks = task_count();
            if (std::atexit(encryption_gone_at_earlier_exit_handler) != 0) _exit(4);
            if (init_encrypt() != 0) _exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
