// Parameter store on files of a temporary directory: typed reads and their
// sentinels, staging into the pending file, direct writes; and the check of
// dotted address texts.
#include "misc/config_ini/config_ini.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "misc/config_ini/ip_config.h"
#include "misc/config_ini/test_util.h"
#include "tests/log/log_started.h"

namespace {

using ini_test::exists;
using ini_test::kv_line;
using ini_test::read_file;
using ini_test::section_line;
using ini_test::TempDir;
using ini_test::write_file;

// "010" parses with automatic base to 8, the stored -9999 collides with the int sentinel, "maybe"
// is neither boolean, and ratio feeds the double read.
const std::string kStoreText = "[Net]\nip = 10.0.0.1\nport = 010\nneg = -9999\nflag = yes\nmode = maybe\nratio = 0.5\n";

TEST(IniStoreGet, SentinelTable) {
    TempDir dir;
    const std::string f = dir.file("p.ini");
    write_file(f, kStoreText);
    const std::string missing_file = dir.file("none.ini");
    // Entries are "Section:key"; the read gets def as its default, and want_rc and want_out are
    // the expected return code and output.
    const struct {
        const char* entry;
        int def;
        const std::string* path;
        int want_rc;
        int want_out;
    } ints[] = {
        {"Net:port", 0, &f, 0, 8},                   // automatic base
        {"Net:absent", -9999, &f, -1, -9999},        // the sentinel marks a missing key
        {"Net:absent", 42, &f, 0, 42},               // any other default is a value
        {"Net:neg", 0, &f, -1, -9999},               // a stored -9999 reads as missing
        {"Net:port", 0, &missing_file, -1, 12345},   // no file: out untouched
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(std::string(c.entry) + " in " + *c.path);
        // out starts at 12345, so a read that fails without writing leaves that value visible.
        int out = 12345;
        EXPECT_EQ(inifile_getint_value(&out, c.entry, c.def, c.path->c_str()), c.want_rc);
        EXPECT_EQ(out, c.want_out);
    }

    double d = 1.0;
    // Passing INI_DOUBLE_NOT_FOUND as the default makes a missing key return -1 and write the
    // sentinel into d.
    EXPECT_EQ(inifile_getdouble_value(&d, "Net:ratio", f.c_str(), INI_DOUBLE_NOT_FOUND), 0);
    EXPECT_DOUBLE_EQ(d, 0.5);
    EXPECT_EQ(inifile_getdouble_value(&d, "Net:absent", f.c_str(), INI_DOUBLE_NOT_FOUND), -1);
    EXPECT_DOUBLE_EQ(d, INI_DOUBLE_NOT_FOUND);

    int b = 7;
    // "yes" reads as 1. A value that is neither yes nor no returns -1 and stores the given
    // default, here -1.
    EXPECT_EQ(inifile_getboolean_value(&b, "Net:flag", -1, f.c_str()), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(inifile_getboolean_value(&b, "Net:mode", -1, f.c_str()), -1);  // neither yes nor no
    EXPECT_EQ(b, -1);

    char s[16];
    std::memset(s, 'z', sizeof s);
    // With no default, a missing key returns -1 and leaves the buffer unwritten, so s[0] is still
    // 'z'.
    EXPECT_EQ(inifile_getstr_value(s, 15, "Net:absent", nullptr, f.c_str()), -1);  // no default
    EXPECT_EQ(s[0], 'z');
    EXPECT_EQ(inifile_getstr_value(s, 15, "Net:absent", "dflt", f.c_str()), 0);
    EXPECT_STREQ(s, "dflt");
    // An entry without a colon names a whole section, which has no value of its own, so the
    // default is returned.
    EXPECT_EQ(inifile_getstr_value(s, 15, "Net", "dflt", f.c_str()), 0);  // a section has no value
    EXPECT_STREQ(s, "dflt");
    EXPECT_EQ(inifile_getstr_value(s, 15, "Net:ip", nullptr, missing_file.c_str()), -1);
}

// A size of 15 may fill 16 bytes, 15 characters plus the terminator. buf has one extra byte to
// catch a write past that.
TEST(IniStoreGet, StringIsTerminatedWithinSizePlusOne) {
    TempDir dir;
    const std::string f = dir.file("p.ini");
    write_file(f, "[S]\nfull = 192.168.144.100\nlong = 192.168.100.1001\nshort = ab\n");
    char buf[17];
    std::memset(buf, 'z', sizeof buf);
    ASSERT_EQ(inifile_getstr_value(buf, 15, "S:full", nullptr, f.c_str()), 0);
    EXPECT_STREQ(buf, "192.168.144.100");  // 15 characters stay whole
    std::memset(buf, 'z', sizeof buf);
    ASSERT_EQ(inifile_getstr_value(buf, 15, "S:long", nullptr, f.c_str()), 0);
    // The 16-character value is cut to its first 15 characters with the terminator at buf[15], and
    // buf[16] stays untouched.
    EXPECT_STREQ(buf, "192.168.100.100");  // cut at size, and terminated
    EXPECT_EQ(buf[16], 'z');
    std::memset(buf, 'z', sizeof buf);
    ASSERT_EQ(inifile_getstr_value(buf, 15, "S:short", nullptr, f.c_str()), 0);
    EXPECT_STREQ(buf, "ab");
    // The whole value, for callers that must reject what is too long.
    std::string whole;
    ASSERT_EQ(inifile_getstr_value(whole, "S:long", nullptr, f.c_str()), 0);
    EXPECT_EQ(whole, "192.168.100.1001");
}

// With a fourth argument of 0 the change is staged into f + ".temp", a full copy of the store
// (flag stays yes). set_value reports success as 0, while set_value_safe reports it as 1.
TEST(IniStoreSet, StagedChangesLandInPendingFileOnly) {
    TempDir dir;
    const std::string f = dir.file("param.ini");
    write_file(f, kStoreText);
    ASSERT_EQ(inifile_set_value("Net:ip", "10.0.0.2", 0, f.c_str()), 0);
    ASSERT_EQ(inifile_set_value_safe("Net", "port", "99", 0, f.c_str()), 1);
    EXPECT_EQ(read_file(f), kStoreText);  // byte-identical until the next start
    std::string v;
    ASSERT_EQ(inifile_getstr_value(v, "Net:ip", nullptr, (f + ".temp").c_str()), 0);
    EXPECT_EQ(v, "10.0.0.2");
    ASSERT_EQ(inifile_getstr_value(v, "Net:port", nullptr, (f + ".temp").c_str()), 0);
    EXPECT_EQ(v, "99");
    ASSERT_EQ(inifile_getstr_value(v, "Net:flag", nullptr, (f + ".temp").c_str()), 0);
    EXPECT_EQ(v, "yes");
    // Reads come from the named file.
    ASSERT_EQ(inifile_getstr_value(v, "Net:ip", nullptr, f.c_str()), 0);
    EXPECT_EQ(v, "10.0.0.1");
    // No intermediate ".temp.new" file remains after staging.
    EXPECT_FALSE(exists(f + ".temp.new"));
}

// With a fourth argument of 1 the named file itself is written. A missing section is appended at
// the end, header first, then the key.
TEST(IniStoreSet, MissingSectionGetsItsHeader) {
    TempDir dir;
    const std::string f = dir.file("param.ini");
    write_file(f, "[A]\nx = 1\n");
    ASSERT_EQ(inifile_set_value_safe("Local", "GeoCode", "US", 1, f.c_str()), 1);
    EXPECT_EQ(read_file(f), section_line("A") + kv_line("x", "1") + section_line("Local") + kv_line("GeoCode", "US"));
    // section_is_exist returns 1 or 0, and also 0 when the file does not exist.
    EXPECT_EQ(section_is_exist("Local", f.c_str()), 1);
    EXPECT_EQ(section_is_exist("Other", f.c_str()), 0);
    EXPECT_EQ(section_is_exist("A", dir.file("none.ini").c_str()), 0);

    // Staged: the section is looked for in the pending file.
    ASSERT_EQ(inifile_set_value_safe("New", "k", "v", 0, f.c_str()), 1);
    // The second staged key finds [New] in the pending file, so it joins that one header instead
    // of adding a second. The pending copy also carries the [Local] written directly above.
    ASSERT_EQ(inifile_set_value_safe("New", "k2", "v2", 0, f.c_str()), 1);
    EXPECT_EQ(read_file(f + ".temp"), section_line("A") + kv_line("x", "1") + section_line("Local") +
                                          kv_line("GeoCode", "US") + section_line("New") + kv_line("k", "v") +
                                          kv_line("k2", "v2"));
}

TEST(IniStoreSet, FailuresLeaveFilesAsTheyWere) {
    TempDir dir;
    const std::string f = dir.file("param.ini");
    write_file(f, kStoreText);
    // Values that would inject lines or break the quoting are refused.
    for (const char* v : {"1\"2", "1\n[Evil]", "1\r2"}) {
        SCOPED_TRACE(v);
        // A value holding a double quote, newline or carriage return is refused before any file is
        // touched: set_value gives -1 and set_value_safe gives 0.
        EXPECT_EQ(inifile_set_value("Net:ip", v, 0, f.c_str()), -1);
        EXPECT_EQ(inifile_set_value_safe("Net", "ip", v, 1, f.c_str()), 0);
    }
    EXPECT_FALSE(exists(f + ".temp"));
    EXPECT_EQ(read_file(f), kStoreText);
    // No file to start from.
    EXPECT_EQ(inifile_set_value("Net:ip", "1", 0, dir.file("none.ini").c_str()), -1);
    // A missing source file fails without creating a pending file.
    EXPECT_FALSE(exists(dir.file("none.ini.temp")));
    // A target directory that cannot take the new file.
    EXPECT_EQ(inifile_set_value("Net:ip", "1", 1, (dir.path() + "/nodir/p.ini").c_str()), -1);
}

// Four threads stage ten distinct keys each into the same pending file. The test passes only if no
// thread's rewrite of that file drops another thread's keys, so all 40 must be readable.
TEST(IniStoreSet, ConcurrentStagingLosesNothing) {
    TempDir dir;
    const std::string f = dir.file("param.ini");
    write_file(f, "[S]\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &f] {
            for (int i = 0; i < 10; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                inifile_set_value_safe("S", key.c_str(), "1", 0, f.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            const std::string entry = "S:k" + std::to_string(t) + "_" + std::to_string(i);
            int v = 0;
            // The -9999 default makes a missing key return -1, which fails the check.
            EXPECT_EQ(inifile_getint_value(&v, entry.c_str(), -9999, (f + ".temp").c_str()), 0) << entry;
        }
    }
}

// rule is the number the checker prints before "Ipaddr is invalid". Surrounding spaces are
// accepted but a tab is not, and "00" passes while "01" fails with 138.
TEST(NetworkAddressText, RulesTable) {
    const struct {
        const char* text;
        int rule;  // 0: valid
    } cases[] = {
        {"192.168.1.10", 0},    {" 192.168.1.10 ", 0}, {"0.0.0.0", 0},        {"00.0.0.255", 0},
        {"192.168.01.10", 138}, {"1.2.3", 150},        {"1.2.3.4.5", 126},    {"1.2.3.a", 144},
        {"1..2.3", 119},        {"256.1.1.1", 132},    {".1.2.3", 119},       {"1.2.3.", 119},
        {"", 119},              {"   ", 150},          {"1", 150},            {"1;reboot", 144},
        {"1.2.3.4 5", 144},     {"\t1.2.3.4", 144},    {"1.2.3.99999999999", 132},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        // The rule number is only visible in the printed message, so stdout is captured around
        // each check.
        testing::internal::CaptureStdout();
        const int rc = check_network_address_string(c.text);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.rule == 0) {
            EXPECT_EQ(rc, 0);
            // A valid text must not print the invalid message at all.
            EXPECT_EQ(out.find("Ipaddr is invalid"), std::string::npos);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(out.find("check_network_address_string " + std::to_string(c.rule) + " Ipaddr is invalid"),
                      std::string::npos)
                << out;
        }
    }
}

}  // namespace
