// Line layout, filters, raw output, assertions and the calls that no module
// makes: what reaches standard output and the log file, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "log/elog/elog_utils.h"
#include "tests/log/elog_test_util.h"

using namespace elog_test;

namespace {

// The escape byte that opens every colour code; expected lines are built from it so they hold the
// same bytes as the logger's output.
const std::string ESC = "\033";

// Fixture for line-level checks; it resets every filter and the assert hook after each test, so
// settings made by one test cannot change what a later test sees.
class ElogLine : public LoggerTest {
protected:
    // Restores the level filter to verbose with empty tag and keyword, lifts the AI tag level, and
    // removes the hook before the base teardown runs, even if the test stopped early.
    void TearDown() override {
        elog_set_filter(ELOG_LVL_VERBOSE, "", "");
        elog_set_filter_tag_lvl("AI", ELOG_LVL_VERBOSE);
        elog_assert_set_hook(nullptr);
        LoggerTest::TearDown();
    }

    // Runs one call with the logger started; returns standard output and
    // checks that the file got the same bytes.
    std::string run(const std::function<void()>& call) {
        // Emptying the directory first makes the file hold only this call's bytes, which the
        // comparison below relies on.
        clear_log_dir();
        start();
        call();
        std::string out = stop();
        // Standard output and the file must get the same bytes, so every case checks both paths at
        // once.
        EXPECT_EQ(read_file(kLogPath), out);
        return out;
    }
};

// Fixes the full layout: colour code, tag and level, the fixed time, then the file, function and
// line blocks, the message, and the reset code with the newline.
TEST_F(ElogLine, GoldenDebugLineFromMain) {
    std::string out = run([] {
        elog_output(0, ELOG_LVL_DEBUG, "SYS", "app/ss_main", "main", 48, "Initializing %s ...!", "Oculon");
    });
    EXPECT_EQ(out, ESC + "[0;37m[SYS-DEBUG][2025-01-07 10:00:00][app/ss_main][main][48] Initializing Oculon ...!" +
                       ESC + "[0m\n");
}

TEST_F(ElogLine, MacrosNameTheSourceRelativeToTheTree) {
    long line = 0;
    std::string out = run([&] {
        // The macro sits on the next line, so the expected line number is one more; moving the
        // macro call breaks this.
        line = __LINE__ + 1;
        SYS_LOGI("via %s", "macro");
    });
    // The macro call sits inside the lambda, so the function block reads operator(); the file
    // block is the path from the tree root without its extension.
    EXPECT_EQ(out, ESC + "[1;32m[SYS-INFO][" + kTime + "][tests/log/elog_line_test][operator()][" +
                       std::to_string(line) + "] via macro" + ESC + "[0m\n");
}

// Builds the process and thread ids, each padded to at least four digits, as the assert level
// prints them after the time.
std::string ids_of_this_thread() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "pid:%04d tid:%04ld", static_cast<int>(getpid()), static_cast<long>(gettid()));
    return buf;
}

// The message part is capped so the line ends at 507 bytes before the 5-byte end code (escape,
// "[0m", newline), for 512 in all; a 600-character message keeps 507 minus the header length.
TEST_F(ElogLine, LayoutTable) {
    const std::string long_msg(600, 'x');
    const std::string long_file(600, 'p');
    const std::string dbg = ESC + "[0;37m[SYS-DEBUG][" + kTime + "]";
    const std::string end = ESC + "[0m\n";
    const std::string hdr = dbg + "[a][f][1] ";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"assert level adds process and thread ids",
         [] { elog_output(0, ELOG_LVL_ASSERT, "SYS", "app/x", "fn", 7, "zero"); },
         ESC + "[22;35m[SYS-ASSERT][" + kTime + " " + ids_of_this_thread() + "][app/x][fn][7] zero" + end},
        {"error", [] { elog_output(0, ELOG_LVL_ERROR, "AI", "ai/ai", "run", 10, "e%d", 1); },
         ESC + "[1;31m[AI-ERROR][" + kTime + "][ai/ai][run][10] e1" + end},
        {"warning", [] { elog_output(0, ELOG_LVL_WARN, "SYS", "a", "f", 1, "w"); },
         ESC + "[1;33m[SYS-WARNING][" + kTime + "][a][f][1] w" + end},
        {"info", [] { elog_output(0, ELOG_LVL_INFO, "SYS", "a", "f", 1, "i"); },
         ESC + "[1;32m[SYS-INFO][" + kTime + "][a][f][1] i" + end},
        {"exit", [] { elog_output(0, ELOG_LVL_VERBOSE, "SYS", "a", "f", 1, "thread return ... [ok]"); },
         ESC + "[1;34m[SYS-EXIT][" + kTime + "][a][f][1] thread return ... [ok]" + end},
        {"five-digit line keeps its first four digits",
         [] { elog_output(0, ELOG_LVL_DEBUG, "SYS", "a", "f", 12345, "m"); }, dbg + "[a][f][1234] m" + end},
        {"no function and line 0: the file block and one blank",
         [] { elog_output(0, ELOG_LVL_DEBUG, "SYS", "app/x", nullptr, 0, "m"); }, dbg + "[app/x] m" + end},
        {"no function with a line", [] { elog_output(0, ELOG_LVL_DEBUG, "SYS", "app/x", nullptr, 12, "m"); },
         dbg + "[app/x][12] m" + end},
        {"no file, function or line: no block and no blank",
         [] { elog_output(0, ELOG_LVL_DEBUG, "SYS", nullptr, nullptr, 0, "m"); }, dbg + "m" + end},
        {"long message cut at 507, end codes kept",
         [&] { elog_output(0, ELOG_LVL_DEBUG, "SYS", "a", "f", 1, "%s", long_msg.c_str()); },
         hdr + long_msg.substr(0, 507 - hdr.size()) + end},
        {"header longer than the line",
         [&] { elog_output(0, ELOG_LVL_DEBUG, "SYS", long_file.c_str(), "f", 1, "m"); },
         (dbg + "[" + long_file).substr(0, 507) + end},
        // A wide character that the C locale cannot convert makes the format fail.
        {"failed format keeps the header only",
         [] { elog_output(0, ELOG_LVL_ERROR, "SYS", "a", "f", 1, "%ls", L"\u00e9"); },
         ESC + "[1;31m[SYS-ERROR][" + kTime + "][a][f][1] " + end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = run(c.call);
        EXPECT_EQ(out, c.expected);
        // Every line fits the line buffer and no terminating NUL leaks into the output.
        EXPECT_LE(out.size(), ELOG_LINE_BUF_SIZE);
        EXPECT_EQ(out.find('\0'), std::string::npos);
    }
}

// 507 bytes of header and text plus the 5-byte end code give exactly 512, and the end code
// survives the cut.
TEST_F(ElogLine, LongMessageFillsExactly512Bytes) {
    const std::string msg(600, 'x');
    std::string out = run([&] { elog_output(0, ELOG_LVL_ERROR, "SYS", "a", "f", 1, "%s", msg.c_str()); });
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(out.substr(507), ESC + "[0m\n");
}

// Raw output adds no colour, header or newline: of 600 characters only 511 arrive, and a formatted
// row arrives exactly as formatted.
TEST_F(ElogLine, RawOutputWritesAtMost511CharactersAsIs) {
    const std::string text(600, 'r');
    std::string out = run([&] { elog_raw_output(0, "%s", text.c_str()); });
    EXPECT_EQ(out, text.substr(0, 511));
    out = run([] { elog_raw_output(0, "%s|%d\n", "row", 7); });
    EXPECT_EQ(out, "row|7\n");
}

// Four probe lines: a is SYS debug, b is AI debug, c is AI error with the keyword, d is SYS info;
// each case lists which survive. A level filter of ERROR keeps only c, so a lower level number is
// more severe.
TEST_F(ElogLine, FilterTable) {
    struct Case {
        const char* name;
        std::function<void()> set;
        std::vector<std::string> passed;
    };
    const std::vector<Case> cases = {
        {"defaults pass every level", [] {}, {"a", "b", "c needle", "d"}},
        {"filter level", [] { elog_set_filter_lvl(ELOG_LVL_ERROR); }, {"c needle"}},
        {"filter tag", [] { elog_set_filter_tag("AI"); }, {"b", "c needle"}},
        {"keyword", [] { elog_set_filter_kw("needle"); }, {"c needle"}},
        {"tag level", [] { elog_set_filter_tag_lvl("AI", ELOG_LVL_ERROR); }, {"a", "c needle", "d"}},
        {"tag level cleared by level 5",
         [] {
             // Setting the AI tag level back to verbose, level 5, removes the limit, so all four
             // lines pass again.
             elog_set_filter_tag_lvl("AI", ELOG_LVL_ERROR);
             elog_set_filter_tag_lvl("AI", ELOG_LVL_VERBOSE);
         },
         {"a", "b", "c needle", "d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = run([&] {
            c.set();
            elog_output(0, ELOG_LVL_DEBUG, "SYS", "f", "fn", 1, "a");
            elog_output(0, ELOG_LVL_DEBUG, "AI", "f", "fn", 1, "b");
            elog_output(0, ELOG_LVL_ERROR, "AI", "f", "fn", 1, "c needle");
            elog_output(0, ELOG_LVL_INFO, "SYS", "f", "fn", 1, "d");
            // The filters are reset inside the call so the next case starts from the defaults
            // before stop collects the output.
            elog_set_filter(ELOG_LVL_VERBOSE, "", "");
            elog_set_filter_tag_lvl("AI", ELOG_LVL_VERBOSE);
        });
        std::vector<std::string> got;
        for (const char* m : {"a", "b", "c needle", "d"}) {
            // Matching "] " before the text and the escape after it finds the message between the
            // header and the end code, not a letter inside a header.
            if (out.find(std::string("] ") + m + ESC) != std::string::npos) got.push_back(m);
        }
        EXPECT_EQ(got, c.passed);
    }
}

// After log_file_deinit each output path tried here (assert, error and debug lines, raw output and
// the media result line) writes nothing to standard output or the file.
TEST_F(ElogLine, NothingAfterDeinit) {
    start();
    SYS_LOGE("before");
    log_file_deinit();
    const std::string file_before = read_file(kLogPath);
    SYS_LOGA("after");
    SYS_LOGE("after");
    SYS_LOGD("after");
    elog_raw_output(0, "after");
    media_log_func_ret(-1, "after");
    std::string out = stop();
    EXPECT_EQ(out.find("after"), std::string::npos);
    EXPECT_NE(out.find("before"), std::string::npos);
    EXPECT_EQ(read_file(kLogPath), file_before);
}

// A nonzero result gives an error line ending "fail!", zero gives a debug line ending "!"; the
// line numbers are matched loosely so they need not track the logger's source.
TEST_F(ElogLine, MediaResultLine) {
    std::string out = run([] {
        media_log_func_ret(0x1234, "vb init");
        media_log_func_ret(0, "vb init");
    });
    std::regex expected(ESC + "\\[1;31m\\[SYS-ERROR\\]\\[" + kTime +
                        "\\]\\[log/log\\]\\[media_log_func_ret\\]\\[[0-9]+\\] vb init fail!" + ESC + "\\[0m\n" +
                        ESC + "\\[0;37m\\[SYS-DEBUG\\]\\[" + kTime +
                        "\\]\\[log/log\\]\\[media_log_func_ret\\]\\[[0-9]+\\] vb init!" + ESC + "\\[0m\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

// With width 8 and 10 bytes, the second row shows two bytes and pads the six missing ones with
// three blanks each, keeping the text column aligned; 0x00 and 0x7F print as dots.
TEST_F(ElogLine, Hexdump) {
    const uint8_t data[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x00, 0x7F};
    std::string out = run([&] { elog_hexdump(0, "buf", 8, data, sizeof data, "f", "fn", 3); });
    // Per byte "%02X ", one more blank after every 8th, "   " past the end,
    // then two blanks and the printable characters.
    EXPECT_EQ(out, "D/HEX f:3 fn:buf Lenght: 10 Byte\n"
                   "D/HEX buf: 0000-0007: 41 42 43 44 45 46 47 48 " " " "  " "ABCDEFGH\n"
                   "D/HEX buf: 0008-000F: 00 7F " + std::string(6 * 3, ' ') + " " + "  " + "..\n");
}

// A level is found only after a colour code and the bracketed tag; text with neither gives -1.
TEST_F(ElogLine, FindLevelAndTag) {
    start();
    EXPECT_EQ(elog_find_lvl((ESC + "[0;37m[SYS-DEBUG]").c_str()), ELOG_LVL_DEBUG);
    EXPECT_EQ(elog_find_lvl((ESC + "[22;35m[SYS-ASSERT]").c_str()), ELOG_LVL_ASSERT);
    EXPECT_EQ(elog_find_lvl("plain"), -1);
    EXPECT_EQ(elog_find_lvl("x"), -1);
    std::size_t len = 0;
    // colour code, level name, two characters, then the tag up to a blank
    const std::string line = ESC + "[1;31mERROR: net rest";
    const char* tag = elog_find_tag(line.c_str(), ELOG_LVL_ERROR, &len);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(std::string(tag, len), "net");
    // Twenty tag characters with no blank after them give no tag, as does a line too short to hold
    // the prefix.
    EXPECT_EQ(elog_find_tag((ESC + "[1;31mERROR: " + std::string(20, 'n')).c_str(), ELOG_LVL_ERROR, &len),
              nullptr);
    EXPECT_EQ(elog_find_tag("short", ELOG_LVL_ERROR, &len), nullptr);
}

// elog_strcpy takes the current length and copies only what fits in 512 bytes: at 510 two bytes of
// "abcdef", at 512 none. elog_cpyln stops after a newline or at its limit.
TEST(ElogUtils, CopiesStopAtTheirBounds) {
    char buf[ELOG_LINE_BUF_SIZE] = {};
    EXPECT_EQ(elog_strcpy(0, buf, "abc"), 3u);
    EXPECT_EQ(elog_strcpy(510, buf, "abcdef"), 2u);
    EXPECT_EQ(elog_strcpy(512, buf, "abc"), 0u);
    EXPECT_EQ(elog_cpyln(buf, "ab\ncd", 5), 3u);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    EXPECT_EQ(elog_cpyln(buf, "abcd", 2), 2u);
    EXPECT_EQ(elog_memcpy(buf, "xyz", 3), buf);
    EXPECT_EQ(std::string(buf, 3), "xyz");
}

// Backslash-escapes regex metacharacters so brackets, dots and the parentheses in the expected
// expressions match as literal text.
std::string regex_escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

class ElogAssert : public ElogLine {};

// The threadsafe style runs each death test in a freshly started copy of the binary, so the child
// does not inherit this process's threads. Each case must print one assert report to standard
// error and end with exit code 255.
TEST_F(ElogAssert, ReportsOnStandardErrorAndEndsWith255) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string src, func, expr;
    };
    const std::vector<Case> cases = {
        {"level above 5", [] { elog_output(0, 6, "SYS", "f", "fn", 1, "x"); }, "log/elog/elog", "elog_output",
         "level <= ELOG_LVL_VERBOSE"},
        {"null tag", [] { elog_output(0, ELOG_LVL_ERROR, nullptr, "f", "fn", 1, "x"); }, "log/elog/elog",
         "elog_output", "tag != ((void *)0)"},
        {"filter level above 5", [] { elog_set_filter_lvl(9); }, "log/elog/elog", "elog_set_filter_lvl",
         "level <= ELOG_LVL_VERBOSE"},
        {"null source",
         [] {
             char b[4];
             elog_strcpy(0, b, nullptr);
         },
         "log/elog/elog_utils", "elog_strcpy", "src != ((void *)0)"},
        // The failing call holds the output lock: the report must not need it.
        {"under the output lock",
         [] {
             char b[4];
             // The child holds the output lock when the check fails; if the report needed that
             // lock the child would hang instead of exiting.
             elog_output_lock();
             elog_memcpy(b, nullptr, 1);
         },
         "log/elog/elog_utils", "elog_memcpy", "src != ((void *)0)"},
        {"null text to the file writer", [] { elog_file_write(elog_get_dev_info(0), nullptr, 1); },
         "log/elog/file/elog_file", "elog_file_write", "log != ((void *)0)"},
        {"file writer before its init",
         [] {
             // De-initialising right after the init leaves the file writer not ready, so its
             // init_ok check fails.
             log_file_deinit();
             elog_file_write(elog_get_dev_info(0), "x", 1);
         },
         "log/elog/file/elog_file", "elog_file_write", "init_ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pattern = regex_escape(ESC + "[22;35m[elog-ASSERT][" + kTime + " pid:") +
                                    "[0-9]+ tid:[0-9]+" + regex_escape("][" + c.src + "][" + c.func + "][") +
                                    "[0-9]+" + regex_escape("] (" + c.expr + ") has assert failed at " + c.func + ":") +
                                    "[0-9]+" + regex_escape("." + ESC + "[0m");
        EXPECT_EXIT(
            {
                log_file_init();
                c.call();
            },
            ::testing::ExitedWithCode(255), pattern);
    }
}

// Filled by record_assert with the last failed check, so a test can read which assertion fired.
const char* hook_expr = nullptr;
const char* hook_func = nullptr;
std::size_t hook_line = 0;

void record_assert(const char* expr, const char* func, std::size_t line) {
    hook_expr = expr;
    hook_func = func;
    hook_line = line;
}

// With a hook set, a failed check calls it and the call returns without effect: filter level 9 is
// refused, the debug line still passes, and copying from a null source copies nothing.
TEST_F(ElogAssert, HookIsCalledAndTheCallDoesNothing) {
    elog_assert_set_hook(record_assert);
    std::string out = run([] {
        elog_set_filter_lvl(9);
        elog_output(0, ELOG_LVL_DEBUG, "SYS", "f", "fn", 1, "still passes");
    });
    EXPECT_STREQ(hook_expr, "level <= ELOG_LVL_VERBOSE");
    EXPECT_STREQ(hook_func, "elog_set_filter_lvl");
    EXPECT_GT(hook_line, 0u);
    EXPECT_NE(out.find("still passes"), std::string::npos);
    char b[4] = {};
    EXPECT_EQ(elog_strcpy(0, b, nullptr), 0u);
    EXPECT_STREQ(hook_expr, "src != ((void *)0)");
}

}  // namespace
