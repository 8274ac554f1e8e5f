// Archive operations with real peers: archives made by 7zz at test time,
// digests from Python's hashlib, names and passwords that a shell would
// have taken as commands.
#include "ai/ai_system_op.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/ai_log_capture.h"
#include "misc/config_ini/test_util.h"
#include "misc/process/process_run.h"

namespace {

namespace fs = std::filesystem;
using ini_test::read_file;
using ini_test::TempDir;
using ini_test::write_file;

// Makes a header-encrypted archive of the files of src_dir.
void make_archive(const std::string& archive, const std::string& src_dir, const std::string& password) {
    // Captures stderr so that a failed ASSERT shows 7zz's own message. "-mhe=on" encrypts the
    // headers, so even listing the archive needs the password. "--" ends the switches, so an
    // archive name such as "-dash.7z" is taken as a name. "src/." stores the folder's contents,
    // which puts config.json at the archive root.
    process_options o;
    o.capture_stderr = true;
    const process_result r =
        process_run({"/usr/bin/7zz", "a", "-p" + password, "-mhe=on", "--", archive, src_dir + "/."}, o);
    // A failed ASSERT in a void helper returns only from the helper; the calling test carries on.
    ASSERT_TRUE(r.ok()) << r.output;
}

// Runs 7zz a with the given switches and members from the working
// directory, header-encrypted with password.
void seven_zip(const std::string& archive, const std::string& password, const std::vector<std::string>& switches,
               const std::vector<std::string>& members) {
    // -mx=1 picks the fastest compression. The caller's switches go in before "--" so that 7zz
    // reads them as switches and the members after it as names.
    std::vector<std::string> argv{"/usr/bin/7zz", "a", "-p" + password, "-mhe=on", "-mx=1"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back("--");
    argv.push_back(archive);
    argv.insert(argv.end(), members.begin(), members.end());
    process_options o;
    o.capture_stderr = true;
    const process_result r = process_run(argv, o);
    ASSERT_TRUE(r.ok()) << r.output;
}

// print with end='' leaves no newline, so the output is exactly the 32 hex characters and compares
// directly. EXPECT is used because ASSERT cannot appear in a function that returns a value.
std::string python_md5(const std::string& path) {
    const process_result r = process_run(
        {"/usr/bin/python3", "-c",
         "import hashlib,sys; print(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest(), end='')", path});
    EXPECT_TRUE(r.ok());
    return r.output;
}

// Runs in a fresh directory, which is also the working directory, so that
// relative names and a shell's side effects land there.
class ArchiveTest : public ::testing::Test {
protected:
    // The fixture moves into the temporary directory, so the tests use relative names and any
    // stray file a shell creates would land where it is checked.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
        fs::create_directory("src");
        write_file("src/config.json", "{\"model_file\":\"m.om\"}\n");
    }
    // Restores the old directory before the members are destroyed, so the process is no longer
    // inside dir_ when it is removed.
    void TearDown() override { fs::current_path(old_cwd_); }

    TempDir dir_;
    fs::path old_cwd_;
};

// The wrong password differs only in its last character. The failed attempt must leave no output
// file behind, and a missing archive or a null archive name must fail.
TEST_F(ArchiveTest, UnpacksWithTheRightPasswordOnly) {
    make_archive("pkg.7z", "src", "abcdefghij");
    EXPECT_EQ(aso_decompression_use_shell_7z("pkg.7z", "wrong", "abcdefghiX"), -1);
    EXPECT_FALSE(fs::exists("wrong/config.json"));
    EXPECT_EQ(aso_decompression_use_shell_7z("pkg.7z", "out", "abcdefghij"), 0);
    EXPECT_EQ(read_file("out/config.json"), "{\"model_file\":\"m.om\"}\n");
    EXPECT_EQ(aso_decompression_use_shell_7z("missing.7z", "out2", "abcdefghij"), -1);
    EXPECT_EQ(aso_decompression_use_shell_7z(nullptr, "out2", "x"), -1);
}

// The existing output file is not overwritten: the call still succeeds and the old content stays.
TEST_F(ArchiveTest, ExistingFilesAreKept) {
    make_archive("pkg.7z", "src", "pw");
    fs::create_directory("out");
    write_file("out/config.json", "old");
    EXPECT_EQ(aso_decompression_use_shell_7z("pkg.7z", "out", "pw"), 0);
    EXPECT_EQ(read_file("out/config.json"), "old");
}

// Every case must succeed and unpack normally. No "marker" file may appear, which would show that
// some text ran as a command. The log must name the archive but never the password. "-pdash" and
// "-out" look like 7zz switches.
TEST_F(ArchiveTest, NamesAndPasswordsAreNeverCommands) {
    struct Case {
        std::string archive, out_dir, password;
    } cases[] = {
        {"$(touch marker).7z", "$(touch marker)", "$(touch marker)#1"},
        {";touch marker;.7z", ";touch marker;", ";touch marker;#2"},
        {"with space.7z", "out dir", "pass word with spaces"},
        {"-dash.7z", "-out", "-pdash"},
        {"`touch marker`.7z", "o|touch marker", "x && touch marker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        make_archive(c.archive, "src", c.password);
        ai_test::LogCapture log;
        log.start();
        EXPECT_EQ(aso_decompression_use_shell_7z(c.archive.c_str(), c.out_dir.c_str(), c.password.c_str()), 0);
        const std::string text = log.stop();
        EXPECT_EQ(read_file(c.out_dir + "/config.json"), "{\"model_file\":\"m.om\"}\n");
        EXPECT_FALSE(fs::exists("marker"));
        EXPECT_NE(text.find("File " + c.archive + " decompressed successfully."), std::string::npos) << text;
        EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    }
}

TEST_F(ArchiveTest, PasswordIsNotLoggedOnFailure) {
    make_archive("pkg.7z", "src", "right-secret");
    ai_test::LogCapture log;
    log.start();
    EXPECT_EQ(aso_decompression_use_shell_7z("pkg.7z", "out", "wrong-secret"), -1);
    EXPECT_EQ(aso_decompression_use_shell_7z("pkg.7z", "out", "two\nlines"), -1);
    const std::string text = log.stop();
    EXPECT_NE(text.find("Failed to decompress file: pkg.7z"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("lines"), std::string::npos) << text;
}

// The checked unpacking reads the archive's own listing first: members
// that would land outside the folder or are links are refused by that
// check (7zz itself would rewrite them and unpack the rest), and nothing at
// all is unpacked then.
TEST_F(ArchiveTest, CheckedUnpackRefusesMembersOutsideTheFolderAndLinks) {
    // evil.txt sits outside src, and keys_link is a symbolic link. Working from inside src keeps
    // the member names relative. -spf keeps the absolute and "../" names as given, and -snl stores
    // the link as a link instead of its target.
    write_file("evil.txt", "evil\n");
    fs::create_directory("src/sub");
    write_file("src/sub/model.om", "model");
    fs::create_symlink("/etc/passwd", "src/keys_link");
    const std::string here = fs::current_path().string();
    fs::current_path("src");
    seven_zip("../plain.7z", "pw", {}, {"config.json", "sub"});
    seven_zip("../absolute.7z", "pw", {"-spf"}, {"config.json", here + "/evil.txt"});
    seven_zip("../dotdot.7z", "pw", {"-spf"}, {"config.json", "../evil.txt"});
    seven_zip("../link.7z", "pw", {"-snl"}, {"config.json", "keys_link"});
    fs::current_path(here);
    struct Case {
        const char* archive;
        const char* password;
        int want;
        std::string logged;
    } cases[] = {
        {"plain.7z", "pw", 0, "File plain.7z decompressed successfully."},
        {"absolute.7z", "pw", -1, "member [" + here + "/evil.txt] is not a relative path inside the package"},
        {"dotdot.7z", "pw", -1, "member [../evil.txt] is not a relative path inside the package"},
        {"link.7z", "pw", -1, "member [keys_link] is a link or a special file"},
        {"plain.7z", "wrong", -1, "Failed to decompress file: plain.7z"},
        {"missing.7z", "pw", -1, "Failed to decompress file: missing.7z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        // The password is part of the name, so plain.7z, which is opened twice, gets a separate
        // output folder each time.
        const std::string out = std::string("out_") + c.archive + "_" + c.password;
        ai_test::LogCapture log;
        log.start();
        EXPECT_EQ(aso_decompression_checked(c.archive, out.c_str(), c.password, ASO_PACKAGE_MAX_UNPACKED), c.want);
        const std::string text = log.stop();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        if (c.want == 0) {
            EXPECT_EQ(read_file(out + "/config.json"), "{\"model_file\":\"m.om\"}\n");
            EXPECT_EQ(read_file(out + "/sub/model.om"), "model");
        } else {
            // A refused archive must not even create its output folder.
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

// The listing's sizes are what counts, before anything is written: over
// the bound, or more than the free space less the reserve, nothing is
// unpacked.
TEST_F(ArchiveTest, CheckedUnpackBoundsTheUnpackedSize) {
    // 8u << 20 is 8388608 bytes of zeros. They compress to under 64 KiB, so only the sizes in the
    // listing, not the archive size, can trigger the bound. small.7z is then made from config.json
    // alone.
    std::ofstream("src/zeros.bin", std::ios::binary).close();
    fs::resize_file("src/zeros.bin", 8u << 20);
    make_archive("zeros.7z", "src", "pw");
    EXPECT_LT(fs::file_size("zeros.7z"), 64u * 1024);
    fs::remove("src/zeros.bin");
    make_archive("small.7z", "src", "pw");

    // A file system of 20 MiB: 8 MiB do not fit beside the 16 MiB reserve.
    fs::create_directory("small_fs");
    // Mounting tmpfs needs privilege; without it the test stops here. With 20 MiB and a 16 MiB
    // reserve, about 4 MiB is left, which is less than 8 MiB.
    ASSERT_EQ(::mount("tmpfs", "small_fs", "tmpfs", 0, "size=20m"), 0) << std::strerror(errno);
    struct Case {
        const char* archive;
        const char* out;
        uint64_t bound;
        int want;
        const char* logged;
    } cases[] = {
        {"zeros.7z", "big", 4u << 20, -1, "more than the 4194304 allowed"},
        {"zeros.7z", "small_fs/out", ASO_PACKAGE_MAX_UNPACKED, -1, " of them kept free"},
        {"zeros.7z", "fits", 9u << 20, 0, "decompressed successfully"},
        {"small.7z", "small_fs/out", ASO_PACKAGE_MAX_UNPACKED, 0, "decompressed successfully"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " into " + c.out);
        ai_test::LogCapture log;
        log.start();
        EXPECT_EQ(aso_decompression_checked(c.archive, c.out, "pw", c.bound), c.want);
        const std::string text = log.stop();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        // config.json exists exactly when the call succeeded, which confirms that nothing is
        // partly written on refusal.
        EXPECT_EQ(fs::exists(std::string(c.out) + "/config.json"), c.want == 0);
    }
    EXPECT_EQ(fs::file_size("fits/zeros.bin"), 8u << 20);
    ::umount2("small_fs", MNT_DETACH);
}

TEST(CompareMd5, Table) {
    TempDir dir;
    const std::string file = dir.file("models.7z");
    // 1 MiB plus 333 bytes gives a length that is no multiple of a block. Truncating i*131 + i/7
    // to char gives bytes that do not repeat with a short period.
    std::string data(1024 * 1024 + 333, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
    write_file(file, data);
    const std::string empty = dir.file("empty");
    write_file(empty, "");
    const std::string md5 = python_md5(file);
    ASSERT_EQ(md5.size(), 32u);
    std::string upper = md5;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string other = md5;
    // Flips character 5 between '0' and '1', so "other" always differs from md5 in exactly one
    // digit.
    other[5] = other[5] == '0' ? '1' : '0';
    std::string non_hex = md5;
    non_hex[31] = 'g';
    const struct {
        std::string path, expected;
        int want;
    } cases[] = {
        {file, md5, 0},
        {file, upper, 0},
        {empty, python_md5(empty), 0},
        {file, md5.substr(0, 16), -1},
        {file, "", -1},
        {file, md5.substr(0, 31), -1},
        {file, md5 + "0", -1},
        {file, non_hex, -1},
        {file, other, -1},
        {dir.file("missing"), "d41d8cd98f00b204e9800998ecf8427e", -1},
        {dir.path(), "d41d8cd98f00b204e9800998ecf8427e", -1},  // a directory is no file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.expected);
        EXPECT_EQ(aso_compare_md5(c.path.c_str(), c.expected.c_str()), c.want);
    }
    EXPECT_EQ(aso_compare_md5(file.c_str(), nullptr), -1);
}

TEST(CompareMd5, MismatchIsLogged) {
    TempDir dir;
    const std::string file = dir.file("m.bin");
    write_file(file, "abc");
    ai_test::LogCapture log;
    log.start();
    EXPECT_EQ(aso_compare_md5(file.c_str(), "00000000000000000000000000000000"), -1);
    const std::string text = log.stop();
    // In the message the computed digest comes first in brackets and the expected one second,
    // joined by "=x=".
    EXPECT_NE(text.find("models MD5 value of file " + file +
                        " is not correct, [900150983cd24fb0d6963f7d28e17f72] =x= [00000000000000000000000000000000]"),
              std::string::npos)
        << text;
}

TEST(SignFile, Table) {
    const std::string hex = "0123456789abcdef0123456789ABCDEF";
    const struct {
        std::string text;
        int want;
        std::string out;
    } cases[] = {
        {"models.7z = " + hex + "\n", 0, hex},
        {"models.7z =" + hex, 0, hex},
        {"models.7z =   " + hex + "  \nsecond = line\n", 0, hex},
        {"models.7z " + hex + "\n", -1, "untouched"},
        {"", -1, "untouched"},
        {"\nmodels.7z = " + hex + "\n", -1, "untouched"},
        {"models.7z = " + hex.substr(0, 31) + "\n", -1, "untouched"},
        {"models.7z = " + hex.substr(0, 31) + "z\n", -1, "untouched"},
        {"models.7z = \n", -1, "untouched"},
    };
    TempDir dir;
    const std::string path = dir.file("models.7z.sign");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(path, c.text);
        // 33 bytes hold 32 hex digits plus the terminator. On every failure the buffer must keep
        // "untouched".
        char out[33] = "untouched";
        EXPECT_EQ(aso_get_md5_in_signfile(path.c_str(), out), c.want);
        EXPECT_EQ(std::string(out), c.out);
    }
    char out[33] = "untouched";
    // A missing sign file returns 1, not -1, and also leaves the output buffer untouched.
    EXPECT_EQ(aso_get_md5_in_signfile(dir.file("missing").c_str(), out), 1);
    EXPECT_EQ(std::string(out), "untouched");
}

TEST(KernelModules, NamesThatAreNoModuleAreRefused) {
    // Never run for real here: the sandbox keeps the module capability.
    for (const char* name : {static_cast<const char*>(nullptr), "", "-f", "--force"}) {
        EXPECT_EQ(aso_load_kernel_module(name, "a=1"), -1);
        EXPECT_EQ(aso_unload_kernel_module(name), -1);
    }
    // Asking whether a null name is loaded answers 0.
    EXPECT_EQ(aso_is_module_loaded(nullptr), 0);
}

}  // namespace
