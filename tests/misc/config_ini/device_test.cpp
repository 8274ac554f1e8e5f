// Parameter store and SD-card address exchange on the device paths, inside
// the device sandbox: /app/param.ini and its pending file, eth0 and the
// default route set with the real ifconfig and route, /mnt/setip.txt and
// /mnt/curip.txt, and the reboot stub (record only).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "misc/config_ini/config_ini.h"
#include "misc/config_ini/ip_config.h"
#include "misc/config_ini/power_cut.h"
#include "misc/config_ini/test_util.h"
#include "tests/log/log_started.h"
#include "misc/local/local.h"
#include "net/tcp_client.h"

namespace {

using ini_test::exists;
using ini_test::kv_line;
using ini_test::read_file;
using ini_test::section_line;
using ini_test::write_file;

// The parameter file that start-up reads; SetUp deletes it so each test begins with no parameter
// file unless the test writes one.
constexpr const char* kParam = "/app/param.ini";
// The staged file. iniparam_init copies a non-empty one over kParam and deletes it. An empty one
// is deleted without being applied. Staging calls write here, so pending_value reads what the next
// start would use.
constexpr const char* kPending = "/app/param.ini.temp";
// The card's request file. IP_SDCard_Mount_rw_ontick reads it when present. When absent, the same
// call writes a template of the settings the next start would use.
constexpr const char* kSetip = "/mnt/setip.txt";
// The card's report file. Each exchange writes the settings in force, the firmware version and the
// build info here. The tests read it back with inifile_getstr_value.
constexpr const char* kCurip = "/mnt/curip.txt";
// SetUp writes the record-only marker, so the reboot stub appends one number per reboot instead of
// rebooting. The tests read these numbers as seconds comparable with monotonic_now.
constexpr const char* kRebootLog = "/run/devroot/reboot.log";

// The exact bytes start-up writes when no parameter file exists.
// MissingParamFileIsCreatedWithTheDefaultText pins its length at 178, so any edit to the defaults
// shows up there.
const std::string kDefaultText =
    "[AI_NET_CFG]\nip = 192.168.144.60\ngateway = 192.168.144.1\nnetmask = 255.255.255.0\n"
    "[ClientInfo]\nVideoAddress = 192.168.144.25\nVideoPort = 37256\n"
    "[Local]\nAlphaCode = zh\nGeoCode = CN\n";

// Only the device sandbox's own init is PID 1 with this name.
bool in_device_sandbox() { return read_file("/proc/1/comm") == "devroot-init\n"; }

// Builds a parameter file with only the three network values replaced; camera and locale stay at
// the defaults. Values are pasted in verbatim, so quotes, shell text and overlong octets reach the
// file exactly as the test gives them.
std::string param_text(const std::string& ip, const std::string& netmask, const std::string& gateway) {
    return "[AI_NET_CFG]\nip = " + ip + "\ngateway = " + gateway + "\nnetmask = " + netmask +
           "\n[ClientInfo]\nVideoAddress = 192.168.144.25\nVideoPort = 37256\n[Local]\nAlphaCode = zh\nGeoCode = CN\n";
}

// Builds a request file in the template's layout: a blank line between the two sections and no
// [Local] section. port_line replaces the whole VideoPort line, so passing "" leaves the key out.
std::string setip_text(const std::string& ip, const std::string& netmask, const std::string& gateway,
                       const std::string& camera = "192.168.144.25", const std::string& port_line = "VideoPort = 37256\n") {
    return "[AI_NET_CFG]\nip = " + ip + "\ngateway = " + gateway + "\nnetmask = " + netmask +
           "\n\n[ClientInfo]\nVideoAddress = " + camera + "\n" + port_line;
}

// Reads eth0's address with SIOCGIFADDR or its netmask with SIOCGIFNETMASK. Both answers land in
// the same ifreq union slot, so one cast serves both. Returns "" when the socket or the ioctl
// fails, which no expected address equals.
std::string eth0_ioctl(unsigned long request) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    // ifr is zero-initialised and the copy stops one byte short, so the name keeps its terminator.
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    std::string out;
    if (s >= 0 && ioctl(s, request, &ifr) == 0) {
        // inet_ntoa returns a shared static buffer; assigning it to out copies the text before any
        // later call can overwrite it.
        out = inet_ntoa(reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr);
    }
    // Closes only a descriptor that was actually opened, so a failed socket call does not close
    // -1.
    if (s >= 0) close(s);
    return out;
}

// Gateway of eth0's default route, "" when there is none.
std::string default_gateway() {
    std::istringstream in(read_file("/proc/net/route"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dest, gw;
        f >> iface >> dest >> gw;
        // The default route is the one with destination 00000000. The first such eth0 line wins.
        if (iface == "eth0" && dest == "00000000") {
            in_addr a{};
            a.s_addr = static_cast<in_addr_t>(std::stoul(gw, nullptr, 16));
            return inet_ntoa(a);
        }
    }
    // No eth0 default route was found, so an expectation naming a gateway fails.
    return "";
}

// Collects every number in the reboot log, stopping at the first token that does not parse. An
// empty vector means no reboot was recorded since the log was last removed.
std::vector<double> reboot_times() {
    std::vector<double> out;
    std::istringstream in(read_file(kRebootLog));
    double t;
    while (in >> t) out.push_back(t);
    return out;
}

// Returns monotonic seconds as a double; for example, tv_sec 12 and tv_nsec 500000000 give 12.5.
// Comparing against reboot-log times shows how long a call waited before rebooting.
double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads one "Section:key" from the staged file. A nonzero return from the reader, as for a missing
// file or key, yields "<missing>", which no expected value equals, so the expectation fails
// visibly instead of matching an empty string.
std::string pending_value(const char* entry) {
    std::string v;
    if (inifile_getstr_value(v, entry, nullptr, kPending) != 0) return "<missing>";
    return v;
}

// The fixture for tests that change eth0, the default route, /app and /mnt. Each test starts from
// the same files and the same in-memory records, whatever earlier tests left behind.
class DeviceTest : public testing::Test {
protected:
    void SetUp() override {
        // Outside the sandbox these tests would rewrite the host's real network settings and
        // files, so they are skipped there.
        if (!in_device_sandbox()) GTEST_SKIP() << "needs the device sandbox (tools/devroot)";
        // Clears every file the code under test reads or writes, so no staged change, card file or
        // reboot record carries over between tests.
        for (const char* p : {kParam, kPending, kSetip, kCurip, kRebootLog}) std::remove(p);
        // Without this marker the reboot stub would not be record-only, and a staging test would
        // restart the sandbox.
        write_file("/run/devroot/reboot-record-only", "");
        // The network record is shared state that earlier tests change. Resetting it to the values
        // in kDefaultText gives every "kept" expectation the same baseline.
        net_config_t* nc = get_net_config();
        *nc = net_config_t{"192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.25", 37256};
        tcp_client_info_t* tc = get_tcp_client_info();
        std::memset(tc->camera_ip, 0, sizeof tc->camera_ip);
        tc->camera_port = 0;
        // Tests that check whether an exchange drops the camera link set this to 1 themselves
        // first.
        tc->link_up = 0;
        *get_local() = local_info_t{};
    }
};

// ---- start-up: the parameter file ----

TEST_F(DeviceTest, MissingParamFileIsCreatedWithTheDefaultText) {
    // With no parameter file present, start-up must create it with the default text.
    ASSERT_EQ(iniparam_init(), 0);
    EXPECT_EQ(read_file(kParam), kDefaultText);
    EXPECT_EQ(kDefaultText.size(), 178u);
    // A second start leaves it as it is.
    ASSERT_EQ(iniparam_init(), 0);
    EXPECT_EQ(read_file(kParam), kDefaultText);
}

TEST_F(DeviceTest, NonEmptyPendingFileReplacesParamFile) {
    // A staged file with different settings must become the parameter file, and the staged file
    // must then disappear.
    const std::string staged = param_text("192.168.144.61", "255.255.255.0", "192.168.144.1");
    write_file(kParam, kDefaultText);
    write_file(kPending, staged);
    ASSERT_EQ(iniparam_init(), 0);
    EXPECT_EQ(read_file(kParam), staged);
    EXPECT_FALSE(exists(kPending));
}

TEST_F(DeviceTest, EmptyPendingFileIsNotAppliedNorBuiltOn) {
    write_file(kParam, kDefaultText);
    // An empty staged file is deleted rather than copied over the parameter file.
    write_file(kPending, "");
    ASSERT_EQ(iniparam_init(), 0);
    EXPECT_EQ(read_file(kParam), kDefaultText);
    EXPECT_FALSE(exists(kPending));
    // The next staged change starts from the parameter file.
    ASSERT_EQ(inifile_set_value_safe("Local", "GeoCode", "US", 0, kParam), 1);
    EXPECT_EQ(pending_value("Local:GeoCode"), "US");
    EXPECT_EQ(pending_value("AI_NET_CFG:ip"), "192.168.144.60");
    EXPECT_EQ(pending_value("ClientInfo:VideoPort"), "37256");
}

// ---- start-up: settings applied ----

TEST_F(DeviceTest, AddressFromParamFileGoesOnEth0) {
    write_file(kParam, param_text("192.168.144.61", "255.255.255.0", "192.168.144.1"));
    // Applies the parameter file with the real ifconfig and route commands, then checks eth0, the
    // default route and the in-memory record.
    ASSERT_EQ(ai_product_param_init(), 0);
    EXPECT_EQ(eth0_ioctl(SIOCGIFADDR), "192.168.144.61");
    EXPECT_EQ(eth0_ioctl(SIOCGIFNETMASK), "255.255.255.0");
    EXPECT_EQ(default_gateway(), "192.168.144.1");
    EXPECT_STREQ(get_net_config()->ip, "192.168.144.61");

    // A second start finds the default route in place: still a success, so
    // the record takes the values again.
    std::strcpy(get_net_config()->ip, "192.168.144.60");
    ASSERT_EQ(ai_product_param_init(), 0);
    EXPECT_STREQ(get_net_config()->ip, "192.168.144.61");
    EXPECT_EQ(eth0_ioctl(SIOCGIFADDR), "192.168.144.61");
    // Applying settings at start-up never reboots.
    EXPECT_TRUE(reboot_times().empty());
}

// Each case holds one bad field: quoted shell text, text after a valid value, a command
// substitution, or a four-digit octet. Only that field may be refused; for the two .62 cases the
// valid address still goes on eth0.
TEST_F(DeviceTest, BadValuesNeverReachTheCommands) {
    const struct {
        const char* ip;
        const char* netmask;
        const char* gateway;
    } cases[] = {
        {"\"1;reboot\"", "255.255.255.0", "192.168.144.1"},
        {"192.168.144.62", "255.255.255.0 && reboot", "192.168.144.1"},
        {"192.168.144.62", "255.255.255.0", "$(reboot)"},
        {"192.168.100.1001", "255.255.255.0", "192.168.144.1"},  // not cut to 192.168.100.100
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.netmask + " " + c.gateway);
        *get_net_config() = net_config_t{"192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.25", 37256};
        write_file(kParam, param_text(c.ip, c.netmask, c.gateway));
        ASSERT_EQ(ai_product_param_init(), 0);
        EXPECT_TRUE(reboot_times().empty());
        const bool ip_ok = std::strcmp(c.ip, "192.168.144.62") == 0;
        // ip_ok is true only for the cases whose address is valid; the others must leave .60 in
        // force.
        EXPECT_EQ(eth0_ioctl(SIOCGIFADDR), ip_ok ? "192.168.144.62" : "192.168.144.60");
        EXPECT_EQ(eth0_ioctl(SIOCGIFNETMASK), "255.255.255.0");
        EXPECT_EQ(default_gateway(), "192.168.144.1");
        EXPECT_STREQ(get_net_config()->netmask, "255.255.255.0");
        EXPECT_STREQ(get_net_config()->gateway, "192.168.144.1");
    }
}

TEST_F(DeviceTest, NoParamFileAppliesTheDefaults) {
    write_file(kParam, param_text("192.168.144.63", "255.255.255.0", "192.168.144.1"));
    // First a different address (.63) goes on eth0, so that returning to .60 below proves the
    // defaults were applied, not merely left in place.
    ASSERT_EQ(ai_product_param_init(), 0);
    ASSERT_EQ(eth0_ioctl(SIOCGIFADDR), "192.168.144.63");
    std::remove(kParam);
    *get_net_config() = net_config_t{"192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.25", 37256};
    // With the parameter file gone, start-up applies the built-in defaults to eth0, the camera
    // record and the locale.
    ASSERT_EQ(ai_product_param_init(), 0);
    EXPECT_EQ(eth0_ioctl(SIOCGIFADDR), "192.168.144.60");
    EXPECT_EQ(default_gateway(), "192.168.144.1");
    EXPECT_STREQ(get_net_config()->VideoAddress, "192.168.144.25");
    EXPECT_EQ(get_net_config()->VideoPort, 37256u);
    EXPECT_STREQ(get_local()->GeoCode, "CN");
    EXPECT_STREQ(get_local()->AlphaCode, "zh");
}

TEST_F(DeviceTest, CameraAndLocaleFromParamFile) {
    const std::string net = "[AI_NET_CFG]\nip = 192.168.144.60\ngateway = 192.168.144.1\nnetmask = 255.255.255.0\n";
    write_file(kParam, net +
                           "[ClientInfo]\nVideoAddress = 192.168.144.30\nVideoPort = 4000\n"
                           "[Local]\nAlphaCode = english\nGeoCode = usa\n");
    // The expectations show the locale values being mapped, not copied: "english" is read as "eng"
    // and "usa" as "us".
    ASSERT_EQ(ai_product_param_init(), 0);
    EXPECT_STREQ(get_net_config()->VideoAddress, "192.168.144.30");
    EXPECT_EQ(get_net_config()->VideoPort, 4000u);
    EXPECT_STREQ(get_local()->GeoCode, "us");
    EXPECT_STREQ(get_local()->AlphaCode, "eng");

    // A camera address too long for the record keeps the one in force.
    write_file(kParam, net + "[ClientInfo]\nVideoAddress = 192.168.144.1001\n");
    ASSERT_EQ(ai_product_param_init(), 0);
    // Address and port keep the values already in force. The locale falls back to CN/zh, because
    // the absent section gives the defaults.
    EXPECT_STREQ(get_net_config()->VideoAddress, "192.168.144.30");
    EXPECT_EQ(get_net_config()->VideoPort, 4000u);
    EXPECT_STREQ(get_local()->GeoCode, "CN");
    EXPECT_STREQ(get_local()->AlphaCode, "zh");
}

TEST_F(DeviceTest, FactoryDefaultStagesDefaultsAndRebootsAfterFiveSeconds) {
    // A parameter file, a staged change and a card request all exist, so the test can see which of
    // them factory default overwrites, deletes or leaves alone.
    write_file(kParam, param_text("192.168.144.61", "255.255.255.0", "192.168.144.1"));
    write_file(kPending, param_text("192.168.144.62", "255.255.255.0", "192.168.144.1"));
    write_file(kSetip, setip_text("192.168.1.10", "255.255.255.0", "192.168.1.1"));
    const double start = monotonic_now();
    // Returns only after the reboot is recorded: it stages the defaults over the staged change,
    // deletes the card request, and leaves the parameter file for the next start to replace.
    ASSERT_EQ(inifile_factory_default(), 0);
    EXPECT_EQ(read_file(kPending), kDefaultText);
    EXPECT_FALSE(exists(kSetip));
    EXPECT_EQ(read_file(kParam), param_text("192.168.144.61", "255.255.255.0", "192.168.144.1"));
    const auto times = reboot_times();
    ASSERT_EQ(times.size(), 1u);
    // The recorded reboot must come at least five seconds after the call started.
    EXPECT_GE(times[0] - start, 5.0);
    // The next start puts the defaults in force.
    ASSERT_EQ(iniparam_init(), 0);
    EXPECT_EQ(read_file(kParam), kDefaultText);
}

// ---- SD-card exchange ----

class ExchangeTest : public DeviceTest {
protected:
    // GTEST_SKIP in the base SetUp only ends that function. IsSkipped stops this one too, so no
    // default parameter file is created outside the sandbox.
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) return;
        // Every exchange test starts from the default parameter file, which becomes the base for
        // staging.
        ASSERT_EQ(iniparam_init(), 0);  // the default parameter file
    }
};

TEST_F(ExchangeTest, CardWithoutSetipGetsTheCurrentSettings) {
    // With no request on the card, the exchange writes the template from the settings and the
    // report from what is in force.
    ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_EQ(read_file(kSetip),
              "[AI_NET_CFG]\nip = 192.168.144.60\ngateway = 192.168.144.1\nnetmask = 255.255.255.0\n\n"
              "[ClientInfo]\nVideoAddress = 192.168.144.25\nVideoPort = 37256\n");
    std::string bt;
    // The build time changes from build to build, so it is read back, checked by its prefix, and
    // then used in the exact comparison of the report.
    ASSERT_EQ(inifile_getstr_value(bt, "BUILD_INFO:BT", nullptr, kCurip), 0);
    EXPECT_EQ(bt.rfind("Build Time: ", 0), 0u);
    EXPECT_EQ(read_file(kCurip), section_line("AI_NET_CFG") + kv_line("ip", "192.168.144.60") +
                                     kv_line("gateway", "192.168.144.1") + kv_line("netmask", "255.255.255.0") +
                                     section_line("ClientInfo") + kv_line("VideoAddress", "192.168.144.25") +
                                     kv_line("VideoPort", "37256") + section_line("FW_VERSION") +
                                     kv_line("AI_Version", "1.1.0") + section_line("BUILD_INFO") + kv_line("BT", bt) +
                                     kv_line("BV", "Last Changed Rev: 2640"));
    // Writing the template and the report must stage nothing, reboot nothing and leave the
    // parameter file as it was.
    EXPECT_FALSE(exists(kPending));
    EXPECT_TRUE(reboot_times().empty());
    EXPECT_EQ(read_file(kParam), kDefaultText);
}

TEST_F(ExchangeTest, ValidChangeIsStagedAndRebootsOnce) {
    // The request changes ip and gateway but repeats the netmask already in force.
    write_file(kSetip, setip_text("192.168.1.10", "255.255.255.0", "192.168.1.1"));
    testing::internal::CaptureStdout();
    const double start = monotonic_now();
    ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // A CHANGE line is printed for each key that differs and for no other key, as the two absence
    // checks below confirm.
    for (const char* line : {"CHANGE: AI_NET_CFG:ip [192.168.144.60] -> [192.168.1.10]",
                             "CHANGE: AI_NET_CFG:gateway [192.168.144.1] -> [192.168.1.1]"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(out.find("CHANGE: AI_NET_CFG:netmask"), std::string::npos);  // unchanged
    EXPECT_EQ(out.find("CHANGE: ClientInfo"), std::string::npos);
    EXPECT_EQ(pending_value("AI_NET_CFG:ip"), "192.168.1.10");
    EXPECT_EQ(pending_value("AI_NET_CFG:gateway"), "192.168.1.1");
    EXPECT_EQ(pending_value("AI_NET_CFG:netmask"), "255.255.255.0");
    // The change goes only to the staged file; the parameter file and the in-memory record keep
    // their values until the restart.
    EXPECT_EQ(read_file(kParam), kDefaultText);
    EXPECT_STREQ(get_net_config()->ip, "192.168.144.60");  // in force until the restart
    const auto times = reboot_times();
    ASSERT_EQ(times.size(), 1u);
    // One reboot is recorded, at least one second after the exchange began.
    EXPECT_GE(times[0] - start, 1.0);

    // The netmask too.
    std::remove(kRebootLog);
    write_file(kSetip, setip_text("192.168.1.10", "255.255.0.0", "192.168.1.1"));
    testing::internal::CaptureStdout();
    ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("CHANGE: AI_NET_CFG:netmask [255.255.255.0] -> [255.255.0.0]"),
              std::string::npos);
    EXPECT_EQ(pending_value("AI_NET_CFG:netmask"), "255.255.0.0");
    EXPECT_EQ(reboot_times().size(), 1u);
}

// Each case carries text the validator must print for that rejection, plus "IpCheckValid". The one
// case with an empty log is accepted instead.
TEST_F(ExchangeTest, RejectedSettingsStageNothingAndDoNotReboot) {
    const struct {
        const char* ip;
        const char* netmask;
        const char* gateway;
        const char* log;
    } cases[] = {
        {"192.168.1.255", "255.255.255.0", "192.168.1.1", "check_ipv4_address 182"},
        {"0.1.2.3", "255.255.255.0", "0.1.2.1", "check_ipv4_address 177"},
        {"224.0.0.1", "255.255.255.0", "224.0.0.2", "check_ipv4_address 177"},
        {"0.0.0.0", "255.255.255.0", "192.168.1.1", "check_ipv4_address 172"},
        {"192.168.1.10", "255.0.255.0", "192.168.1.1", "check_subnet_mask_address 205"},
        {"192.168.1.10", "255.255.255.0", "10.0.0.1", "check_gateway_address 238"},
        {"192.168.1.10", "0.0.0.0", "230.0.0.1", "check_gateway_address 243"},
        {"192.168.01.10", "255.255.255.0", "192.168.1.1", "check_network_address_string 138"},
        {"\"1;reboot\"", "255.255.255.0", "192.168.1.1", "check_network_address_string 144"},
        {"192.168.1.10", "255.255.255.0", "\"1.2.3.4;reboot\"", "check_network_address_string 144"},
        {"192.168.1.10", "255.255.255.0", "192.168.1.1;reboot", ""},  // ";reboot" is a note: valid
        {"192.168.100.1001", "255.255.255.0", "192.168.100.1", "longer than 15 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.netmask + " " + c.gateway);
        // A staged file or reboot left by the accepted case would otherwise make a later rejected
        // case look as if it had staged or rebooted.
        std::remove(kPending);
        std::remove(kRebootLog);
        write_file(kSetip, setip_text(c.ip, c.netmask, c.gateway));
        testing::internal::CaptureStdout();
        ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // The accepted case: text after ';' in the gateway is taken as a note. The address before
        // it is staged and one reboot follows.
        if (c.log[0] == '\0') {
            EXPECT_EQ(pending_value("AI_NET_CFG:gateway"), "192.168.1.1");
            EXPECT_EQ(reboot_times().size(), 1u);
            continue;
        }
        // A rejected case must print its reason, print no CHANGE line, stage nothing and record no
        // reboot.
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
        EXPECT_NE(out.find("IpCheckValid"), std::string::npos);
        EXPECT_EQ(out.find("CHANGE:"), std::string::npos);
        EXPECT_FALSE(exists(kPending));
        EXPECT_TRUE(reboot_times().empty());
    }
    // No case touches the parameter file.
    EXPECT_EQ(read_file(kParam), kDefaultText);
}

TEST_F(ExchangeTest, CameraChangeAloneDropsTheLinkWithoutReboot) {
    tcp_client_info_t* tc = get_tcp_client_info();
    // The link is marked up so the test can see whether the exchange drops it.
    tc->link_up = 1;
    write_file(kSetip, setip_text("192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.26"));
    // Only the camera address differs. It takes effect at once in the record and the client info
    // and is also staged for the next start, but there is no reboot.
    ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_EQ(tc->link_up.load(), 0u);
    EXPECT_STREQ(tc->camera_ip, "192.168.144.26");
    EXPECT_STREQ(get_net_config()->VideoAddress, "192.168.144.26");
    EXPECT_EQ(get_net_config()->VideoPort, 37256u);
    EXPECT_EQ(pending_value("ClientInfo:VideoAddress"), "192.168.144.26");
    EXPECT_EQ(pending_value("AI_NET_CFG:ip"), "192.168.144.60");
    EXPECT_TRUE(reboot_times().empty());
    // curip.txt shows what was in force when the card was read.
    std::string v;
    // The report is written before the request is applied, so it still shows .25.
    ASSERT_EQ(inifile_getstr_value(v, "ClientInfo:VideoAddress", nullptr, kCurip), 0);
    EXPECT_EQ(v, "192.168.144.25");

    // The same file on the next mount changes nothing.
    tc->link_up = 1;
    // The card still holds the .26 request, which now equals what is in force. Nothing differs, so
    // the link stays up.
    ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_EQ(tc->link_up.load(), 1u);
}

// A want of 37256 stands for "keep whatever port is in force"; the loop replaces it with before.
// The five rejected cases come first, while the port is still 37256. Then 65535 and 1 are each
// accepted in turn, and each drops the link.
TEST_F(ExchangeTest, VideoPortOutsideOneTo65535KeepsTheCurrentPort) {
    const struct {
        const char* line;
        uint32_t want;
    } cases[] = {
        {"", 37256},
        {"VideoPort = 0\n", 37256},
        {"VideoPort = -1\n", 37256},
        {"VideoPort = 70000\n", 37256},
        {"VideoPort = abc\n", 37256},
        {"VideoPort = 65535\n", 65535},
        {"VideoPort = 1\n", 1},
    };
    tcp_client_info_t* tc = get_tcp_client_info();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        tc->link_up = 1;
        const uint32_t before = get_net_config()->VideoPort;
        write_file(kSetip, setip_text("192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.25", c.line));
        ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
        // For example, for "VideoPort = 0" before is 37256 and want becomes 37256, so the link
        // must stay up. For "VideoPort = 1" before is 65535 and want is 1, so the link must drop.
        const uint32_t want = c.want == 37256 ? before : c.want;
        EXPECT_EQ(get_net_config()->VideoPort, want);
        EXPECT_EQ(tc->link_up.load(), want == before ? 1u : 0u);
        // When the port moves, both the client info and the staged file must carry the new value.
        if (want != before) {
            EXPECT_EQ(tc->camera_port, want);
            EXPECT_EQ(pending_value("ClientInfo:VideoPort"), std::to_string(want));
        }
    }
    EXPECT_TRUE(reboot_times().empty());
}

// No request from a card leaves the module's address, in force or staged
// for the next start, equal to the camera's: the camera link would reach
// the module's own TCP 37256 server and evict its client.
TEST_F(ExchangeTest, CardNeverGivesTheModuleAndTheCameraOneAddress) {
    // Each case gives the card's request, an optional address staged beforehand, and the expected
    // outcome. Each refused line must be printed exactly once.
    const struct {
        const char* name;
        const char* staged_ip;  // staged by a set-IP change before the card, or ""
        const char* ip;         // the card's request
        const char* gateway;
        const char* camera;
        const char* want_next_ip;  // the module's address from the next start
        const char* want_camera;
        std::vector<std::string> refused;
    } cases[] = {
        {"camera asks for the module's address in force", "", "192.168.144.60", "192.168.144.1", "192.168.144.60",
         "192.168.144.60", "192.168.144.25",
         {"ClientInfo:VideoAddress [192.168.144.60] is the module's own address, [192.168.144.25] kept"}},
        {"camera asks for the module's staged address", "192.168.144.61", "192.168.144.61", "192.168.144.1",
         "192.168.144.61", "192.168.144.61", "192.168.144.25",
         {"ClientInfo:VideoAddress [192.168.144.61] is the module's own address"}},
        {"both ask for one new address", "", "192.168.144.70", "192.168.144.1", "192.168.144.70", "192.168.144.70",
         "192.168.144.25", {"ClientInfo:VideoAddress [192.168.144.70] is the module's own address"}},
        {"module asks for the camera's address", "", "192.168.144.25", "192.168.144.1", "192.168.144.25",
         "192.168.144.60", "192.168.144.25",
         {"AI_NET_CFG:ip [192.168.144.25] is the camera's address, [192.168.144.60] kept"}},
        {"the two swap", "", "192.168.144.25", "192.168.144.1", "192.168.144.60", "192.168.144.60",
         "192.168.144.25",
         {"AI_NET_CFG:ip [192.168.144.25] is the camera's address",
          "ClientInfo:VideoAddress [192.168.144.60] is the module's own address"}},
        {"camera moves off the module's new address", "", "192.168.144.25", "192.168.144.1", "192.168.144.40",
         "192.168.144.25", "192.168.144.40", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again for every case, so files, the record and the reboot log start fresh.
        ExchangeTest::SetUp();
        if (c.staged_ip[0] != '\0') {
            // extern_set_net_config returns 1 when the staged address changes, as it does here
            // from .60 to .61.
            ASSERT_EQ(extern_set_net_config(c.staged_ip, "255.255.255.0", "192.168.144.1", "AI_NET_CFG"), 1);
        }
        tcp_client_info_t* tc = get_tcp_client_info();
        tc->link_up = 1;
        write_file(kSetip, setip_text(c.ip, "255.255.255.0", c.gateway, c.camera));
        testing::internal::CaptureStdout();
        ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        for (const std::string& line : c.refused) {
            EXPECT_EQ(ini_test::count(out, line), 1) << line << "\n" << out;
        }
        // The camera moves only when the expected camera address differs from the default .25.
        // Only then is a CHANGE line printed and the link dropped.
        const bool camera_moves = std::strcmp(c.want_camera, "192.168.144.25") != 0;
        EXPECT_EQ(out.find("CHANGE: ClientInfo:VideoAddress") != std::string::npos, camera_moves) << out;
        EXPECT_STREQ(get_net_config()->VideoAddress, c.want_camera);
        EXPECT_EQ(tc->link_up.load(), camera_moves ? 0u : 1u);
        EXPECT_STREQ(get_net_config()->ip, "192.168.144.60") << "in force until the restart";
        // Without a staged file, the next start keeps the .60 in force.
        const std::string next_ip = exists(kPending) ? pending_value("AI_NET_CFG:ip") : "192.168.144.60";
        EXPECT_EQ(next_ip, c.want_next_ip);
        // A reboot is expected only when this exchange itself staged a new module address. In
        // "both ask for one new address", .70 is staged and the camera request is refused, so one
        // reboot. In the staged-.61 case, the card asks for what is already staged, so none.
        const bool own_staged_here = c.staged_ip[0] == '\0' && std::strcmp(c.want_next_ip, "192.168.144.60") != 0;
        EXPECT_EQ(reboot_times().size(), own_staged_here ? 1u : 0u);
    }
}

// A card's exchange file larger than the bound is neither read nor written
// (one line each), however large; one at the bound is used.
TEST_F(ExchangeTest, OversizedExchangeFilesAreLeftAlone) {
    // A valid request that also moves the camera, so using it shows in the staged file, a reboot
    // and the camera record.
    const std::string request = setip_text("192.168.1.10", "255.255.255.0", "192.168.1.1", "192.168.144.26");
    // Keys after the request: the file is read whole or not at all.
    auto padded = [&](size_t size) {
        std::string text = request;
        // The loop can overshoot by part of a key line; resize then trims or pads the text to
        // exactly size bytes.
        for (int i = 0; text.size() < size; ++i) text += "k" + std::to_string(i) + " = 1\n";
        text.resize(size, '\n');
        return text;
    };
    const std::string curip_before = "[Mine]\nnote = kept\n";
    const struct {
        const char* name;
        long long setip_size;  // written with padded(); 0: the request alone
        bool sparse;           // a hole of that size instead
        long long curip_size;  // padded with a comment after curip_before
        bool setip_used;
        bool curip_written;
    } cases[] = {
        {"setip.txt one byte over the bound", kExchangeFileMax + 1, false, 0, false, true},
        {"setip.txt of 512 MiB", 512LL << 20, true, 0, false, true},
        {"setip.txt at the bound", kExchangeFileMax, false, 0, true, true},
        {"curip.txt over the bound", 0, false, kExchangeFileMax + 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeTest::SetUp();
        if (c.sparse) {
            write_file(kSetip, "");
            // truncate extends the empty file into a hole of the given size, so no data is
            // written.
            ASSERT_EQ(truncate(kSetip, c.setip_size), 0);
        } else {
            write_file(kSetip, c.setip_size > 0 ? padded(static_cast<size_t>(c.setip_size)) : request);
        }
        std::string curip = curip_before;
        // Padding to exactly curip_size bytes: with n bytes already present, "#" + (curip_size - n
        // - 2) x's + "\n" adds curip_size - n more.
        if (c.curip_size > 0) curip += "#" + std::string(static_cast<size_t>(c.curip_size) - curip.size() - 2, 'x') + "\n";
        write_file(kCurip, curip);
        // The sparse file is not read back, so the test never loads 512 MiB.
        const std::string setip_text_before = c.sparse ? "" : read_file(kSetip);

        testing::internal::CaptureStdout();
        ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // "left alone" is printed once when either file is over the limit and not at all
        // otherwise.
        EXPECT_EQ(ini_test::count(out, "left alone"), c.setip_used && c.curip_written ? 0 : 1) << out;
        EXPECT_EQ(exists(kPending), c.setip_used);
        EXPECT_EQ(reboot_times().size(), c.setip_used ? 1u : 0u);
        EXPECT_STREQ(get_net_config()->VideoAddress, c.setip_used ? "192.168.144.26" : "192.168.144.25");
        if (c.setip_used) {
            EXPECT_EQ(pending_value("AI_NET_CFG:ip"), "192.168.1.10");
        }
        if (!c.sparse) {
            // The request file is never rewritten when it exists, even when it is ignored.
            EXPECT_EQ(read_file(kSetip), setip_text_before) << "the request file is only read";
        }
        std::string v;
        const int got = inifile_getstr_value(v, "FW_VERSION:AI_Version", nullptr, kCurip);
        // When the report is written, the firmware version can be read from it. Otherwise the
        // oversized report must keep every byte it had.
        if (c.curip_written) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(v, "1.1.0");
        } else {
            EXPECT_EQ(read_file(kCurip), curip);
        }
    }
}

// A card too full for the request file's template gets none, not an empty
// one that a later insertion would keep; with room again it gets it whole.
TEST_F(ExchangeTest, FullCardGetsTheTemplateWholeOrNotAtAll) {
    // A 16 KiB tmpfs over /mnt gives a card the test can fill completely. If the mount fails, the
    // test returns before the guard exists, so nothing is unmounted.
    ASSERT_EQ(mount("tmpfs", "/mnt", "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    struct unmount_card {
        // Detaches the card on every way out of the test, including failed ASSERTs, so later tests
        // see /mnt as before.
        ~unmount_card() { umount2("/mnt", MNT_DETACH); }
    } unmount_at_end;
    {
        std::ofstream fill("/mnt/filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Writes and flushes 4 KiB at a time until a write or flush fails, which leaves the card
        // with no room.
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
        }
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The failure is printed with the system's error text. Neither the request file nor a leftover
    // .new file may remain.
    EXPECT_NE(out.find("create file /mnt/setip.txt error"), std::string::npos) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    EXPECT_FALSE(exists(kSetip));
    EXPECT_FALSE(exists(std::string(kSetip) + ".new"));

    // With space freed, the next tick must write the whole template.
    std::remove("/mnt/filler");
    ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_EQ(read_file(kSetip), setip_text("192.168.144.60", "255.255.255.0", "192.168.144.1"));
    EXPECT_TRUE(reboot_times().empty());
}

TEST_F(ExchangeTest, FailedStagingDoesNotReboot) {
    // With no parameter file, staging has no base to build on.
    std::remove(kParam);  // nothing to stage into
    write_file(kSetip, setip_text("192.168.1.10", "255.255.255.0", "192.168.1.1"));
    testing::internal::CaptureStdout();
    ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The exchange prints why nothing was staged; a failed stage must not lead to a restart.
    EXPECT_NE(out.find("network settings not staged, no restart"), std::string::npos);
    EXPECT_FALSE(exists(kPending));
    EXPECT_TRUE(reboot_times().empty());
}

TEST_F(ExchangeTest, SetIpTaskEntryPoints) {
    // The set-IP command's task: the netmask is always given in full.
    EXPECT_EQ(extern_set_net_config(" 192.168.144.70 ", "255.255.255.0", "192.168.144.1", "AI_NET_CFG"), 1);
    EXPECT_EQ(pending_value("AI_NET_CFG:ip"), "192.168.144.70");
    // While .70 waits for the restart, the address in force is a change of
    // what is staged; asked for again, nothing differs.
    EXPECT_EQ(extern_set_net_config("192.168.144.60", "255.255.255.0", "192.168.144.1", "AI_NET_CFG"), 1);
    EXPECT_EQ(pending_value("AI_NET_CFG:ip"), "192.168.144.60");
    // The same request again differs from nothing staged, so it returns 0.
    EXPECT_EQ(extern_set_net_config("192.168.144.60", "255.255.255.0", "192.168.144.1", "AI_NET_CFG"), 0);
    // Only the AI_NET_CFG section is accepted here; the staged ip stays .60.
    EXPECT_EQ(extern_set_net_config("192.168.144.71", "255.255.255.0", "192.168.144.1", "Other"), 0);
    // The trailing "\r\n" is stripped. The camera address and port take effect in the record at
    // once and are staged too, without touching the staged ip.
    EXPECT_EQ(extern_tcp_client_info("192.168.144.27\r\n", 37257), 0);
    EXPECT_STREQ(get_net_config()->VideoAddress, "192.168.144.27");
    EXPECT_EQ(get_net_config()->VideoPort, 37257u);
    EXPECT_EQ(pending_value("ClientInfo:VideoAddress"), "192.168.144.27");
    EXPECT_EQ(pending_value("ClientInfo:VideoPort"), "37257");
    EXPECT_EQ(pending_value("AI_NET_CFG:ip"), "192.168.144.60");
}

// A card inserted while a change of the module's address waits for the
// restart gets a request file that asks for the staged address, so the
// exchange does not undo the change.
TEST_F(ExchangeTest, NewCardKeepsAChangeThatWaitsForTheRestart) {
    // Stages .61 and gateway .2 before the card arrives.
    ASSERT_EQ(extern_set_net_config("192.168.144.61", "255.255.255.0", "192.168.144.2", "AI_NET_CFG"), 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("CHANGE:"), std::string::npos) << out;
    // The template carries the staged values, not those in force, so reading it back produces no
    // CHANGE and no reboot.
    EXPECT_EQ(read_file(kSetip), setip_text("192.168.144.61", "255.255.255.0", "192.168.144.2"));
    EXPECT_EQ(pending_value("AI_NET_CFG:ip"), "192.168.144.61");
    EXPECT_EQ(pending_value("AI_NET_CFG:gateway"), "192.168.144.2");
    EXPECT_TRUE(reboot_times().empty());
}

// Several entries go into the file as one replace: all of them, or none
// when one cannot be written back.
TEST_F(ExchangeTest, SeveralEntriesAreWrittenTogetherOrNotAtAll) {
    // Three entries are written in one replace, including a section the file does not yet have.
    // Keys not named, such as GeoCode, are carried over from the parameter file.
    ASSERT_EQ(inifile_set_values({{"AI_NET_CFG", "ip", "192.168.144.61"},
                                  {"ClientInfo", "VideoPort", "40000"},
                                  {"Extra", "note", "new section"}},
                                 0, kParam),
              0);
    EXPECT_EQ(pending_value("AI_NET_CFG:ip"), "192.168.144.61");
    EXPECT_EQ(pending_value("ClientInfo:VideoPort"), "40000");
    EXPECT_EQ(pending_value("Extra:note"), "new section");
    EXPECT_EQ(pending_value("Local:GeoCode"), "CN");
    // Staging never writes the parameter file itself.
    EXPECT_EQ(read_file(kParam), kDefaultText);

    const std::string before = read_file(kPending);
    // The double quote in one value makes the whole call return -1. The valid ip entry in the same
    // call must not be written either, so the staged file stays byte for byte.
    EXPECT_EQ(inifile_set_values({{"AI_NET_CFG", "ip", "192.168.144.62"}, {"Local", "GeoCode", "U\"S"}}, 0, kParam),
              -1);
    EXPECT_EQ(read_file(kPending), before);
}

// The start never takes the module's own address for the camera's: its
// camera link would reach the module's own TCP 37256 server.
TEST_F(DeviceTest, StartNeverUsesTheOwnAddressForTheCamera) {
    // Cases: a camera address equal to the module's falls back to the default .25. If the default
    // is also the module's own address, no camera address is used at all. A distinct address is
    // used as given.
    const struct {
        const char* ip;
        const char* camera;
        const char* want;
        const char* log;
    } cases[] = {
        {"192.168.144.61", "192.168.144.61",
         "192.168.144.25", "ClientInfo:VideoAddress [192.168.144.61] is the module's own address, use default"},
        {"192.168.144.25", "192.168.144.25", "",
         "ClientInfo:VideoAddress [192.168.144.25] is the module's own address, no camera address in force"},
        {"192.168.144.61", "192.168.144.26", "192.168.144.26", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.camera);
        *get_net_config() = net_config_t{"192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.25", 37256};
        write_file(kParam, std::string("[AI_NET_CFG]\nip = ") + c.ip +
                               "\ngateway = 192.168.144.1\nnetmask = 255.255.255.0\n[ClientInfo]\nVideoAddress = " +
                               c.camera + "\nVideoPort = 37256\n");
        testing::internal::CaptureStdout();
        ASSERT_EQ(ai_product_param_init(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(get_net_config()->ip, c.ip);
        EXPECT_STREQ(get_net_config()->VideoAddress, c.want);
        if (c.log[0] != '\0') {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("is the module's own address"), std::string::npos) << out;
        }
    }
    // Restores the defaults on eth0 and in the record for the tests that follow.
    write_file(kParam, kDefaultText);
    *get_net_config() = net_config_t{"192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.25", 37256};
    ASSERT_EQ(ai_product_param_init(), 0);
}

// A new card's exchange cut at any of its writes: the next insertion finds
// either no request file or the whole template (never a torn or empty one
// that it would keep), and completes both files.
TEST_F(ExchangeTest, CardExchangeCutAtAnyWriteIsCompletedByTheNextInsertion) {
    // SET_IP_TOOL run in card mode performs one card exchange. power_cut::run with cut 0 runs it
    // to the end; with cut k, as used here, the process is killed at its k-th file change.
    const std::vector<std::string> argv = {SET_IP_TOOL, "card"};
    const auto fresh_card = [] {
        for (const char* p : {kSetip, kCurip}) std::remove(p);
    };
    fresh_card();
    // The uncut run gives the number of file changes, which sets how many cut points are tried.
    const power_cut::outcome whole = power_cut::run(argv, 0);
    ASSERT_EQ(whole.status, 0);
    ASSERT_GT(whole.changes, 0);
    const std::string templ = setip_text("192.168.144.60", "255.255.255.0", "192.168.144.1");
    for (int cut = 1; cut <= whole.changes; ++cut) {
        SCOPED_TRACE("cut at file change " + std::to_string(cut) + " of " + std::to_string(whole.changes));
        fresh_card();
        ASSERT_TRUE(power_cut::run(argv, cut).killed);
        // A request file left by a cut may exist only as the whole template, never torn or empty.
        if (exists(kSetip)) {
            EXPECT_EQ(read_file(kSetip), templ) << "left by the cut";
        }
        // The next insertion must complete both files, whatever the cut left.
        ASSERT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
        EXPECT_EQ(read_file(kSetip), templ);
        std::string v;
        EXPECT_EQ(inifile_getstr_value(v, "FW_VERSION:AI_Version", nullptr, kCurip), 0);
        EXPECT_EQ(v, "1.1.0");
    }
    // Card-mode exchanges, cut or not, stage nothing and never reboot.
    EXPECT_FALSE(exists(kPending));
    EXPECT_TRUE(reboot_times().empty());
}

// A set-IP change cut short at any of its writes (the process killed there,
// as by a power cut): the next start uses all the old settings or all the
// new ones, never a mix, and never its own address for the camera.
TEST_F(ExchangeTest, SetIpChangeCutAtAnyWriteGivesAllOrNothing) {
    // The settings in force before every run. An all-old result is compared field by field against
    // these.
    const net_config_t old_cfg{"192.168.144.60", "255.255.255.0", "192.168.144.1", "192.168.144.25", 37256};
    const struct {
        const char* ip;
        const char* gateway;
        const char* camera;
        uint32_t port;
    } cases[] = {
        {"192.168.144.25", "192.168.144.1", "192.168.144.60", 37256},  // module and camera swap addresses
        {"192.168.144.61", "192.168.144.2", "192.168.144.26", 40000},
    };
    // Each run and each cut starts from the default parameter file with nothing staged.
    const auto fresh = [&] {
        std::remove(kPending);
        write_file(kParam, kDefaultText);
    };
    // Simulates the restart after a cut: the record goes back to the old settings, start-up
    // applies any staged file, then the result is read from the record.
    const auto next_start = [&] {
        *get_net_config() = old_cfg;
        ASSERT_EQ(iniparam_init(), 0);
        ASSERT_EQ(ai_product_param_init(), 0);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.gateway + " " + c.camera + ":" + std::to_string(c.port));
        const std::vector<std::string> argv = {SET_IP_TOOL, c.ip, c.gateway, c.camera, std::to_string(c.port)};
        fresh();
        const power_cut::outcome whole = power_cut::run(argv, 0);
        // A status of 1 means the tool staged the module's own settings.
        ASSERT_EQ(whole.status, 1) << "the module's own settings staged";
        ASSERT_GT(whole.changes, 0);
        for (int cut = 1; cut <= whole.changes; ++cut) {
            SCOPED_TRACE("cut at file change " + std::to_string(cut) + " of " + std::to_string(whole.changes));
            fresh();
            ASSERT_TRUE(power_cut::run(argv, cut).killed);
            next_start();
            const net_config_t* nc = get_net_config();
            // Old and new are compared as whole sets of ip, gateway, camera address and port. A
            // mix of the two fails the expectation, and the message shows every field.
            const bool all_old = std::strcmp(nc->ip, old_cfg.ip) == 0 &&
                                 std::strcmp(nc->gateway, old_cfg.gateway) == 0 &&
                                 std::strcmp(nc->VideoAddress, old_cfg.VideoAddress) == 0 &&
                                 nc->VideoPort == old_cfg.VideoPort;
            const bool all_new = std::strcmp(nc->ip, c.ip) == 0 && std::strcmp(nc->gateway, c.gateway) == 0 &&
                                 std::strcmp(nc->VideoAddress, c.camera) == 0 && nc->VideoPort == c.port;
            EXPECT_TRUE(all_old || all_new) << "module " << nc->ip << " gateway " << nc->gateway << ", camera "
                                            << nc->VideoAddress << ":" << nc->VideoPort;
            // In the swap case, all-new means module .25 and camera .60, so even a correct result
            // must keep the two addresses apart.
            EXPECT_STRNE(nc->VideoAddress, nc->ip);
        }
    }
    // Leaves the default settings staged out, applied and on eth0 for the tests that follow.
    fresh();
    next_start();
}

}  // namespace
