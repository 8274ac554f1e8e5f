/*
 * Tests the checksum and CRC functions: known values and result widths over "123456789", the
 * per-kind function tables, the first entries of the CRC tables, empty input, continuation from an
 * initial value, and agreement with an outside Python reference. The reference test writes
 * deterministic samples into one binary file, runs python3 on it through popen, and compares the
 * printed hex line by line with each sample in the same order.
 */
#include "data_struct/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Lets a string literal be passed where the check functions take a uint8_t pointer.
const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct CheckCase {
    const char* name;
    check_func_t fn;
    uint32_t value;  // over "123456789"
    // The value each function is expected to return: the number of bytes its result occupies.
    int width;
};

TEST(Check, CheckValuesAndWidths) {
    const CheckCase cases[] = {
        {"head_none_check", head_none_check, 0x55, 1},
        {"data_none_check", data_none_check, 0x66, 1},
        {"sum_check_8bits", sum_check_8bits, 0xDD, 1},
        {"sum_check_32bits", sum_check_32bits, 0x1DD, 4},
        {"crc_check_8bites", crc_check_8bites, 0xA1, 1},
        {"crc_check_16bites", crc_check_16bites, 0x31C3, 2},
        {"crc_check_32bites", crc_check_32bites, 0x89A1897F, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filler that makes a function which never writes out fail the value check.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(c.fn(bytes("123456789"), 9, &out), c.width);
        EXPECT_EQ(out, c.value);
    }
    uint32_t out = 0xDEADBEEF;
    // With length 0 a null pointer is accepted: the 8-bit sum returns width 1 and value 0.
    EXPECT_EQ(sum_check_8bits(nullptr, 0, &out), 1);
    EXPECT_EQ(out, 0u);
    // The same value as for "123456789", so head_none_check does not depend on its input.
    EXPECT_EQ(head_none_check(bytes("x"), 1, &out), 1);
    EXPECT_EQ(out, 0x55u);
}

// Both tables hold the none check at index 0 and the 8-bit sum at 1; at index 2 the head table has
// the 8-bit CRC and the data table the 16-bit one.
TEST(Check, FuncTablesByKind) {
    EXPECT_EQ(head_check_func_tab[0], head_none_check);
    EXPECT_EQ(head_check_func_tab[1], sum_check_8bits);
    EXPECT_EQ(head_check_func_tab[2], crc_check_8bites);
    EXPECT_EQ(data_check_func_tab[0], data_none_check);
    EXPECT_EQ(data_check_func_tab[1], sum_check_8bits);
    EXPECT_EQ(data_check_func_tab[2], crc_check_16bites);
}

TEST(Check, TablesStartAsDefined) {
    EXPECT_EQ(crc8_tab[0], 0x00);
    EXPECT_EQ(crc8_tab[1], 0x5E);
    EXPECT_EQ(crc8_tab[2], 0xBC);
    EXPECT_EQ(crc8_tab[3], 0xE2);
    EXPECT_EQ(crc16_tab[0], 0x0000);
    EXPECT_EQ(crc16_tab[1], 0x1021);
    EXPECT_EQ(crc16_tab[2], 0x2042);
    EXPECT_EQ(crc16_tab[3], 0x3063);
    EXPECT_EQ(crc32_tab[0], 0x00000000u);
    EXPECT_EQ(crc32_tab[1], 0x04C11DB7u);
    EXPECT_EQ(crc32_tab[2], 0x09823B6Eu);
    EXPECT_EQ(crc32_tab[3], 0x0D4326D9u);
}

TEST(Check, NoBytesGiveTheInitialValue) {
    // Each initial value is cast to the function's width, so 0xFFFFFFFF is passed as 0xFF to
    // CRC8_cal and as 0xFFFF to the 16-bit ones.
    for (uint32_t init : {0u, 1u, 0xA5u, 0xFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(CRC8_cal(nullptr, 0, static_cast<uint8_t>(init)), static_cast<uint8_t>(init));
        EXPECT_EQ(CRC16_cal(nullptr, 0, static_cast<uint16_t>(init)), static_cast<uint16_t>(init));
        EXPECT_EQ(cal_crc16_none_table(nullptr, 0, static_cast<uint16_t>(init)), static_cast<uint16_t>(init));
        EXPECT_EQ(CRC32_cal(nullptr, 0, init), init);
    }
}

// The CRCs continue from an initial value, so a buffer may be checked in pieces.
TEST(Check, PiecewiseEqualsWhole) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(4099);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    const uint32_t n = static_cast<uint32_t>(buf.size());
    // Cuts at 0 and n leave one piece empty; the others split near the start and well inside the
    // buffer.
    for (uint32_t cut : {0u, 1u, 7u, 8u, 9u, 1000u, n}) {
        SCOPED_TRACE(cut);
        // The CRC of the first cut bytes, started from 0, becomes the initial value for the
        // remaining n - cut bytes, and the result must equal one pass over all n.
        EXPECT_EQ(CRC32_cal(buf.data() + cut, n - cut, CRC32_cal(buf.data(), cut, 0)), CRC32_cal(buf.data(), n, 0));
        EXPECT_EQ(CRC16_cal(buf.data() + cut, n - cut, CRC16_cal(buf.data(), cut, 0)), CRC16_cal(buf.data(), n, 0));
        EXPECT_EQ(CRC8_cal(buf.data() + cut, n - cut, CRC8_cal(buf.data(), cut, 0)), CRC8_cal(buf.data(), n, 0));
    }
}

// An independent reference: Debian's python3 with binascii (CRC-16/XMODEM)
// and crcmod (CRC-32 and CRC-8 by their polynomials).
constexpr const char* kReference = R"(
import binascii, struct, sys
import crcmod
crc32 = {}
crc8 = {}
def f32(init):
    if init not in crc32:
        crc32[init] = crcmod.mkCrcFun(0x104C11DB7, initCrc=init, rev=False, xorOut=0)
    return crc32[init]
def f8(init):
    if init not in crc8:
        crc8[init] = crcmod.mkCrcFun(0x131, initCrc=init, rev=True, xorOut=0)
    return crc8[init]
data = open(sys.argv[1], 'rb').read()
pos = 0
while pos < len(data):
    n, i8, i16, i32 = struct.unpack_from('<IBHI', data, pos)
    pos += 11
    buf = data[pos:pos + n]
    pos += n
    print('%02x %04x %08x' % (f8(i8)(buf), binascii.crc_hqx(buf, i16), f32(i32)(buf)))
)";

// One reference input: the bytes, and the initial value given to each of the three CRCs.
struct Sample {
    std::vector<uint8_t> data;
    uint8_t init8;
    uint16_t init16;
    uint32_t init32;
};

// A fixed seed makes the samples identical on every run: every length from 0 to 40, 200 random
// lengths below 5000, and two of about 512,000 bytes; all initial values are 0 for even short
// lengths, for every third random sample and for the first large one.
std::vector<Sample> make_samples() {
    std::mt19937 rng(20240611);
    std::vector<Sample> s;
    auto add = [&](uint32_t n, bool zero_init) {
        Sample x;
        x.data.resize(n);
        for (auto& b : x.data) b = static_cast<uint8_t>(rng());
        x.init8 = zero_init ? 0 : static_cast<uint8_t>(rng());
        x.init16 = zero_init ? 0 : static_cast<uint16_t>(rng());
        x.init32 = zero_init ? 0 : static_cast<uint32_t>(rng());
        s.push_back(std::move(x));
    };
    for (uint32_t n = 0; n <= 40; ++n) add(n, n % 2 == 0);
    for (int i = 0; i < 200; ++i) add(rng() % 5000, i % 3 == 0);
    add(512000, true);
    add(512000 + 5, false);
    return s;
}

// Returns the command's standard output, or an empty string when popen fails or the command exits
// non-zero, so the caller treats empty output as a failed run.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
    return out;
}

TEST(Check, MatchesIndependentReference) {
    // Adding the process id keeps concurrent runs from sharing files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("oculon_crc_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto script = dir / "reference.py";
    const auto input = dir / "samples.bin";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // script before python3 runs.
    std::ofstream(script) << kReference;

    const auto samples = make_samples();
    {
        // Closed at the end of the enclosing block, so every record is on disk before the
        // reference reads the file.
        std::ofstream f(input, std::ios::binary);
        for (const auto& s : samples) {
            const uint32_t n = static_cast<uint32_t>(s.data.size());
            // Each record is an 11-byte header of length, init8, init16 and init32 followed by the
            // data, written in host byte order, while the script unpacks it as little-endian.
            f.write(reinterpret_cast<const char*>(&n), 4);
            f.write(reinterpret_cast<const char*>(&s.init8), 1);
            f.write(reinterpret_cast<const char*>(&s.init16), 2);
            f.write(reinterpret_cast<const char*>(&s.init32), 4);
            f.write(reinterpret_cast<const char*>(s.data.data()), n);
        }
    }
    const std::string out = run("/usr/bin/python3 " + script.string() + " " + input.string());
    // Removed before the assertion, so a failed run leaves no files behind.
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(out.empty()) << "reference run failed";

    std::istringstream lines(out);
    size_t i = 0;
    unsigned c8, c16, c32;
    // std::hex stays set on the stream, so all three values on each line are read as hex, in the
    // order 8, 16 and 32 bits.
    while (lines >> std::hex >> c8 >> c16 >> c32) {
        // More lines than samples would index past the vector.
        ASSERT_LT(i, samples.size());
        const auto& s = samples[i];
        const uint32_t n = static_cast<uint32_t>(s.data.size());
        SCOPED_TRACE(testing::Message() << "sample " << i << ", " << n << " bytes");
        EXPECT_EQ(CRC8_cal(s.data.data(), n, s.init8), c8);
        EXPECT_EQ(CRC16_cal(s.data.data(), n, s.init16), c16);
        // The table-free 16-bit variant must give the same value as CRC16_cal.
        EXPECT_EQ(cal_crc16_none_table(s.data.data(), n, s.init16), c16);
        EXPECT_EQ(CRC32_cal(s.data.data(), n, s.init32), c32);
        ++i;
    }
    // Fewer lines than samples means the reference stopped early.
    EXPECT_EQ(i, samples.size());
}
}  // namespace
