// TCP 37256 commands 0x74 and 0x75 inside the device sandbox: requests are
// fed as frames to the link's parser, and the answers are read back as
// frames from the link's transmit ring.
#include "media/oculon/link_sdk/link_action_ip_config.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data_struct/thread_pool.h"
#include "misc/config_ini/config_ini.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "misc/misc_test_util.h"
#include "misc/config_ini/ip_config.h"
#include "misc/storage/storage_test_util.h"
#include "net/tcp_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using link_sdk_test::Bytes;
using Clock = std::chrono::steady_clock;
using misc_test::read_file;
using misc_test::write_file;

const std::string kRebootLog = "/run/devroot/reboot.log";
const std::string kPending = "/app/param.ini.temp";

// An answer taken from transmit ring 0, with the time it was seen.
struct Frame {
    uint8_t ctrl;
    uint8_t cmd;
    Bytes data;
    Clock::time_point at;
};

// Frames taken from transmit ring 0 so far.
std::vector<Frame> frames;

void collect() {
    for (auto& f : link_sdk_test::take_frames(link_sdk_test::kClientRing))
        frames.push_back({f.ctrl, f.cmd, std::move(f.data), Clock::now()});
}

// Waits until count frames have arrived (false after limit).
bool wait_frames(size_t count, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
        collect();
        if (frames.size() >= count) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
}

Bytes record(const Bytes& ip, const Bytes& mask, const Bytes& gw, const Bytes& cam, uint32_t port) {
    Bytes r;
    for (const Bytes* b : {&ip, &mask, &gw, &cam}) r.insert(r.end(), b->begin(), b->end());
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(port >> (8 * i)));
    return r;
}

// A request from the TCP 37256 client, through the link's parser and its
// command table, as "tcp_parse" hands it on.
void send(uint8_t cmd, const Bytes& data, uint8_t need_ack) {
    static uint16_t seq = 1;
    link_sdk_test::feed_client(link_sdk_test::frame(cmd, data, seq++, need_ack ? 1 : 0));
}

void set_ip(const Bytes& data, uint8_t need_ack = 1) { send(0x75, data, need_ack); }

size_t reboot_count() {
    std::istringstream in(read_file(kRebootLog));
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

const Bytes kNet = {192, 168, 144};
Bytes host(uint8_t last) { return {192, 168, 144, last}; }
const Bytes kMask = {255, 255, 255, 0};

class IpConfigTest : public link_sdk_test::LinkSdkTest {
protected:
    static void SetUpTestSuite() {
        write_file("/run/devroot/reboot-record-only", "");
        iniparam_init();
    }
    void SetUp() override {
        LinkSdkTest::SetUp();
        frames.clear();
        // Each test starts with the default settings in force and nothing staged.
        fs::remove(kPending);
        *get_net_config() = net_config_t{"192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.25", 37256};
        // Every test but the refused one runs with the worker pool started.
        if (get_thread_pool_running_flag() == 0) {
            ASSERT_GE(thread_pool_init(2), 1);
        }
    }
    void TearDown() override {
        // The module answers these commands itself: nothing goes to the camera.
        EXPECT_TRUE(link_sdk_test::take_frames(link_sdk_test::kCameraRing).empty());
    }
    // Sends a request and waits for the one answer it gets; the task has
    // ended when the flag is down again.
    Frame ask(const Bytes& data) {
        const size_t before = frames.size();
        set_ip(data);
        EXPECT_TRUE(wait_frames(before + 1, 5s));
        EXPECT_TRUE(wait_until_idle());
        return frames.size() > before ? frames[before] : Frame{};
    }
    static bool wait_until_idle() {
        auto until = Clock::now() + 10s;
        while (get_set_ip_pending() != 0) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

// With the pool stopped, the refused task must not leave the flag set.
TEST_F(IpConfigTest, RefusedTaskClearsTheFlagAndAnswersZero) {
    thread_pool_destroy();
    ASSERT_EQ(get_thread_pool_running_flag(), 0);
    set_ip(record(host(61), kMask, host(1), host(25), 37256));
    ASSERT_TRUE(wait_frames(1, 10s));
    EXPECT_EQ(frames[0].data, Bytes{0});
    EXPECT_EQ(get_set_ip_pending(), 0);
}

TEST_F(IpConfigTest, GetAnswersTheTwentyByteRecord) {
    send(0x74, {}, 0);  // answered, if at all, before the parser returns
    collect();
    EXPECT_TRUE(frames.empty()) << "no answer without need-ack";

    send(0x74, {1, 2, 3}, 1);
    ASSERT_TRUE(wait_frames(1, 1s));
    EXPECT_EQ(frames[0].cmd, 0x74);
    EXPECT_EQ(frames[0].ctrl, 0x02) << "is-ack, no need-ack";
    EXPECT_EQ(frames[0].data, record(host(60), kMask, host(1), host(25), 37256));
}

TEST_F(IpConfigTest, RefusedSettingsAnswerZeroAndChangeNothing) {
    struct Case {
        const char* what;
        Bytes data;
        const char* log;
    } cases[] = {
        {"netmask 255.255.0.0", record(host(61), {255, 255, 0, 0}, host(1), host(25), 37256),
         "ip config range error, must is 192.168.144.xxx !"},
        {"module outside 192.168.144", record({192, 168, 1, 61}, kMask, host(1), host(25), 37256),
         "ip config range error, must is 192.168.144.xxx !"},
        {"camera outside the gateway's net", record(host(61), kMask, host(1), {192, 168, 145, 25}, 37256),
         "ip config range error, must is 192.168.144.xxx !"},
        {"module on the network address", record(host(0), kMask, host(1), host(25), 37256),
         "ip config range error, must is 192.168.144.xxx !"},
        {"camera on the broadcast address", record(host(61), kMask, host(1), host(255), 37256),
         "ip config range error, must is 192.168.144.xxx !"},
        {"port 0", record(host(61), kMask, host(1), host(25), 0), "ip config port error 0"},
        {"port 65536", record(host(61), kMask, host(1), host(25), 65536), "ip config port error 65536"},
        {"gateway and camera share the last octet", record(host(61), kMask, host(25), host(25), 37256),
         "ip config conflict!"},
        {"module and gateway share the last octet", record(host(1), kMask, host(1), host(25), 37256),
         "ip config conflict!"},
        {"19 bytes", Bytes(19, 0), "data len error 19"},
    };
    const std::string param_before = read_file("/app/param.ini.temp");
    const size_t reboots_before = reboot_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        link_test::StdoutCapture log;
        Frame f = ask(c.data);
        const std::string& out = log.text();
        EXPECT_EQ(f.cmd, 0x75);
        EXPECT_EQ(f.data, Bytes{0});
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
    // Without need-ack a refusal is not answered.
    set_ip(record(host(61), {255, 255, 0, 0}, host(1), host(25), 37256), 0);
    ASSERT_TRUE(wait_until_idle());  // a task's answer is queued before the flag goes down
    collect();
    EXPECT_EQ(frames.size(), std::size(cases));
    EXPECT_EQ(read_file("/app/param.ini.temp"), param_before);
    EXPECT_EQ(reboot_count(), reboots_before);
}

// New module settings: the answer comes at once, the card's request file
// goes, the module reboots about 2 s later and, with need-ack, the task's
// own answer follows. A second request meanwhile gets no answer at all.
TEST_F(IpConfigTest, AcceptedChangeAnswersAtOnceAndReboots) {
    // No card is mounted: what lies in /mnt is no card's and stays.
    write_file("/mnt/setip.txt", "[AI_NET_CFG]\nip = 192.168.144.70\n");
    const size_t reboots_before = reboot_count();
    set_ip(record(host(61), kMask, host(1), host(25), 37256));
    ASSERT_TRUE(wait_frames(1, 10s));
    EXPECT_EQ(frames[0].data, Bytes{1});
    EXPECT_EQ(get_set_ip_pending(), 1) << "answered before the reboot wait";
    EXPECT_EQ(reboot_count(), reboots_before);

    set_ip(record(host(62), kMask, host(1), host(25), 37256));  // dropped: one is pending

    ASSERT_TRUE(wait_until_idle());
    ASSERT_TRUE(wait_frames(2, 10s));
    collect();
    ASSERT_EQ(frames.size(), 2u) << "the second request is never answered";
    EXPECT_EQ(frames[1].data, Bytes{1});

    EXPECT_EQ(read_file("/mnt/setip.txt"), "[AI_NET_CFG]\nip = 192.168.144.70\n");
    fs::remove("/mnt/setip.txt");
    ASSERT_EQ(reboot_count(), reboots_before + 1);
    // The reboot came at least 2 s after the first answer and before the second.
    const auto gap = frames[1].at - frames[0].at;
    EXPECT_GE(gap, 1900ms);
    const std::string staged = read_file("/app/param.ini.temp");
    EXPECT_NE(staged.find("192.168.144.61"), std::string::npos) << staged;
    EXPECT_EQ(staged.find("192.168.144.62"), std::string::npos) << staged;
}

// Only the camera changed: accepted, answered once, no reboot.
TEST_F(IpConfigTest, CameraOnlyChangeNeedsNoReboot) {
    const size_t reboots_before = reboot_count();
    Frame f = ask(record(host(60), kMask, host(1), host(26), 37257));
    EXPECT_EQ(f.data, Bytes{1});
    collect();  // the task ended: its answers are all queued
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(reboot_count(), reboots_before);
    send(0x74, {}, 1);
    ASSERT_TRUE(wait_frames(2, 10s));
    EXPECT_EQ(frames[1].data, record(host(60), kMask, host(1), host(26), 37257));
}

// /app full: a change that cannot be saved is answered 0, logged once, and
// leaves the settings in memory as the file has them, so the same request
// is saved once there is room again.
TEST_F(IpConfigTest, ChangeThatCannotBeSavedAnswersZeroAndIsSavedLater) {
    ASSERT_EQ(::mount("tmpfs", "/app", "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    struct unmount_app {
        ~unmount_app() { ::umount2("/app", MNT_DETACH); }
    } unmount_at_end;
    ASSERT_EQ(iniparam_init(), 0);
    {
        std::ofstream filler("/app/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    tcp_client_info_t* tc = get_tcp_client_info();
    tc->link_up = 1;
    const size_t reboots_before = reboot_count();
    const Bytes camera_only = record(host(60), kMask, host(1), host(26), 40000);

    struct Case {
        const char* what;
        Bytes data;
        const char* log;
    } cases[] = {
        {"camera only", camera_only, "camera settings not staged, [192.168.144.25:37256] kept"},
        {"own address", record(host(61), kMask, host(1), host(25), 37256), "network settings not staged, no restart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frames.clear();
        link_test::StdoutCapture log;
        Frame f = ask(c.data);
        const std::string& out = log.text();
        collect();
        ASSERT_EQ(frames.size(), 1u) << "one answer, no early one";
        EXPECT_EQ(f.data, Bytes{0});
        EXPECT_EQ(link_test::count_lines(out, c.log), 1) << out;
        EXPECT_EQ(link_test::count_lines(out, "not staged"), 1) << out;
    }
    EXPECT_FALSE(fs::exists(kPending));
    EXPECT_EQ(tc->link_up.load(), 1u) << "the camera link stays with the camera in force";
    EXPECT_EQ(reboot_count(), reboots_before);
    frames.clear();
    send(0x74, {}, 1);
    ASSERT_TRUE(wait_frames(1, 10s));
    EXPECT_EQ(frames[0].data, record(host(60), kMask, host(1), host(25), 37256));

    // Room again: the same request is a change, saved and answered 1.
    fs::remove("/app/filler");
    frames.clear();
    EXPECT_EQ(ask(camera_only).data, Bytes{1});
    EXPECT_EQ(tc->link_up.load(), 0u);
    std::string v;
    ASSERT_EQ(inifile_getstr_value(v, "ClientInfo:VideoAddress", nullptr, kPending.c_str()), 0);
    EXPECT_EQ(v, "192.168.144.26");
    ASSERT_EQ(inifile_getstr_value(v, "ClientInfo:VideoPort", nullptr, kPending.c_str()), 0);
    EXPECT_EQ(v, "40000");
    send(0x74, {}, 1);
    ASSERT_TRUE(wait_frames(2, 10s));
    EXPECT_EQ(frames[1].data, camera_only);
}

// A second change while the first one's restart is still to come is
// compared with what is staged: going back to the address in force is a
// change, saved and followed by its own restart.
TEST_F(IpConfigTest, SecondChangeBeforeTheRestartComparesWithWhatIsStaged) {
    const size_t reboots_before = reboot_count();
    const struct {
        uint8_t own;
        size_t answers;  // 2: at once and at the end of the task
        size_t reboots;
    } steps[] = {{61, 2, 1}, {60, 2, 2}, {60, 1, 2}};
    for (const auto& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.own));
        frames.clear();
        set_ip(record(host(step.own), kMask, host(1), host(25), 37256));
        ASSERT_TRUE(wait_frames(step.answers, 10s));
        ASSERT_TRUE(wait_until_idle());
        collect();
        ASSERT_EQ(frames.size(), step.answers);
        for (const Frame& f : frames) EXPECT_EQ(f.data, Bytes{1});
        EXPECT_EQ(reboot_count(), reboots_before + step.reboots);
        std::string ip;
        ASSERT_EQ(inifile_getstr_value(ip, "AI_NET_CFG:ip", nullptr, kPending.c_str()), 0);
        EXPECT_EQ(ip, "192.168.144." + std::to_string(step.own));
    }
}

// A saved change rewrites the mounted card's request file with the saved
// settings, whatever changed, so that the next mount keeps them.
TEST_F(IpConfigTest, SavedChangeRewritesTheMountedCardsRequest) {
    using namespace storage_test;
    MountRecorder::get().install();
    MountRecorder::get().reset();
    reset_card();
    set_card_device(card_image("fat32"));
    set_partitions(kPartitionsCard);
    struct card_out {
        ~card_out() {
            if (StorageIsMounted()) StorageUnMount();
            reset_card();
        }
    } card_out_at_end;
    ASSERT_EQ(storage_find_mmcblk(), 0);
    ASSERT_EQ(StorageMount(), 0);
    const size_t reboots_before = reboot_count();
    const std::string card_setip = kCardDir + "/setip.txt";
    const auto setip = [](const char* ip, const char* camera, int port) {
        return std::string("[AI_NET_CFG]\nip = ") + ip +
               "\ngateway = 192.168.144.1\nnetmask = 255.255.255.0\n\n[ClientInfo]\nVideoAddress = " + camera +
               "\nVideoPort = " + std::to_string(port) + "\n";
    };
    EXPECT_EQ(read_file(card_setip), setip("192.168.144.60", "192.168.144.25", 37256));

    const struct {
        const char* what;
        Bytes data;
        std::string card;
        size_t reboots;
    } steps[] = {
        {"camera only", record(host(60), kMask, host(1), host(26), 40000),
         setip("192.168.144.60", "192.168.144.26", 40000), 0},
        {"own address", record(host(61), kMask, host(1), host(26), 40000),
         setip("192.168.144.61", "192.168.144.26", 40000), 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        frames.clear();
        set_ip(step.data);
        ASSERT_TRUE(wait_frames(1, 10s));
        ASSERT_TRUE(wait_until_idle());
        collect();
        EXPECT_EQ(frames.back().data, Bytes{1});
        EXPECT_EQ(read_file(card_setip), step.card);
        EXPECT_EQ(reboot_count(), reboots_before + step.reboots);

        // The next mount of the card changes nothing.
        ASSERT_EQ(StorageUnMount(), 0);
        link_test::StdoutCapture log;
        ASSERT_EQ(StorageMount(), 0);
        EXPECT_EQ(log.text().find("CHANGE:"), std::string::npos) << log.text();
        EXPECT_STREQ(get_net_config()->VideoAddress, "192.168.144.26");
        EXPECT_EQ(get_net_config()->VideoPort, 40000u);
        EXPECT_EQ(reboot_count(), reboots_before + step.reboots);
    }
}

}  // namespace
