// The small protocol: receive state machine on each small link, the pump,
// the sender and the transmit rings, and the per-connection reset.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data_struct/queue_table.h"
#include "link/small_protocol_hal.h"
#include "link_test_util.h"

using namespace link_test;

namespace {

// Tests for the small protocol on links 0 to 2: bytes fed to each link's parser, the pump that
// reads the receive rings, the per-connection reset, and the sender that writes frames into the
// transmit rings. Every test shares the queue table, the link entities and the `received` list,
// which the `record_all` handler fills. SetUp restores all three before each test. The frames they
// use have a length in bytes 3 and 4, the sequence number in bytes 5 and 6, the command in byte 7,
// then the data and a two-byte CRC, so a frame with n data bytes is n + 10 bytes long. Link 1 uses
// ring 2 and link 2 uses ring 3.
constexpr uint32_t kUdpRing = 2;
constexpr uint32_t kTcpRing = 3;

// cmd 0x00, no data, ctrl 0, sequence number 1; CRC-16 0xA6D5 low byte first.
const Bytes kFrame00 = {0x55, 0x66, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xD5, 0xA6};

// Defaults to sequence number 1 and ctrl 0, the values a fresh sender gives its first frame.
Bytes frame(uint8_t cmd, const Bytes& data, uint16_t seq = 1, uint8_t ctrl = 0) {
    return small_frame(cmd, data, seq, ctrl);
}

class SmallLinkTest : public ::testing::Test {
protected:
    // The queue table is set up before `small_protocol_init`, and each link is cleared first. A
    // parser left mid-frame or a junk run left open by an earlier test would otherwise change what
    // this test's first bytes produce.
    void SetUp() override {
        queue_table_init();
        for (uint32_t i = 0; i < SMALL_LINK_COUNT; ++i) {
            small_link_entity* l = get_small_link_info(i);
            l->lookup = record_all;
            l->state = 0;
            l->rx_count = 0;
            l->junk = link_junk_run{};  // no pacing left from an earlier test
        }
        small_protocol_init();
        received.clear();
    }
    // Clears the handler so no link keeps pointing at the recorder after the test.
    void TearDown() override {
        for (uint32_t i = 0; i < SMALL_LINK_COUNT; ++i) get_small_link_info(i)->lookup = nullptr;
    }
    // Hands bytes to the parser one at a time and bypasses the receive rings, so no 400-byte limit
    // per call applies.
    static void feed(uint32_t index, const Bytes& bytes) {
        for (uint8_t b : bytes) small_prot_parse_char(get_small_link_info(index), b);
    }
};

struct ParseCase {
    const char* name;
    Bytes input;
    std::vector<uint8_t> cmds;
    // How many CRC error lines the input should print; inputs dropped for ctrl or length print
    // none.
    int crc_logs;  // lines "check_data :err"
};

const std::vector<ParseCase>& parse_cases() {
    static const std::vector<ParseCase> cases = [] {
        // Flips a bit in the CRC's high byte, the frame's last byte.
        Bytes bad_crc = frame(0x21, pattern(6));
        bad_crc.back() ^= 0x10;
        // Exchanging the two CRC bytes must fail, which shows the low byte is sent first.
        Bytes swapped = frame(0x22, pattern(3));
        std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
        // Byte 9 is the second data byte, so only the CRC check can catch the change.
        Bytes bad_data = frame(0x23, pattern(6));
        bad_data[9] ^= 0x01;
        Bytes too_long = {0x55, 0x66, 0x00, 0xF7, 0x0F};  // n = 4,087: n + 10 = 4,097
        return std::vector<ParseCase>{
            {"known 0x00 frame", kFrame00, {0x00}, 0},
            {"55 55 66 ...: frame starts at the second 55", cat({{0x55}, kFrame00}), {0x00}, 0},
            {"garbage before a frame", cat({{0x66, 0x00, 0x12}, kFrame00}), {0x00}, 0},
            {"ctrl 0x04 rejected silently, next frame delivered",
             cat({{0x55, 0x66, 0x04}, frame(0x24, pattern(2))}), {0x24}, 0},
            {"ctrl 3 passes", frame(0x25, pattern(2), 7, 0x03), {0x25}, 0},
            {"n = 0 is a 10-byte frame", frame(0x26, {}), {0x26}, 0},
            {"n = 4,086 fills the receive buffer", frame(0x27, pattern(4086)), {0x27}, 0},
            {"n = 4,087 rejected without a log, next frame delivered", cat({too_long, frame(0x28, pattern(1))}),
             {0x28}, 0},
            {"bad CRC logged, next frame delivered", cat({bad_crc, frame(0x29, {})}), {0x29}, 1},
            {"CRC high byte first is wrong", cat({swapped, frame(0x2A, {})}), {0x2A}, 1},
            {"bad data byte caught by the CRC", cat({bad_data, frame(0x2B, {})}), {0x2B}, 1},
        };
    }();
    return cases;
}

class SmallParseTable : public SmallLinkTest, public ::testing::WithParamInterface<uint32_t> {};

// All the cases run in order on one link without a reset between them. Each input ends with a
// whole good frame, so the parser is idle when the next case starts.
TEST_P(SmallParseTable, EachCase) {
    const uint32_t index = GetParam();
    for (const ParseCase& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        received.clear();
        StdoutCapture cap;
        feed(index, c.input);
        std::vector<uint8_t> cmds;
        for (const auto& r : received) {
            cmds.push_back(r.cmd);
            EXPECT_EQ(r.link, index);
            EXPECT_EQ(r.prot_type, PROT_TYPE_SMALL);
            // The handler's length must match the data it was actually given.
            EXPECT_EQ(r.data.size(), r.len);
        }
        EXPECT_EQ(cmds, c.cmds);
        EXPECT_EQ(count_lines(cap.text(), "check_data :err calc:"), c.crc_logs) << cap.text();
    }
}

// Runs each parse check on the serial, UDP and TCP links.
INSTANTIATE_TEST_SUITE_P(AllLinks, SmallParseTable, ::testing::Values(0u, 1u, 2u));

TEST_F(SmallLinkTest, HandlerGetsEveryField) {
    feed(1, frame(0x31, {1, 2, 3}, 0x1234, 0x01));
    ASSERT_EQ(received.size(), 1u);
    const Received& r = received[0];
    EXPECT_EQ(r.cmd, 0x31);
    EXPECT_EQ(r.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(r.seq, 0x1234);
    EXPECT_EQ(r.need_ack, 1);
    EXPECT_EQ(r.is_ack, 0);
    EXPECT_EQ(get_small_link_info(1)->status, SMALL_PROT_STATUS_OK);

    StdoutCapture cap;
    Bytes bad = frame(0x32, {});
    bad[8] ^= 1;
    feed(1, bad);
    // An empty frame's byte 8 is the CRC's low byte, so the CRC no longer matches. Because no good
    // frame ends this bad run, its line is printed only at the tick.
    small_prot_parse_tick(get_small_link_info(1), link_monotonic_ms());  // the end of the pass
    EXPECT_EQ(get_small_link_info(1)->status, SMALL_PROT_STATUS_ERR);
    const Bytes& b = bad;
    const uint16_t calc = crc16(b.data(), 8);
    char want[96];
    // The line shows the computed CRC, its low and high bytes, and the two bytes received.
    std::snprintf(want, sizeof want, "check_data :err calc:%x [%x %x] recv:%x %x", calc, calc & 0xFF, calc >> 8,
                  b[8], b[9]);
    EXPECT_EQ(count_lines(cap.text(), want), 1) << cap.text();
}

// Forged frames with bad CRCs between good ones: one line per run, when
// the next good frame ends it, with the run's byte count and first bytes;
// a run that no frame ends is logged at the pump's tick.
TEST_P(SmallParseTable, ForgedFramesAreOneLinePerRun) {
    const uint32_t index = GetParam();
    small_link_entity* link = get_small_link_info(index);
    link->junk = link_junk_run{};
    Bytes forged = frame(0x40, {});
    forged[8] ^= 0xFF;
    Bytes run;
    // Each forged frame is 10 bytes long, so 500 of them make a 5,000-byte run.
    for (int i = 0; i < 500; ++i) run.insert(run.end(), forged.begin(), forged.end());
    received.clear();
    StdoutCapture cap;
    // The first run ends when frame 0x41 arrives. The stray 0x07 plus one forged frame make an
    // 11-byte run that frame 0x42 ends. The second 5,000-byte run that follows is ended by
    // nothing.
    feed(index, cat({run, frame(0x41, {}), {0x07}, forged, frame(0x42, {1})}));
    feed(index, run);
    // Logs the open second run, which gives the second 5,000-byte line and the third CRC line.
    small_prot_parse_tick(link, 5000);
    const std::string& text = cap.text();
    std::vector<uint8_t> cmds;
    for (const auto& r : received) cmds.push_back(r.cmd);
    EXPECT_EQ(cmds, (std::vector<uint8_t>{0x41, 0x42}));
    EXPECT_EQ(count_lines(text, "check_data :err calc:"), 3) << text.substr(0, 2000);
    EXPECT_EQ(count_lines(text, "; junk bytes: 5000, first: 55 66 00 00 00 01 00 40"), 2) << text.substr(0, 2000);
    EXPECT_EQ(count_lines(text, "; junk bytes: 11, first: 07 55 66 00 00 00 01 00"), 1) << text.substr(0, 2000);
}

// A frame whose command the table lacks is dropped: no answer, no log.
TEST_F(SmallLinkTest, CommandWithoutHandlerIsDropped) {
    // With no lookup table on link 2, no command can find a handler.
    get_small_link_info(2)->lookup = nullptr;
    StdoutCapture cap;
    feed(2, frame(0x33, pattern(4)));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(cap.text().find("[SYS"), std::string::npos) << cap.text();
    // No reply may be queued on link 2's ring.
    EXPECT_TRUE(drain_tx(kTcpRing).empty());
}

// The pump takes at most 400 bytes per call from the link's ring.
TEST_F(SmallLinkTest, PumpFeedsFromTheReceiveRing) {
    // This frame is 510 bytes long. The first pump call takes 400 of them and cannot finish it;
    // the second call takes the last 110.
    const Bytes f = frame(0x34, pattern(500));
    write_rx_queue(kUdpRing, f.data(), static_cast<uint32_t>(f.size()));
    small_prot_run_unpack_item(1);
    EXPECT_TRUE(received.empty());
    small_prot_run_unpack_item(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, pattern(500));
    small_prot_run_unpack_item(1);  // empty ring: nothing happens
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(SmallLinkTest, ResetDropsThePartFrameBeforeTheNextRead) {
    const Bytes old = frame(0x35, pattern(100));
    // Queues only the first 40 bytes of a 110-byte frame. The pump passes them to the parser,
    // which now waits for 70 more.
    write_rx_queue(kTcpRing, old.data(), 40);
    small_prot_run_unpack_item(2);
    // Without this reset the parser would treat the fresh frame's bytes as the rest of the old
    // body, and frame 0x36 would never be delivered.
    small_prot_parse_reset(2);
    const Bytes fresh = frame(0x36, pattern(3));
    write_rx_queue(kTcpRing, fresh.data(), static_cast<uint32_t>(fresh.size()));
    small_prot_run_unpack_item(2);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].cmd, 0x36);
}

// TCP 37260: what the old client left unread in the ring is skipped at a
// reset, so the new client's first frame parses from its first byte. The
// UDP link keeps its bytes: each datagram is a whole frame.
TEST_F(SmallLinkTest, ResetSkipsTheOldClientsUnreadBytes) {
    const Bytes old = frame(0x35, pattern(100));
    const Bytes fresh = frame(0x36, pattern(3));
    write_rx_queue(kTcpRing, old.data(), 40);  // never pumped
    small_prot_parse_reset(2);
    write_rx_queue(kTcpRing, fresh.data(), static_cast<uint32_t>(fresh.size()));
    small_prot_run_unpack_item(2);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].cmd, 0x36);
    // The reset emptied the TCP ring, and the pump then read the whole fresh frame.
    EXPECT_EQ(rx_queue_length(kTcpRing), 0u);

    received.clear();
    const Bytes whole = frame(0x37, pattern(5));
    write_rx_queue(kUdpRing, whole.data(), static_cast<uint32_t>(whole.size()));
    // On the UDP link the reset leaves the queued datagram, and the next pump call still delivers
    // it.
    small_prot_parse_reset(1);
    small_prot_run_unpack_item(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].cmd, 0x37);
}

// ---------------------------------------------------------------- senders

void send(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t n, uint8_t need_ack = 0, uint8_t is_ack = 0) {
    // Zero-initialised so that every field not set below is 0.
    prot_msg m{};
    m.link = link;
    m.cmd = cmd;
    m.len = n;
    m.data = data;
    m.need_ack = need_ack;
    m.is_ack = is_ack;
    m.prot_type = PROT_TYPE_SMALL;
    small_protocol_send(&m);
}

TEST_F(SmallLinkTest, KnownFrameIsBuilt) {
    send(1, 0x00, nullptr, 0);
    EXPECT_EQ(drain_tx(kUdpRing), kFrame00);
    const Bytes d = {9, 8, 7};
    // With need_ack and is_ack both set, ctrl is 0x03. This is the first frame on link 2, so its
    // sequence number is 1.
    send(2, 0x05, d.data(), 3, 1, 1);
    EXPECT_EQ(drain_tx(kTcpRing), frame(0x05, d, 1, 0x03));
}

TEST_F(SmallLinkTest, LargestFrameIsBuiltAndLongerOnesAreRefused) {
    const Bytes data = pattern(70000);
    // 1,014 data bytes give a 1,024-byte frame, the largest one accepted.
    send(2, 0x40, data.data(), 1014);
    const Bytes out = drain_tx(kTcpRing);
    ASSERT_EQ(out.size(), 1024u);
    EXPECT_EQ(out, frame(0x40, Bytes(data.begin(), data.begin() + 1014), 1));

    StdoutCapture cap;
    // A refused send logs pack_len as n + 8: 1,015 gives 1023, and 65,540 gives 65548. Neither
    // frame reaches the ring.
    send(2, 0x41, data.data(), 1015);
    send(2, 0x42, data.data(), 65536 + 4);  // not cut down to its low 16 bits
    EXPECT_EQ(count_lines(cap.text(), "tcp ex sdk link pack_len:1023"), 1) << cap.text();
    EXPECT_TRUE(is_error_line(line_with(cap.text(), "tcp ex sdk link pack_len:1023")));
    EXPECT_EQ(count_lines(cap.text(), "tcp ex sdk link pack_len:65548"), 1) << cap.text();
    EXPECT_TRUE(drain_tx(kTcpRing).empty());
}

TEST_F(SmallLinkTest, SequenceWrapsToZeroAtThe65536thFrame) {
    // Frame i carries i mod 65,536: frame 65,535 has 65535, frame 65,536 has 0, and frame 65,537
    // has 1. Only the last three frames are checked.
    for (uint32_t i = 1; i <= 65537; ++i) {
        send(1, 0x01, nullptr, 0);
        const Bytes out = drain_tx(kUdpRing);
        ASSERT_EQ(out.size(), 10u);
        if (i >= 65535) {
            EXPECT_EQ(get_u16(&out[5]), static_cast<uint16_t>(i)) << i;
        }
    }
}

TEST_F(SmallLinkTest, FullRingDropsWholeFramesAndLogsOnce) {
    const Bytes data = pattern(1014);
    StdoutCapture cap;
    // Three 1,024-byte frames use 3,072 of the 4,095 bytes. The fourth and fifth do not fit and
    // are dropped whole, and only one line is logged for both.
    for (int i = 0; i < 5; ++i) send(2, static_cast<uint8_t>(0x50 + i), data.data(), 1014);  // 4,095 bytes fit
    const Bytes out = drain_tx(kTcpRing);
    EXPECT_EQ(count_lines(cap.text(), "real_len,len:0 1024"), 1) << cap.text();
    ASSERT_EQ(out.size(), 3072u);
    // The third frame is sent as sequence number 3.
    EXPECT_EQ(Bytes(out.begin() + 2048, out.end()), frame(0x52, data, 3));
    send(2, 0x60, nullptr, 0);
    // The two dropped frames still used sequence numbers 4 and 5, so the next frame is sent as 6.
    EXPECT_EQ(drain_tx(kTcpRing), frame(0x60, {}, 6));
}

TEST_F(SmallLinkTest, SerialSendWithThePortClosedIsDropped) {
    send(0, 0x01, nullptr, 0);  // the port was never opened: nothing is written anywhere
    // The sequence number is used up even though nothing was sent.
    EXPECT_EQ(get_small_link_info(0)->tx_seq, 1);
}

}  // namespace
