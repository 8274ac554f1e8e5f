// Junk between good frames on each of the five links: every good frame is
// still delivered, each link logs a few junk lines per period at most, and
// the runs it did not log on their own are counted in its next line.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"
#include "link/small_protocol_hal.h"
#include "link_test_util.h"

using namespace link_test;

namespace {

constexpr int kPairs = 5000;  // bad piece, then good frame

Bytes long_frame(uint8_t cmd) {
    Bytes out(20);
    long_prot_build(out.data(), 1, 1, cmd, nullptr, 0);
    return out;
}

// A long head whose CRC is wrong: rejected with "head crc err".
Bytes long_bad_head() {
    Bytes bad = long_frame(0x21);
    bad.resize(16);
    bad[12] ^= 0x01;
    return bad;
}

// A small frame whose CRC is wrong: rejected with "check_data :err".
Bytes small_bad_frame() {
    Bytes bad = small_frame(0x21, {}, 7, 0);
    bad.back() ^= 0xFF;
    return bad;
}

struct JunkLink {
    const char* name;
    link_junk_run* (*junk)();
    void (*feed)(uint8_t byte);
    void (*tick)(uint64_t now_ms);
    void (*setup)();  // command table and a clean parser
    uint8_t link;
    uint32_t prot_type;
    Bytes bad;
    Bytes good;
    const char* message;
};

long_link_entity* camera() { return get_long_link_tcp_client_tab(0); }
long_link_entity* server() { return get_long_link_tcp_server_tab(0); }

template <uint32_t I>
small_link_entity* small() {
    return get_small_link_info(I);
}

template <long_link_entity* (*L)(), void (*Feed)(uint8_t, uint8_t)>
JunkLink long_link(const char* name, uint32_t prot_type) {
    return {name,
            [] { return &L()->junk; },
            [](uint8_t b) { Feed(0, b); },  // the link's own entry point
            [](uint64_t now) { long_prot_parse_tick(L(), now); },
            [] {
                L()->lookup = record_all;
                long_prot_parse_clear(L());
                L()->junk = link_junk_run{};
            },
            0,
            prot_type,
            long_bad_head(),
            long_frame(0xA2),
            "head crc err:"};
}

template <uint32_t I>
JunkLink small_link(const char* name) {
    return {name,
            [] { return &small<I>()->junk; },
            [](uint8_t b) { small_prot_parse_char(small<I>(), b); },
            [](uint64_t now) { small_prot_parse_tick(small<I>(), now); },
            [] {
                small<I>()->lookup = record_all;
                small<I>()->state = 0;
                small<I>()->rx_count = 0;
                small<I>()->junk = link_junk_run{};
            },
            static_cast<uint8_t>(I),
            PROT_TYPE_SMALL,
            small_bad_frame(),
            small_frame(0x01, {}, 1, 1),
            "check_data :err calc:"};
}

const std::vector<JunkLink>& links() {
    static const std::vector<JunkLink> all = {
        long_link<camera, long_protocol_tcp_client_parse_char_ontick>("camera", PROT_TYPE_LONG_CLIENT),
        long_link<server, long_protocol_tcp_server_parse_char_ontick>("tcp37256", PROT_TYPE_LONG_SERVER),
        small_link<0>("serial"),
        small_link<1>("udp37260"),
        small_link<2>("tcp37260"),
    };
    return all;
}

void feed(const JunkLink& l, const Bytes& bytes) {
    for (uint8_t b : bytes) l.feed(b);
}

// The junk lines of one message in text: how many, and the bytes and runs
// they count (a line without ", runs: " counts one run).
struct JunkLines {
    int lines = 0;
    uint64_t bytes = 0;
    uint64_t runs = 0;
    int counted = 0;  // lines that count more than one run
};

JunkLines junk_lines(const std::string& text, const std::string& message) {
    JunkLines out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(message) == std::string::npos) continue;
        ++out.lines;
        const size_t at = line.find("; junk bytes: ");
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos) continue;
        out.bytes += std::strtoull(line.c_str() + at + 14, nullptr, 10);
        const size_t runs = line.find(", runs: ", at);
        if (runs == std::string::npos) {
            out.runs += 1;
        } else {
            out.runs += std::strtoull(line.c_str() + runs + 8, nullptr, 10);
            ++out.counted;
        }
    }
    return out;
}

class JunkPerLink : public ::testing::TestWithParam<JunkLink> {
protected:
    void SetUp() override {
        queue_table_init();
        for (const JunkLink& l : links()) l.setup();
        received.clear();
    }
    void TearDown() override {
        camera()->lookup = nullptr;
        server()->lookup = nullptr;
        for (uint32_t i = 0; i < SMALL_LINK_COUNT; ++i) get_small_link_info(i)->lookup = nullptr;
    }
};

// 5,000 bad pieces, each followed by a good frame: all 5,000 frames are
// delivered; the link logs at most LINK_JUNK_LINES lines in each period
// that began while the bytes were parsed (plus the line of the last tick),
// and its lines together count every run and every byte dropped.
TEST_P(JunkPerLink, InterleavedJunkIsCountedNotLoggedLineByLine) {
    const JunkLink& l = GetParam();
    const Bytes pair = cat({l.bad, l.good});
    Bytes input;
    for (int i = 0; i < kPairs; ++i) input.insert(input.end(), pair.begin(), pair.end());
    StdoutCapture cap;
    const uint64_t t0 = link_monotonic_ms();
    feed(l, input);
    l.tick(link_monotonic_ms());  // the end of the pass
    const uint64_t t1 = link_monotonic_ms();
    // A later tick, once the period has passed, logs what is still held.
    l.tick(t1 + 2 * LINK_JUNK_REPORT_MS);
    const std::string& text = cap.text();

    ASSERT_EQ(received.size(), static_cast<size_t>(kPairs));
    for (const Received& r : received) {
        EXPECT_EQ(r.cmd, l.good[l.prot_type == PROT_TYPE_SMALL ? 7 : 11]);
        EXPECT_EQ(r.link, l.link);
        EXPECT_EQ(r.prot_type, l.prot_type);
    }
    const JunkLines got = junk_lines(text, l.message);
    EXPECT_EQ(got.runs, static_cast<uint64_t>(kPairs)) << text.substr(0, 2000);
    EXPECT_EQ(got.bytes, static_cast<uint64_t>(kPairs) * l.bad.size()) << text.substr(0, 2000);
    EXPECT_GE(got.counted, 1) << text.substr(0, 2000);
    const uint64_t periods = (t1 - t0) / LINK_JUNK_REPORT_MS + 1;
    EXPECT_LE(static_cast<uint64_t>(got.lines), LINK_JUNK_LINES * periods + 1)
        << (t1 - t0) << " ms\n"
        << text.substr(0, 2000);
    // The first lines of the period are the runs' own, as before.
    char want[128];
    std::snprintf(want, sizeof want, "; junk bytes: %zu, first:", l.bad.size());
    EXPECT_NE(text.find(want), std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(l.junk()->due_ms(), -1);  // nothing left open
}

// The lines are counted per link: a link that has used its lines holds its
// runs (a tick before the period ends logs nothing; the pump's wait is due
// at the period's end) while every other link still logs its run at once.
TEST_P(JunkPerLink, ALinkThatUsedItsLinesHoldsNoOtherLinksLine) {
    const JunkLink& busy = GetParam();
    StdoutCapture cap;
    for (uint32_t i = 0; i < LINK_JUNK_LINES; ++i) feed(busy, cat({busy.bad, busy.good}));
    // Used up for a period that cannot end during the test.
    link_junk_run* junk = busy.junk();
    const uint64_t now = link_monotonic_ms();
    junk->lines_left = 0;
    junk->period_end_ms = now + 3600 * 1000;
    feed(busy, cat({busy.bad, busy.good, busy.bad, busy.good, busy.bad}));
    busy.tick(now);
    EXPECT_EQ(junk->due_ms(), static_cast<int64_t>(junk->period_end_ms));
    for (const JunkLink& other : links()) {
        if (other.name == busy.name) continue;
        feed(other, cat({other.bad, other.good}));
    }
    const std::string before_end = cap.text();
    // Messages are shared between links of one protocol: the busy link's
    // own lines are its first LINK_JUNK_LINES, the others' one each.
    for (const JunkLink& other : links()) {
        int same_message = 0;
        for (const JunkLink& o : links()) {
            if (o.name != busy.name && std::string(o.message) == other.message) ++same_message;
        }
        const int busy_lines = std::string(busy.message) == other.message ? static_cast<int>(LINK_JUNK_LINES) : 0;
        EXPECT_EQ(count_lines(before_end, other.message), busy_lines + same_message) << other.name << "\n"
                                                                                     << before_end;
    }
    EXPECT_EQ(count_lines(before_end, ", runs: "), 0) << before_end;

    // The period's end: one line counts the two held runs and the open one.
    StdoutCapture after;
    busy.tick(junk->period_end_ms);
    const JunkLines got = junk_lines(after.text(), busy.message);
    EXPECT_EQ(got.lines, 1) << after.text();
    EXPECT_EQ(got.runs, 3u) << after.text();
    EXPECT_EQ(got.bytes, 3 * busy.bad.size()) << after.text();
}

INSTANTIATE_TEST_SUITE_P(AllLinks, JunkPerLink, ::testing::ValuesIn(links()),
                         [](const auto& info) { return std::string(info.param.name); });

// The pump's wake-up time for a run still open: the tick's quiet time, and
// while the link has no line left, the end of its period. Times are the
// test's own.
TEST(LinkJunkRun, DueAtTheQuietTimeOrThePeriodsEnd) {
    StdoutCapture cap;
    link_junk_run run;
    run.drop(0x11);
    EXPECT_EQ(run.due_ms(), -1);  // skipped bytes alone are never logged
    run.rejected("bad");
    EXPECT_EQ(run.due_ms(), 0);  // nothing logged yet: due at once
    ASSERT_TRUE(run.due(1000));  // a period from 1000 to 2000; the next tick line at 2000
    run.end();
    run.rejected("bad");
    EXPECT_EQ(run.due_ms(), 2000);
    EXPECT_FALSE(run.due(1999));
    // A later period whose lines frames used up: due at its end.
    for (uint32_t i = 0; i < LINK_JUNK_LINES; ++i) ASSERT_TRUE(run.take_line(2500));
    EXPECT_FALSE(run.take_line(2600));
    EXPECT_EQ(run.due_ms(), 3500);
    EXPECT_FALSE(run.due(3499));
    EXPECT_TRUE(run.due(3500));
    run.end();
    EXPECT_EQ(count_lines(cap.text(), "bad; junk bytes: "), 2) << cap.text();
}

}  // namespace
