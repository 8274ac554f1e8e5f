// The sysfs GPIO functions against the sandbox's fake GPIO tree.
#include "misc/gpio/hal_gpio.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "misc/misc_test_util.h"

namespace {

using misc_test::gpio_file;
using misc_test::read_file;
using misc_test::write_file;

// Both control files read back as exactly four bytes, the decimal number followed by NULs, so the
// functions write a fixed-size buffer and not just the digits.
TEST(HalGpio, ExportWritesTheLineNumberPaddedToFourBytes) {
    ASSERT_EQ(HAL_GPIO_Export(43), 0);
    EXPECT_EQ(read_file("/sys/class/gpio/export"), std::string("43\0\0", 4));
    ASSERT_EQ(HAL_GPIO_UNExport(41), 0);
    EXPECT_EQ(read_file("/sys/class/gpio/unexport"), std::string("41\0\0", 4));
}

TEST(HalGpio, DirectionAndValueFiles) {
    ASSERT_EQ(HAL_GPIO_SetDir(42, "out"), 0);
    EXPECT_EQ(read_file(gpio_file(42, "direction")), "out");
    ASSERT_EQ(HAL_GPIO_SetDir(42, "in"), 0);
    EXPECT_EQ(read_file(gpio_file(42, "direction")), "in");

    ASSERT_EQ(HAL_GPIO_SetBitVal(42, 1), 0);
    EXPECT_EQ(read_file(gpio_file(42, "value")), std::string("1\0\0\0", 4));
    // Seeded with -1 so that a read which never stores into v cannot pass as level 1 or 0.
    int v = -1;
    ASSERT_EQ(HAL_GPIO_GetBitVal(42, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(HAL_GPIO_SetBitVal(42, 0), 0);
    EXPECT_EQ(read_file(gpio_file(42, "value")), std::string("0\0\0\0", 4));
    ASSERT_EQ(HAL_GPIO_GetBitVal(42, &v), 0);
    EXPECT_EQ(v, 0);
}

TEST(HalGpio, ReadsTheDigitAndNewlineTheKernelWrites) {
    // Written the way the kernel formats it, a digit and a newline, not in the four-byte form
    // SetBitVal leaves.
    write_file(gpio_file(41, "value"), "1\n");
    int v = -1;
    ASSERT_EQ(HAL_GPIO_GetBitVal(41, &v), 0);
    EXPECT_EQ(v, 1);
    write_file(gpio_file(41, "value"), "0\n");
    ASSERT_EQ(HAL_GPIO_GetBitVal(41, &v), 0);
    EXPECT_EQ(v, 0);
}

// An empty value file must not read as level 0 (the reset button's
// "pressed").
TEST(HalGpio, EmptyValueFileIsAFailedRead) {
    write_file(gpio_file(41, "value"), "");
    int v = 7;
    // A result of -1 with v still 7 shows that the out parameter is left untouched on a failed
    // read.
    EXPECT_EQ(HAL_GPIO_GetBitVal(41, &v), -1);
    EXPECT_EQ(v, 7);
    write_file(gpio_file(41, "value"), "1\n");
}

TEST(HalGpio, MissingLineLogsAndFails) {
    struct Case {
        const char* what;
        std::function<int()> call;
        std::string message;
    };
    int v = 0;
    // Line 99 has no directory in the tree: group 12, bit 3.
    const Case cases[] = {
        {"dir", [] { return HAL_GPIO_SetDir(99, "out"); }, "fail direction[out] gpio grp[12] bitNum[3]"},
        {"get", [&v] { return HAL_GPIO_GetBitVal(99, &v); }, "fail to open gpio grp[12] bitNum[3]"},
        {"set", [] { return HAL_GPIO_SetBitVal(99, 1); }, "fail to open gpio grp[12] bitNum[3]"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so a message logged by one case cannot satisfy another
        // case's search.
        misc_test::LogCapture log;
        log.start();
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_NE(log.stop().find(c.message), std::string::npos) << c.what;
    }
}

TEST(HalGpio, ExportFailsWhenTheControlFileIsMissing) {
    const std::string saved = read_file("/sys/class/gpio/export");
    // The file is moved aside and renamed back at the end; the checks in between are EXPECTs, so a
    // failure still reaches the restore.
    ASSERT_EQ(std::rename("/sys/class/gpio/export", "/sys/class/gpio/export.away"), 0);
    misc_test::LogCapture log;
    log.start();
    EXPECT_EQ(HAL_GPIO_Export(43), -1);
    EXPECT_NE(log.stop().find("fail to export gpio grp[5] bitNum[3]"), std::string::npos);
    ASSERT_EQ(std::rename("/sys/class/gpio/export.away", "/sys/class/gpio/export"), 0);
}

}  // namespace
