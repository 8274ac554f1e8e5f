// Log-file encryption inside the device sandbox, checked against the openssl
// command as an outside reference, with the sandbox's test key in
// /app/cfg/keys/log.key.
#include "encrypt/encryptfile.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "misc/misc_test_util.h"
#include "misc/storage/storage.h"
#include "misc/storage/storage_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage_test::read_file;
using storage_test::run;
using storage_test::wait_until;
using storage_test::write_file;

// Raw logs are read from kRaw, encrypted copies go to kEnc, and kWork holds the openssl command's
// scratch files.
const std::string kRaw = "/app/log/raw_log";
const std::string kEnc = "/run/log/enc_log";
const std::string kKeyFile = "/app/cfg/keys/log.key";
const std::string kWork = "/tmp/enc_work";

// Lower-case hex, two digits per byte, as the openssl -K and -iv options take it.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A trailing newline is dropped so the key compares as its 32 raw bytes.
std::string test_key() {
    std::string k = read_file(kKeyFile);
    if (!k.empty() && k.back() == '\n') k.pop_back();
    return k;
}

// Bytes are seeded, so the same seed gives the same content on every run.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Decrypts an encrypted file with the openssl command: key from the key
// setting, the first 16 bytes as the vector, the rest as ciphertext.
std::string openssl_decrypt(const std::string& enc_path) {
    std::string enc = read_file(enc_path);
    if (enc.size() < 16) return "<short>";
    // Everything after the 16-byte vector is written out as the ciphertext.
    write_file(kWork + "/cipher", enc.substr(16));
    // An old plain file is removed first so a failed run cannot pass with stale output.
    std::remove((kWork + "/plain").c_str());
    int rc = run("openssl enc -d -aes-256-cbc -K " + hex(test_key()) + " -iv " + hex(enc.substr(0, 16)) + " -in " +
                 kWork + "/cipher -out " + kWork + "/plain 2>/dev/null");
    // The marker strings never equal real plaintext, so a failed decryption fails the comparison.
    if (rc != 0) return "<openssl failed>";
    return read_file(kWork + "/plain");
}

// Maps file name to content for one folder level; a missing folder gives an empty map because the
// error code is swallowed.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename().string()] = read_file(e.path());
    return out;
}

void clear_dir(const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
}

class EncryptTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_dir(kRaw);
        clear_dir(kEnc);
        clear_dir(kWork);
        // AES-256 needs a 32-byte key; anything else stops the test before encryption is tried.
        ASSERT_EQ(test_key().size(), 32u) << "the sandbox provides a 32-byte test key";
        // The key is loaded before each test, and deinit_encrypt in TearDown undoes init_encrypt
        // for the tests that start the thread.
        ASSERT_EQ(encrypt_key_load(), 0);
    }
    void TearDown() override { deinit_encrypt(); }
    misc_test::LogCapture log_;
};

// Worked sizes: 300000 bytes is an exact multiple of 16, so it gets a full 16-byte padding block
// plus the 16-byte vector, 300032; 15 bytes pads to one block, 16 + 16 = 32.
TEST_F(EncryptTest, OpensslRestoresEveryFileAndSizesFollowThePadding) {
    // plain size -> encrypted size: 16 bytes of vector, then whole blocks
    // with a full block of padding on an exact multiple.
    const std::map<std::string, std::pair<size_t, size_t>> files = {
        {"ai.log", {1000, 1024}}, {"ai.log.0", {0, 32}},    {"ai.log.1", {15, 32}},
        {"ai.log.2", {16, 48}},   {"ai.log.3", {1024, 1056}}, {"ai.log.log", {300000, 300032}},
    };
    unsigned seed = 1;
    std::map<std::string, std::string> plain;
    for (const auto& [name, sizes] : files) {
        plain[name] = random_bytes(sizes.first, seed++);
        write_file(kRaw + "/" + name, plain[name]);
    }
    // These names do not start with ai.log, so they must not get copies.
    write_file(kRaw + "/x.log", "not a log of ours");
    write_file(kRaw + "/other.txt", "neither");

    ASSERT_EQ(log_file_encrypt_and_record(), 0);

    // Every "log" in the name becomes "enc", so ai.log.log becomes ai.enc.enc.
    const std::map<std::string, std::string> names = {
        {"ai.log", "ai.enc"},     {"ai.log.0", "ai.enc.0"}, {"ai.log.1", "ai.enc.1"},
        {"ai.log.2", "ai.enc.2"}, {"ai.log.3", "ai.enc.3"}, {"ai.log.log", "ai.enc.enc"},
    };
    std::map<std::string, std::string> want_names;
    // The reverse map finds which raw file an encrypted name came from.
    for (const auto& [from, to] : names) want_names[to] = from;
    auto got = tree(kEnc);
    // Exactly six copies are expected, one per ai.log file.
    ASSERT_EQ(got.size(), names.size());
    for (const auto& [enc_name, data] : got) {
        ASSERT_TRUE(want_names.count(enc_name)) << enc_name;
        const std::string& from = want_names[enc_name];
        EXPECT_EQ(data.size(), files.at(from).second) << enc_name;
        EXPECT_EQ(openssl_decrypt(kEnc + "/" + enc_name), plain[from]) << enc_name;
    }
    // Nothing half-made is left beside the output folder.
    for (const auto& e : fs::directory_iterator("/run/log"))
        EXPECT_TRUE(e.path() == kEnc) << "left over: " << e.path();
}

TEST_F(EncryptTest, EachPassDrawsANewVector) {
    const std::string text = "the same log text\n";
    write_file(kRaw + "/ai.log", text);
    ASSERT_EQ(log_file_encrypt_and_record(), 0);
    const std::string first = read_file(kEnc + "/ai.enc");
    ASSERT_EQ(log_file_encrypt_and_record(), 0);
    const std::string second = read_file(kEnc + "/ai.enc");
    // The same text encrypted twice must start with different vectors and so differ as a whole.
    EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
    EXPECT_NE(first, second);
    // The first copy is saved aside because the second pass overwrote ai.enc; both must still
    // decrypt to the text.
    write_file(kWork + "/first.enc", first);
    EXPECT_EQ(openssl_decrypt(kWork + "/first.enc"), text);
    EXPECT_EQ(openssl_decrypt(kEnc + "/ai.enc"), text);
}

TEST_F(EncryptTest, DecryptUndoesTheOpensslCommand) {
    const std::string text = random_bytes(777, 42);
    const std::string iv = random_bytes(16, 43);
    write_file(kWork + "/p", text);
    ASSERT_EQ(run("openssl enc -e -aes-256-cbc -K " + hex(test_key()) + " -iv " + hex(iv) + " -in " + kWork +
                  "/p -out " + kWork + "/c"),
              0);
    const std::string cipher = read_file(kWork + "/c");
    // 777 bytes pad up to 49 blocks of 16, which is 784.
    ASSERT_EQ(cipher.size(), 784u);
    // Sixteen bytes of slack leave room for a final block in the output.
    std::vector<unsigned char> out(cipher.size() + 16);
    int n = 0;
    const std::string key = test_key();
    ASSERT_EQ(decrypt(reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()),
                      reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(iv.data()), out.data(), &n),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n)), text);

    // A wrong key fails on the padding (or, rarely, gives other bytes).
    std::string wrong = key;
    // One flipped bit in the first key byte is enough to make the key wrong.
    wrong[0] ^= 1;
    int m = 0;
    int rc = decrypt(reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()),
                     reinterpret_cast<const unsigned char*>(wrong.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()), out.data(), &m);
    EXPECT_TRUE(rc == -1 || std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(m)) != text);
}

TEST_F(EncryptTest, NameRewriting) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"ai.log", "ai.enc"}, {"ai.log.2", "ai.enc.2"}, {"ai.log.log", "ai.enc.enc"}, {"x", "x"},
                 {"loglog", "encenc"}};
    for (const Case& c : cases) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        replaceSubstring(buf, "log", "enc");
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // A longer replacement is cut to the 1,024-byte buffer.
    char buf[1024];
    std::string many;
    // 341 copies of "log" are 1023 bytes; with "logs" the result would be 1364, so it is cut to
    // 1023 characters plus the terminator.
    for (int i = 0; i < 341; ++i) many += "log";
    std::snprintf(buf, sizeof buf, "%s", many.c_str());
    replaceSubstring(buf, "log", "logs");
    EXPECT_EQ(std::string(buf).size(), 1023u);
    // starts_with returns 1 or 0; x.log does not start with ai.log.
    EXPECT_EQ(starts_with("ai.log.1", "ai.log"), 1);
    EXPECT_EQ(starts_with("x.log", "ai.log"), 0);
}

// A pass that cannot write its new copy leaves the previous copy whole; a
// FIFO or folder named like a log is skipped without holding the pass.
TEST_F(EncryptTest, FailedPassKeepsThePreviousCopy) {
    write_file(kRaw + "/ai.log", "first text\n");
    ASSERT_EQ(log_file_encrypt_and_record(), 0);
    const std::string good = read_file(kEnc + "/ai.enc");
    // A 10-byte text pads to one block, and with the vector that makes 32 bytes.
    ASSERT_EQ(good.size(), 32u);

    write_file(kRaw + "/ai.log", "second text, longer than the first\n");
    // A folder at the temporary file's path makes the new copy impossible to create.
    fs::create_directories("/run/log/.ai.enc.tmp");  // the temporary file cannot be made
    // A FIFO and a folder named like logs must be skipped rather than opened and waited on.
    ASSERT_EQ(mkfifo((kRaw + "/ai.log.fifo").c_str(), 0644), 0);
    fs::create_directories(kRaw + "/ai.log.d");
    log_.start();
    // The pass still returns 0 although one file failed; the errors show only in the log.
    EXPECT_EQ(log_file_encrypt_and_record(), 0);
    std::string out = log_.stop();
    EXPECT_NE(out.find("Error opening output file."), std::string::npos) << out;
    EXPECT_NE(out.find("Error opening input file."), std::string::npos) << out;
    EXPECT_NE(out.find("encrypt_file_func error"), std::string::npos) << out;
    // The failed pass must leave the earlier copy byte for byte.
    EXPECT_EQ(read_file(kEnc + "/ai.enc"), good);
    EXPECT_EQ(openssl_decrypt(kEnc + "/ai.enc"), "first text\n");
    EXPECT_FALSE(fs::exists(kEnc + "/ai.enc.fifo"));
    EXPECT_FALSE(fs::exists(kEnc + "/ai.enc.d"));
    // The blocking folder is removed so later tests can write ai.enc again.
    fs::remove_all("/run/log/.ai.enc.tmp");
}

TEST_F(EncryptTest, MissingOrShortKeyMakesNoCopies) {
    write_file(kRaw + "/ai.log", "secret log\n");
    const std::string saved = read_file(kKeyFile);
    for (const char* variant : {"missing", "short"}) {
        SCOPED_TRACE(variant);
        clear_dir(kEnc);
        if (std::string(variant) == "missing") fs::remove(kKeyFile);
        else write_file(kKeyFile, saved.substr(0, 31) + "\n");
        log_.start();
        const std::string warn = "log key /app/cfg/keys/log.key missing or not 32 bytes: no encrypted log copies";
        // init_encrypt succeeds without a usable key; the missing key is only reported by the
        // thread.
        ASSERT_EQ(init_encrypt(), 0);
        // The thread has looked at the key; a pass would follow at once.
        EXPECT_TRUE(log_.wait_for_line(warn, 20.0));
        deinit_encrypt();
        std::string out = log_.stop();
        // One warning; the pass does not run.
        size_t at = out.find(warn);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find(warn, at + 1), std::string::npos) << out;
        if (at != std::string::npos) {
            // The text from the previous newline up to the warning is the line's prefix, which
            // must carry a warning level.
            const size_t begin = out.rfind('\n', at);
            const std::string line = out.substr(begin == std::string::npos ? 0 : begin, at - begin);
            EXPECT_TRUE(line.find("WARNING") != std::string::npos || line.find("SYS-2") != std::string::npos)
                << line;
        }
        EXPECT_TRUE(fs::is_empty(kEnc));
        // Direct encryption is refused with -1 while no key is loaded.
        EXPECT_EQ(encrypt_file_func((kRaw + "/ai.log").c_str(), (kEnc + "/ai.enc").c_str()), -1);
    }
    write_file(kKeyFile, saved);
    // The key file is restored with owner-only permissions after being rewritten.
    chmod(kKeyFile.c_str(), 0600);
}

// The thread is never stopped in the running process: it must not abort
// the program when the process ends.
TEST(EncryptThreadDeathTest, ProcessEndsCleanlyWithTheThreadRunning) {
    // The threadsafe style runs the child in a freshly started process, so the encrypt thread
    // starts there alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Exit once the thread runs: its first pass has made a copy.
            std::error_code ec;
            fs::remove(kEnc + "/ai.enc", ec);
            write_file(kRaw + "/ai.log", "running\n");
            init_encrypt();
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!fs::exists(kEnc + "/ai.enc") && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            std::exit(fs::exists(kEnc + "/ai.enc") ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The process ends while a pass is in progress: the pass is finished before
// OpenSSL's own exit clean-up runs, so every file of it gets a whole copy
// (a clean-up first would leave the rest of the pass without its cipher).
TEST(EncryptThreadDeathTest, ExitFinishesThePassInProgress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kFiles = 400;
    std::error_code ec;
    // The output folder is removed so that the child's first copy is what makes it non-empty.
    fs::remove_all(kEnc, ec);
    for (int i = 0; i < kFiles; ++i) {
        write_file(kRaw + "/ai.log." + std::to_string(i), "line " + std::to_string(i) + "\n");
    }
    EXPECT_EXIT(
        {
            init_encrypt();
            // Exit as soon as the pass has made its first copy.
            auto begun = [] {
                std::error_code e;
                return fs::exists(kEnc, e) && !fs::is_empty(kEnc, e);
            };
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!begun() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            std::exit(begun() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    // After the child is gone, each copy must decrypt with the first 16 bytes as its vector to
    // exactly its line; a copy of 16 bytes or fewer counts as not whole.
    const std::string key = test_key();
    int whole = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string enc = read_file(kEnc + "/ai.enc." + std::to_string(i));
        std::vector<unsigned char> plain(enc.size() + 16);
        int n = 0;
        if (enc.size() > 16 &&
            decrypt(reinterpret_cast<const unsigned char*>(enc.data()) + 16, static_cast<int>(enc.size() - 16),
                    reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(enc.data()), plain.data(), &n) == 0 &&
            std::string(plain.begin(), plain.begin() + n) == "line " + std::to_string(i) + "\n") {
            ++whole;
        }
        // The 400 raw files are removed so later tests do not copy them.
        fs::remove(kRaw + "/ai.log." + std::to_string(i), ec);
    }
    EXPECT_EQ(whole, kFiles);
}

class EncryptCardTest : public EncryptTest {
protected:
    void SetUp() override {
        EncryptTest::SetUp();
        // Mounts are recorded and the card is reset to a fat32 image before each card test.
        storage_test::MountRecorder::get().install();
        storage_test::MountRecorder::get().reset();
        storage_test::reset_card();
        storage_test::set_card_device(storage_test::card_image("fat32"));
        storage_test::set_partitions(storage_test::kPartitionsCard);
        write_file("/run/devroot/reboot-record-only", "");
    }
    void TearDown() override {
        EncryptTest::TearDown();
        // The card is unmounted and detached even if a test failed while it was mounted.
        if (StorageIsMounted()) StorageUnMount();
        umount2(storage_test::kCardDir.c_str(), MNT_DETACH);
        storage_test::reset_card();
    }
    void mount_card() {
        // The card device must be found before it can be mounted.
        ASSERT_EQ(storage_find_mmcblk(), 0);
        ASSERT_EQ(StorageMount(), 0);
        ASSERT_EQ(StorageIsMounted(), 1);
    }
};

TEST_F(EncryptCardTest, MountedCardGetsTheEncryptedTree) {
    mount_card();
    fs::create_directories("/mnt/log");
    // A file left from before must be gone once the card's folder matches kEnc.
    write_file("/mnt/log/stale.enc", "from an earlier start");
    write_file(kRaw + "/ai.log", "current\n");
    write_file(kRaw + "/ai.log.0", random_bytes(5000, 7));

    const std::string key = test_key();
    log_.start();
    ASSERT_EQ(init_encrypt(), 0);
    // The first pass runs at once.
    EXPECT_TRUE(wait_until([] { return tree("/mnt/log") == tree(kEnc) && tree(kEnc).size() == 2; }, 10s));
    deinit_encrypt();
    std::string out = log_.stop();
    EXPECT_EQ(tree("/mnt/log"), tree(kEnc));
    EXPECT_EQ(openssl_decrypt("/mnt/log/ai.enc"), "current\n");
    // No side folder may remain after the card copy is swapped in.
    EXPECT_FALSE(fs::exists("/mnt/log.new"));
    EXPECT_FALSE(fs::exists("/mnt/log.old"));
    // The captured log must never contain the key bytes.
    EXPECT_EQ(out.find(key), std::string::npos) << "the key is never logged";
}

TEST_F(EncryptCardTest, FullCardKeepsItsPreviousLogs) {
    // A card of 256 KiB.
    ASSERT_EQ(mount("tmpfs", storage_test::kCardDir.c_str(), "tmpfs", 0, "size=256k"), 0);
    mount_card();
    write_file(kRaw + "/ai.log", "small\n");
    ASSERT_EQ(log_file_encrypt_and_record(), 0);
    ASSERT_EQ(encrypt_copy_to_card(), 0);
    const auto previous = tree("/mnt/log");
    ASSERT_EQ(previous.size(), 1u);

    // Logs larger than what the card has left.
    write_file(kRaw + "/ai.log.0", random_bytes(150000, 1));
    write_file(kRaw + "/ai.log.1", random_bytes(150000, 2));
    ASSERT_EQ(log_file_encrypt_and_record(), 0);
    // The copy fails with -1, and the card keeps the previous tree with no side folder left.
    EXPECT_EQ(encrypt_copy_to_card(), -1);
    EXPECT_EQ(tree("/mnt/log"), previous);
    EXPECT_FALSE(fs::exists("/mnt/log.new"));
}

}  // namespace
