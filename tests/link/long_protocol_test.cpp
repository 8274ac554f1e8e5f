// The long protocol on both links: the receive state machine, dispatch and
// bridging, the senders, the transmit ring and the per-connection reset.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data_struct/queue_table.h"
#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"
#include "link_test_util.h"

using namespace link_test;

namespace {

constexpr uint32_t kServerRing = 0;
constexpr uint32_t kCameraRing = 1;
constexpr uint32_t kTxRingHolds = 204800 - 1;

// The frame of cmd 0x80 with data 01, need-ack and sequence number 1.
const Bytes kFrame80 = {0x55, 0x66, 0xAA, 0xBB, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                        0x80, 0xBB, 0x53, 0xF5, 0x7A, 0x01, 0x92, 0x2D, 0x31, 0x08};

Bytes frame(uint8_t cmd, const Bytes& data, uint16_t seq = 1, uint8_t ctrl = 0) {
    Bytes out(data.size() + 20);
    long_prot_build(out.data(), ctrl, seq, cmd, data.data(), static_cast<uint32_t>(data.size()));
    return out;
}

// Only the 16-byte head of a frame with data length n (a valid head CRC).
Bytes head_only(uint32_t n, uint8_t cmd = 0x21) {
    Bytes out = {0x55, 0x66, 0xAA, 0xBB, 0x00, 0, 0, 0, 0, 0x01, 0x00, cmd, 0, 0, 0, 0};
    put_u32(&out[5], n);
    put_u32(&out[12], crc32(out.data(), 12));
    return out;
}

struct LinkUnderTest {
    const char* name;
    long_link_entity* (*tab)(uint32_t);
    void (*feed)(uint8_t, uint8_t);
    uint32_t prot_type;
    uint32_t rx_size;
};

const LinkUnderTest kCamera{"camera", get_long_link_tcp_client_tab, long_protocol_tcp_client_parse_char_ontick,
                            PROT_TYPE_LONG_CLIENT, 4096000};
const LinkUnderTest kServer{"tcp37256", get_long_link_tcp_server_tab, long_protocol_tcp_server_parse_char_ontick,
                            PROT_TYPE_LONG_SERVER, 409600};

class LongLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue_table_init();
        for (auto* tab : {get_long_link_tcp_client_tab(0), get_long_link_tcp_server_tab(0)}) {
            tab->lookup = record_all;
            long_prot_parse_clear(tab);
            tab->junk = link_junk_run{};  // no pacing left from an earlier test
        }
        long_protocol_tcp_client_init();
        long_protocol_tcp_server_init();
        received.clear();
    }
    void TearDown() override {
        get_long_link_tcp_client_tab(0)->lookup = nullptr;
        get_long_link_tcp_server_tab(0)->lookup = nullptr;
    }
    static void feed(const LinkUnderTest& l, const Bytes& bytes) {
        for (uint8_t b : bytes) l.feed(0, b);
    }
};

// ---------------------------------------------------------------- parser

struct ParseCase {
    const char* name;
    std::function<Bytes(uint32_t rx_size)> input;
    std::vector<uint8_t> cmds;                        // frames delivered, in order
    std::vector<std::pair<std::string, int>> logs;  // log text and how often
    int parser_logs = -1;                             // all parser lines, when checked
};

// The parser's own messages, to count every line it logged.
int parser_lines(const std::string& text) {
    int n = 0;
    for (const char* m : {"1 byte:", "2 byte:", "3 byte:", "ctrl byte:", "data_len:", "head crc err", "pack crc err"}) {
        n += count_lines(text, m);
    }
    return n;
}

const std::vector<ParseCase>& parse_cases() {
    static const std::vector<ParseCase> cases = {
        {"known 0x80 frame", [](uint32_t) { return kFrame80; }, {0x80}, {}, 0},
        {"55 55 66 ...: frame starts at the second 55", [](uint32_t) { return cat({{0x55}, kFrame80}); }, {0x80},
         {{"1 byte:55 0", 1}}, 1},
        {"55 66 55 66 AA BB ...: frame starts at the second 55",
         [](uint32_t) { return cat({{0x55, 0x66}, kFrame80}); }, {0x80}, {{"2 byte:55", 1}}, 1},
        {"55 66 AA 55 66 AA BB ...", [](uint32_t) { return cat({{0x55, 0x66, 0xAA}, kFrame80}); }, {0x80},
         {{"3 byte:55", 1}}, 1},
        {"garbage before a frame is skipped silently",
         [](uint32_t) { return cat({{0x00, 0x66, 0xAA, 0xBB, 0x12}, kFrame80}); }, {0x80}, {}, 0},
        {"ctrl 0x04 rejected, next frame delivered",
         [](uint32_t) { return cat({frame(0x30, pattern(8), 5, 0x04), frame(0x31, pattern(3))}); }, {0x31},
         {{"ctrl byte:01", 1}}},
        {"ctrl 3: need-ack and is-ack pass", [](uint32_t) { return frame(0x32, pattern(2), 9, 0x03); }, {0x32}, {}, 0},
        {"n = 0 is a 20-byte frame", [](uint32_t) { return frame(0x33, {}); }, {0x33}, {}, 0},
        {"largest frame the receive buffer holds",
         [](uint32_t rx) { return frame(0x34, pattern(rx - 20)); }, {0x34}, {}, 0},
        {"one byte longer is rejected by its length",
         [](uint32_t rx) { return cat({head_only(rx - 19), frame(0x35, pattern(4))}); }, {0x35},
         {{"data_len:", 1}}},
        {"a length near 2^32 does not wrap round",
         [](uint32_t) { return cat({head_only(0xFFFFFFEC), frame(0x36, pattern(4))}); }, {0x36},
         {{"data_len:-20,buf_len:", 1}}},
        {"bad head CRC, next frame delivered",
         [](uint32_t) {
             Bytes bad = frame(0x37, pattern(16));
             bad[13] ^= 0x01;
             return cat({bad, frame(0x38, pattern(2))});
         },
         {0x38}, {{"head crc err:", 1}}},
        {"bad packet CRC, next frame delivered",
         [](uint32_t) {
             Bytes bad = frame(0x39, pattern(16));
             bad[33] ^= 0x80;
             return cat({bad, frame(0x3A, pattern(2))});
         },
         {0x3A}, {{"pack crc err:", 1}}, 1},
        {"bad data byte caught by the packet CRC",
         [](uint32_t) {
             Bytes bad = frame(0x3B, pattern(16));
             bad[17] ^= 0x01;
             return cat({bad, frame(0x3C, {})});
         },
         {0x3C}, {{"pack crc err:", 1}}, 1},
    };
    return cases;
}

class LongParseTable : public LongLinkTest, public ::testing::WithParamInterface<LinkUnderTest> {};

TEST_P(LongParseTable, EachCase) {
    const LinkUnderTest& l = GetParam();
    for (const ParseCase& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        received.clear();
        long_prot_parse_clear(l.tab(0));
        l.tab(0)->junk = link_junk_run{};  // each case logs as the link's first lines
        const Bytes input = c.input(l.rx_size);
        StdoutCapture cap;
        feed(l, input);
        const std::string& text = cap.text();
        std::vector<uint8_t> cmds;
        for (const auto& r : received) cmds.push_back(r.cmd);
        EXPECT_EQ(cmds, c.cmds);
        for (const auto& [needle, times] : c.logs) {
            EXPECT_EQ(count_lines(text, needle), times) << needle << "\n" << text;
        }
        if (c.parser_logs >= 0) {
            EXPECT_EQ(parser_lines(text), c.parser_logs) << text;
        }
        // Every delivered frame carries what was sent, and the link's identity.
        for (const auto& r : received) {
            EXPECT_EQ(r.prot_type, l.prot_type);
            EXPECT_EQ(r.link, 0);
            EXPECT_EQ(r.data.size(), r.len);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothLinks, LongParseTable, ::testing::Values(kCamera, kServer),
                         [](const auto& info) { return std::string(info.param.name); });

// Noise between frames is logged once per run, when the next good frame
// ends the run: the first rejection's line with the count of bytes dropped
// and the first of them. Bytes skipped while hunting for a frame start are
// part of the run (counted, shown), though alone they log nothing.
TEST_P(LongParseTable, NoiseIsOneLinePerRunBetweenFrames) {
    const LinkUnderTest& l = GetParam();
    long_prot_parse_clear(l.tab(0));
    const Bytes noise1(20000, 0x55);  // the last 55 is dropped by the frame's own 55
    const Bytes noise2 = {0x00, 0x66, 0xAA, 0x55, 0x66, 0xAA, 0x12, 0x55, 0x66, 0xAA, 0xBB, 0x04, 0x33};
    StdoutCapture cap;
    feed(l, cat({noise1, kFrame80, noise2, frame(0x31, pattern(3)), {0x01, 0x02}, frame(0x32, {})}));
    const std::string& text = cap.text();
    std::vector<uint8_t> cmds;
    for (const auto& r : received) cmds.push_back(r.cmd);
    EXPECT_EQ(cmds, (std::vector<uint8_t>{0x80, 0x31, 0x32}));
    EXPECT_EQ(parser_lines(text), 2) << text.substr(0, 2000);
    const std::string first = line_with(text, "1 byte:55 0");
    EXPECT_NE(first.find("1 byte:55 0; junk bytes: 20000, first: 55 55 55 55 55 55 55 55"), std::string::npos)
        << first;
    EXPECT_TRUE(is_error_line(first)) << first;
    const std::string second = line_with(text, "3 byte:12");
    EXPECT_NE(second.find("3 byte:12; junk bytes: 13, first: 00 66 aa 55 66 aa 12 55"), std::string::npos) << second;
    // Skipped bytes alone log nothing.
    EXPECT_EQ(count_lines(text, "junk bytes:"), 2) << text.substr(0, 2000);
}

// Noise that no frame ends is logged at the end of a parsing pass, at most
// once per period however many passes there are; a parser reset (a new
// peer) adds the frame it drops to the run. Times are the test's own
// (milliseconds).
TEST_P(LongParseTable, NoiseWithoutFramesIsLoggedAtTicksOncePerPeriod) {
    const LinkUnderTest& l = GetParam();
    long_link_entity* link = l.tab(0);
    const Bytes ctrl_noise = {0x55, 0x66, 0xAA, 0xBB, 0x08};  // rejected at its ctrl byte
    StdoutCapture cap;
    feed(l, Bytes(3000, 0x55));
    long_prot_parse_tick(link, 5000);  // 2,999 dropped; the last 55 may still begin a frame
    feed(l, ctrl_noise);
    long_prot_parse_tick(link, 5999);  // too soon
    feed(l, ctrl_noise);
    long_prot_parse_tick(link, 6000);
    long_prot_parse_tick(link, 9000);  // nothing open
    feed(l, {0x00, 0x55, 0x66, 0x77, 0x55, 0x66});
    long_prot_parse_clear(link);  // a new peer: the frame begun joins the run
    feed(l, {0x01, 0x02});
    long_prot_parse_tick(link, 20000);
    feed(l, {0x03, 0x04});  // skipped bytes alone log nothing
    long_prot_parse_tick(link, 30000);
    const std::string& text = cap.text();
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(count_lines(text, "junk bytes:"), 3) << text;
    EXPECT_NE(text.find("1 byte:55 0; junk bytes: 2999, first: 55 55 55 55 55 55 55 55"), std::string::npos) << text;
    EXPECT_NE(text.find("1 byte:55 0; junk bytes: 11, first: 55 55 66 aa bb 08 55 66"), std::string::npos) << text;
    EXPECT_NE(text.find("2 byte:77; junk bytes: 8, first: 00 55 66 77 55 66 01 02"), std::string::npos) << text;
}

TEST_F(LongLinkTest, HandlerGetsEveryFieldOfTheKnownFrame) {
    feed(kCamera, kFrame80);
    ASSERT_EQ(received.size(), 1u);
    const Received& r = received[0];
    EXPECT_EQ(r.cmd, 0x80);
    EXPECT_EQ(r.len, 1u);
    EXPECT_EQ(r.data, Bytes{0x01});
    EXPECT_EQ(r.need_ack, 1);
    EXPECT_EQ(r.is_ack, 0);
    EXPECT_EQ(r.seq, 1);
    EXPECT_EQ(get_long_link_tcp_client_tab(0)->status, LONG_PROT_STATUS_OK);
}

TEST_F(LongLinkTest, StatusAfterRejection) {
    Bytes bad = frame(0x40, pattern(4));
    bad[bad.size() - 1] ^= 1;
    feed(kServer, bad);
    EXPECT_EQ(get_long_link_tcp_server_tab(0)->status, LONG_PROT_STATUS_ERR);
    EXPECT_TRUE(received.empty());
}

// ---------------------------------------------------------------- dispatch

std::vector<std::string> table_calls;
void on_a(prot_msg* m) { table_calls.push_back("a" + std::to_string(m->cmd)); }
void on_b(prot_msg* m) { table_calls.push_back("b" + std::to_string(m->cmd)); }
const link_action kTable[] = {{0, 0x80, on_a}, {0, 0x83, on_b}, {1, 0x84, on_b}};
link_action_func lookup_table(uint8_t sub, uint8_t cmd) {
    return link_action_find(kTable, sizeof kTable / sizeof kTable[0], sub, cmd);
}

TEST_F(LongLinkTest, DispatchThroughTheLinkTable) {
    get_long_link_tcp_server_tab(0)->lookup = lookup_table;
    table_calls.clear();
    feed(kServer, cat({frame(0x83, {}), frame(0x80, pattern(3))}));
    EXPECT_EQ(table_calls, (std::vector<std::string>{"b131", "a128"}));
    // Neither was bridged to the camera.
    EXPECT_TRUE(drain_tx(kCameraRing).empty());
}

// A camera frame without handler reaches the TCP 37256 client as an answer
// numbered by that link; a client frame without handler reaches the camera
// as a request with the client's need-ack bit, numbered by the camera link.
TEST_F(LongLinkTest, FramesWithoutHandlerAreBridged) {
    get_long_link_tcp_client_tab(0)->lookup = nullptr;
    get_long_link_tcp_server_tab(0)->lookup = nullptr;
    long_tcp_server_send(0, 0x01, nullptr, 0, 0);  // server link seq 1
    drain_tx(kServerRing);

    const Bytes big = pattern(100000, 3);  // far beyond a 2 KiB stack frame
    feed(kCamera, frame(0x42, big, 700, 0x01));
    EXPECT_EQ(drain_tx(kServerRing), frame(0x42, big, 2, 0x02));

    feed(kServer, frame(0x43, pattern(5), 9, 0x01));
    EXPECT_EQ(drain_tx(kCameraRing), frame(0x43, pattern(5), 1, 0x01));
    feed(kServer, frame(0x44, {}, 10, 0x02));
    EXPECT_EQ(drain_tx(kCameraRing), frame(0x44, {}, 2, 0x00));
    EXPECT_TRUE(received.empty());
}

// ---------------------------------------------------------------- senders

TEST_F(LongLinkTest, LargestFrameIsBuiltAndOneByteMoreIsRefused) {
    for (const LinkUnderTest* l : {&kCamera, &kServer}) {
        SCOPED_TRACE(l->name);
        const uint32_t ring = l == &kCamera ? kCameraRing : kServerRing;
        const uint32_t largest = kTxRingHolds - 20;  // 204,779
        const Bytes data = pattern(largest + 1, 9);
        auto send = [&](uint32_t n) {
            if (l == &kCamera) {
                long_tcp_client_send(0, 0x51, data.data(), n, 1);
            } else {
                long_tcp_server_ack_protocol(0, 0x51, data.data(), n);
            }
        };
        send(largest);
        const Bytes out = drain_tx(ring);
        ASSERT_EQ(out.size(), kTxRingHolds);
        EXPECT_EQ(out, frame(0x51, Bytes(data.begin(), data.begin() + largest), 1, l == &kCamera ? 0x01 : 0x02));

        StdoutCapture cap;
        send(largest + 1);
        const std::string want = std::string(l->tab(0)->name) + " pack_len:204800,max:204799";
        EXPECT_EQ(count_lines(cap.text(), want), 1) << cap.text();
        EXPECT_TRUE(is_error_line(line_with(cap.text(), want))) << cap.text();
        EXPECT_TRUE(drain_tx(ring).empty());
        // The refused frame took no sequence number.
        send(0);
        EXPECT_EQ(get_u16(drain_tx(ring).data() + 9), 2);
    }
}

TEST_F(LongLinkTest, SequenceWrapsToZeroAtThe65536thFrame) {
    Bytes seqs;
    for (uint32_t i = 1; i <= 65537; ++i) {
        long_tcp_client_send(0, 0x01, nullptr, 0, 0);
        if (i % 8192 == 0 || i >= 65534) {
            const Bytes out = drain_tx(kCameraRing);
            ASSERT_EQ(out.size() % 20, 0u);
            const uint16_t last = get_u16(out.data() + out.size() - 20 + 9);
            if (i >= 65534) {
                EXPECT_EQ(last, static_cast<uint16_t>(i)) << i;
            }
        }
    }
}

TEST_F(LongLinkTest, CameraStreamFrameCarriesSequenceZeroAndDoesNotCount) {
    long_tcp_client_send(0, 0x11, nullptr, 0, 0);
    const Bytes video = pattern(4072, 1);  // the largest the stream pack buffer takes
    long_tcp_client_send(0, 0x90, video.data(), static_cast<uint32_t>(video.size()), 0);
    long_tcp_client_send(0, 0x12, nullptr, 0, 0);
    EXPECT_EQ(drain_tx(kCameraRing), cat({frame(0x11, {}, 1), frame(0x90, video, 0), frame(0x12, {}, 2)}));

    StdoutCapture cap;
    const Bytes too_big = pattern(4073);
    long_tcp_client_send(0, 0x90, too_big.data(), 4073, 0);
    long_tcp_server_send(0, 0x90, video.data(), 16, 0);
    EXPECT_EQ(count_lines(cap.text(), "tcp client ai to camera stream pack_len:4089,max:4096"), 1) << cap.text();
    EXPECT_EQ(count_lines(cap.text(), "this is stream cmd(0x90) is nonsupport!"), 1) << cap.text();
    EXPECT_TRUE(drain_tx(kCameraRing).empty());
    EXPECT_TRUE(drain_tx(kServerRing).empty());
}

TEST_F(LongLinkTest, WrongProtTypeSendsNothing) {
    long_link_entity* camera = get_long_link_tcp_client_tab(0);
    camera->prot_type = PROT_TYPE_LONG_SERVER;
    StdoutCapture cap;
    long_tcp_client_send(0, 0x11, nullptr, 0, 0);
    camera->prot_type = PROT_TYPE_LONG_CLIENT;
    EXPECT_EQ(count_lines(cap.text(), "prot type:0"), 1) << cap.text();
    EXPECT_TRUE(drain_tx(kCameraRing).empty());
}

// A frame that does not fit the transmit ring is not stored at all, so the
// peer never sees a cut frame; the shortfall is logged once per full spell.
TEST_F(LongLinkTest, FullTransmitRingDropsWholeFramesAndLogsOnce) {
    const Bytes data = pattern(100000);
    const Bytes big = pattern(204760);
    long_tcp_server_send(0, 0x61, data.data(), 100000, 0);  // 100,020 bytes
    long_tcp_server_send(0, 0x62, data.data(), 100000, 0);  // 200,040 in all
    StdoutCapture cap;
    long_tcp_server_send(0, 0x63, data.data(), 10000, 0);   // does not fit
    long_tcp_server_send(0, 0x64, data.data(), 10000, 0);   // nor this
    const Bytes out = drain_tx(kServerRing);
    long_tcp_server_send(0, 0x65, data.data(), 10, 0);       // fits again
    long_tcp_server_send(0, 0x66, big.data(), 204760, 0);    // full again: logged again
    const std::string& text = cap.text();
    EXPECT_EQ(count_lines(text, "[ai_tcp_server_ai_camera_link_write] real_len,len:0 10020"), 1) << text;
    EXPECT_EQ(count_lines(text, "real_len,len:0 204780"), 1) << text;
    EXPECT_EQ(count_lines(text, "real_len,len:"), 2) << text;
    ASSERT_EQ(out.size(), 200040u);
    EXPECT_EQ(out[11], 0x61);
    EXPECT_EQ(out[100020 + 11], 0x62);
    const Bytes after = drain_tx(kServerRing);
    EXPECT_EQ(after, frame(0x65, Bytes(data.begin(), data.begin() + 10), 5));  // seq 3 and 4 were dropped
}

// ---------------------------------------------------------------- resets

// A camera connection lost in the middle of a frame: the new connection's
// first frame is delivered, not swallowed as the old frame's body.
TEST_F(LongLinkTest, CameraResetDropsThePartFrame) {
    const Bytes old = frame(0x71, pattern(64));
    feed(kCamera, Bytes(old.begin(), old.begin() + 30));
    long_protocol_tcp_client_parse_reset(0);
    feed(kCamera, frame(0x72, pattern(5)));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].cmd, 0x72);
}

// A new TCP 37256 client: the old client's part frame, in the parser or
// still in receive ring 0, is dropped; what is queued to send is kept.
TEST_F(LongLinkTest, ServerResetSkipsTheOldClientsBytes) {
    long_link_entity* link = get_long_link_tcp_server_tab(0);
    const Bytes old = frame(0x73, pattern(64));
    for (uint32_t parsed : {0u, 10u, 30u}) {
        SCOPED_TRACE(parsed);
        received.clear();
        queue_table_init();
        long_prot_parse_clear(link);
        long_tcp_server_send(0, 0x7F, nullptr, 0, 0);
        // The old client sent 30 bytes of a frame; the parse thread has parsed `parsed` of them.
        write_rx_queue(kServerRing, old.data(), 30);
        uint8_t buf[4096];
        ASSERT_EQ(link->read(buf, parsed), parsed);
        for (uint32_t i = 0; i < parsed; ++i) long_protocol_tcp_server_parse_char_ontick(0, buf[i]);
        // The receive thread accepts a new client, which sends a whole frame.
        long_protocol_tcp_server_parse_reset(0);
        const Bytes fresh = frame(0x74, pattern(7));
        write_rx_queue(kServerRing, fresh.data(), static_cast<uint32_t>(fresh.size()));
        uint32_t n;
        while ((n = link->read(buf, sizeof buf)) > 0) {
            for (uint32_t i = 0; i < n; ++i) long_protocol_tcp_server_parse_char_ontick(0, buf[i]);
        }
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].cmd, 0x74);
        EXPECT_EQ(drain_tx(kServerRing), frame(0x7F, {}, 1));
        long_protocol_tcp_server_init();
    }
}

}  // namespace
