// The 0xAA framing layer: frames built by the send path (against an
// independent Python builder), the receive tick's frame search on a link set
// up here, the version-2 target filter and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "link/protocol_hal.h"
#include "link/protocol_v1.h"
#include "link/protocol_v2.h"
#include "link_test_util.h"

using namespace link_test;

namespace {

// ------------------------------------------------------------ the test link

struct Got {
    prot_msg msg;
    Bytes data;
};
std::vector<Got> got;
std::vector<std::pair<uint8_t, uint8_t>> looked_up;  // (sub, cmd)

void record_msg(prot_msg* m) { got.push_back({*m, Bytes(m->data, m->data + m->len)}); }
link_action_func lookup_all(uint8_t sub, uint8_t cmd) {
    looked_up.emplace_back(sub, cmd);
    return record_msg;
}
link_action_func lookup_none(uint8_t sub, uint8_t cmd) {
    looked_up.emplace_back(sub, cmd);
    return nullptr;
}

Bytes input;
size_t input_pos = 0;
size_t read_limit = SIZE_MAX;  // bytes handed out per read at most
int reads = 0;
std::vector<uint16_t> read_max;  // what each read was offered
std::vector<Bytes> written;

uint16_t test_read(uint8_t* buf, uint16_t max) {
    ++reads;
    read_max.push_back(max);
    const size_t n = std::min({static_cast<size_t>(max), input.size() - input_pos, read_limit});
    std::copy_n(input.begin() + static_cast<ptrdiff_t>(input_pos), n, buf);
    input_pos += n;
    return static_cast<uint16_t>(n);
}

uint16_t test_write(const uint8_t* bytes, uint16_t len) {
    written.emplace_back(bytes, bytes + len);
    return len;
}

uint8_t rx_storage[2 * PROTOCOL_MAX_FRAME];

// Sets link 0 up afresh with a version and a receive buffer size.
void set_up_link(uint32_t version, uint16_t rx_size = sizeof rx_storage) {
    link_tab = {};
    protocol_link_entity* l = get_link_tab(0);
    l->name = "test link";
    l->link = 0;
    l->protocol_version = version;
    l->read = test_read;
    l->write = test_write;
    l->lookup = lookup_all;
    l->rx_buf = rx_storage;
    l->rx_buf_size = rx_size;
    protocol_init();
    got.clear();
    looked_up.clear();
    written.clear();
    input.clear();
    input_pos = 0;
    read_limit = SIZE_MAX;
    reads = 0;
    read_max.clear();
}

// Offers bytes to the link and ticks until all are read, then once more.
void receive(const Bytes& bytes, size_t per_read = SIZE_MAX) {
    input = bytes;
    input_pos = 0;
    read_limit = per_read;
    for (size_t i = 0; i <= bytes.size() && input_pos < input.size(); ++i) protocol_ontick();
    protocol_ontick();
}

std::vector<uint8_t> cmds() {
    std::vector<uint8_t> out;
    for (const auto& g : got) out.push_back(g.msg.cmd);
    return out;
}

// ------------------------------------------------- frames built by the test

struct Fields {
    uint16_t seq = 0;
    uint8_t cmd = 0;
    uint8_t tag = 0;
    uint8_t target = PROTOCOL_TARGET_SELF;
    uint8_t sub = 0;
    uint8_t ctrl_bits = 0;  // need-ack, is-ack and high bits, ORed into ctrl
    int version_byte = -1;  // -1: the layout's version
};

// A frame of layout version v and check kind, built here from the check
// functions (themselves checked against Python's crcmod and binascii).
Bytes make_frame(uint32_t v, uint8_t kind, const Bytes& data, const Fields& f = {}) {
    Bytes b = {PROTOCOL_HEAD, static_cast<uint8_t>(kind << 2 | f.ctrl_bits),
               static_cast<uint8_t>(f.version_byte < 0 ? v : f.version_byte), static_cast<uint8_t>(data.size())};
    uint32_t c = 0x55;  // kind 0, and any kind above 2 (no check defined)
    if (kind == 1) sum_check_8bits(b.data(), 4, &c);
    if (kind == 2) crc_check_8bites(b.data(), 4, &c);
    b.push_back(static_cast<uint8_t>(c));
    const uint8_t lo = static_cast<uint8_t>(f.seq), hi = static_cast<uint8_t>(f.seq >> 8);
    if (v == 0) b.insert(b.end(), {f.cmd});
    if (v == 1) b.insert(b.end(), {lo, hi, f.cmd});
    if (v == 2) b.insert(b.end(), {lo, hi, f.tag, f.target, f.sub, f.cmd});
    b.insert(b.end(), data.begin(), data.end());
    c = 0x66;
    if (kind == 1) sum_check_8bits(b.data(), static_cast<uint32_t>(b.size()), &c);
    if (kind == 2) crc_check_16bites(b.data(), static_cast<uint32_t>(b.size()), &c);
    b.push_back(static_cast<uint8_t>(c));
    if (kind == 2) b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

Bytes v0(uint8_t cmd, const Bytes& data = {}, uint8_t kind = 0) {
    Fields f;
    f.cmd = cmd;
    return make_frame(0, kind, data, f);
}

// Bytes without 0xAA, so that nothing inside them looks like a header.
Bytes filler(size_t n, uint8_t seed = 1) {
    Bytes b = pattern(n, seed);
    for (auto& x : b) x = x == PROTOCOL_HEAD ? 0xAB : x;
    return b;
}

class ProtocolLink : public ::testing::Test {
protected:
    void SetUp() override { set_up_link(0); }
};

// ------------------------------------------------------------ send path

prot_msg message(uint8_t cmd, const Bytes& data, uint8_t kind = 0) {
    prot_msg m{};
    m.cmd = cmd;
    m.len = static_cast<uint32_t>(data.size());
    m.data = data.empty() ? nullptr : data.data();
    m.check_type = kind;
    return m;
}

TEST_F(ProtocolLink, VersionZeroVectors) {
    prot_msg m = message(0x10, {});
    protocol_send(&m);
    m = message(0x10, {}, 1);
    protocol_send(&m);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], (Bytes{0xAA, 0x00, 0x00, 0x00, 0x55, 0x10, 0x66}));
    // Header check: AA + 04 + 00 + 00 = AE; data check: sum of the six bytes.
    EXPECT_EQ(written[1], (Bytes{0xAA, 0x04, 0x00, 0x00, 0xAE, 0x10, 0x6C}));
}

// Each send takes the next sequence number and leaves it in the message,
// also on a version-0 link whose frames do not carry it.
TEST_F(ProtocolLink, SendNumbersEveryMessage) {
    for (uint32_t v = 0; v < PROTOCOL_VERSION_COUNT; ++v) {
        set_up_link(v);
        get_link_tab(0)->tx_seq = 0xFFFE;
        std::vector<uint16_t> seqs;
        for (int i = 0; i < 3; ++i) {
            prot_msg m = message(0x01, {});
            protocol_send(&m);
            seqs.push_back(m.seq);
        }
        EXPECT_EQ(seqs, (std::vector<uint16_t>{0xFFFF, 0x0000, 0x0001})) << "version " << v;
        ASSERT_EQ(written.size(), 3u);
        if (v > 0) {
            EXPECT_EQ(get_u16(written[1].data() + 5), 0x0000);
        }
    }
}

// Frames built by the send path, for every version, kind and field, against
// a builder written in Python from the frame layout (CRC-8/MAXIM by crcmod,
// CRC-16/XMODEM by binascii).
constexpr const char* kReference = R"(
import binascii, struct, sys
import crcmod
crc8 = crcmod.mkCrcFun(0x131, initCrc=0, rev=True, xorOut=0)
for line in open(sys.argv[1]):
    f = line.split()
    v, kind, na, ia, high, seq, tag, target, sub, cmd = (int(x, 16) for x in f[:10])
    data = b'' if f[10] == '-' else bytes.fromhex(f[10])
    head = bytes([0xAA, na | ia << 1 | kind << 2 | high << 5, v, len(data)])
    frame = head + bytes([[0x55, sum(head) & 0xFF, crc8(head)][kind]])
    frame += [struct.pack('<B', cmd), struct.pack('<HB', seq, cmd),
              struct.pack('<HBBBB', seq, tag, target, sub, cmd)][v]
    frame += data
    frame += [b'\x66', bytes([sum(frame) & 0xFF]), struct.pack('<H', binascii.crc_hqx(frame, 0))][kind]
    print(frame.hex())
)";

std::string to_hex(const Bytes& b) {
    std::string s;
    char x[3];
    for (uint8_t c : b) {
        std::snprintf(x, sizeof x, "%02x", c);
        s += x;
    }
    return s;
}

TEST_F(ProtocolLink, FramesMatchIndependentBuilder) {
    struct Sent {
        uint32_t v;
        prot_msg m;
        Bytes data;
    };
    std::vector<Sent> sent;
    uint32_t n = 0;
    for (uint32_t v = 0; v < PROTOCOL_VERSION_COUNT; ++v) {
        for (uint8_t kind = 0; kind <= PROTOCOL_CHECK_KIND_MAX; ++kind) {
            for (size_t len : {0u, 1u, 2u, 77u, 255u}) {
                Sent s{v, {}, pattern(len, static_cast<uint8_t>(n))};
                s.m = message(static_cast<uint8_t>(0x30 + n), s.data, kind);
                s.m.need_ack = n & 1;
                s.m.is_ack = (n >> 1) & 1 ? 7 : 0;  // any non-zero value sets the bit
                s.m.ctrl_high = static_cast<uint8_t>(n % 8);
                s.m.tag = static_cast<uint8_t>(n * 3);
                s.m.target = static_cast<uint8_t>(n * 5);
                s.m.sub = static_cast<uint8_t>(n * 7);
                sent.push_back(std::move(s));
                ++n;
            }
        }
    }
    written.clear();
    for (Sent& s : sent) {
        get_link_tab(0)->protocol_version = s.v;
        s.m.data = s.data.empty() ? nullptr : s.data.data();
        protocol_send(&s.m);
    }
    ASSERT_EQ(written.size(), sent.size());

    const auto dir = std::filesystem::temp_directory_path() / ("oculon_aa_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "reference.py") << kReference;
    {
        std::ofstream in(dir / "in.txt");
        char line[64];
        for (const Sent& s : sent) {
            const prot_msg& m = s.m;
            std::snprintf(line, sizeof line, "%x %x %x %x %x %x %x %x %x %x ", s.v, m.check_type, m.need_ack ? 1 : 0,
                          m.is_ack ? 1 : 0, m.ctrl_high, m.seq, m.tag, m.target, m.sub, m.cmd);
            in << line << (s.data.empty() ? "-" : to_hex(s.data)) << "\n";
        }
    }
    const std::string cmd = "/usr/bin/python3 " + (dir / "reference.py").string() + " " + (dir / "in.txt").string() +
                            " > " + (dir / "out.txt").string();
    const int rc = std::system(cmd.c_str());
    std::ifstream out(dir / "out.txt");
    std::vector<std::string> want;
    for (std::string l; std::getline(out, l);) want.push_back(l);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(rc, 0) << "reference run failed";
    ASSERT_EQ(want.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(to_hex(written[i]), want[i])
            << "version " << sent[i].v << " kind " << int(sent[i].m.check_type) << " len " << sent[i].m.len;
    }
}

TEST_F(ProtocolLink, SendRefusals) {
    const Bytes big = pattern(256);
    struct Case {
        const char* name;
        uint32_t version;
        uint32_t len;
        uint8_t kind;
        uint8_t link;
        bool init;
        const char* error;  // nullptr: nothing logged
    };
    const std::vector<Case> cases = {
        {"256 data bytes", 1, 256, 0, 0, true, "protocol_send err,len:256 > 255"},
        {"check kind 3", 2, 1, 3, 0, true, "protocol_send err,check_type:3"},
        {"check kind 7", 0, 0, 7, 0, true, "protocol_send err,check_type:7"},
        {"no object for version 3", 3, 1, 0, 0, true, "protocol_send err,can not find protocol_num:3"},
        {"another link's index", 1, 1, 0, 1, true, nullptr},
        {"layer not initialised", 1, 1, 0, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_up_link(c.version);
        if (!c.init) link_tab.init = 0;
        StdoutCapture cap;
        prot_msg m = message(0x40, Bytes(big.begin(), big.begin() + c.len), c.kind);
        m.data = big.data();
        m.link = c.link;
        protocol_send(&m);
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(get_link_tab(0)->tx_seq, 0) << "a refused message uses no sequence number";
        if (c.error) {
            EXPECT_TRUE(is_error_line(line_with(cap.text(), c.error))) << cap.text();
        } else {
            EXPECT_EQ(cap.text().find("[SYS"), std::string::npos) << cap.text();
        }
    }
    // The largest frame still goes out whole.
    set_up_link(2);
    prot_msg m = message(0x41, Bytes(big.begin(), big.begin() + 255), 2);
    m.data = big.data();
    protocol_send(&m);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].size(), PROTOCOL_MAX_FRAME);
}

// ------------------------------------------------------ pack and unpack

// Every version and kind: what pack builds, unpack and the receive tick give
// back field for field.
TEST_F(ProtocolLink, RoundTripEveryVersionAndKind) {
    const protocol_obj_t* objs[] = {&protocol_v0_obj, &protocol_v1_obj, &protocol_v2_obj};
    for (uint32_t v = 0; v < PROTOCOL_VERSION_COUNT; ++v) {
        EXPECT_EQ(protocol_find_obj(v), objs[v]);
        EXPECT_EQ(objs[v]->version, v);
        EXPECT_EQ(std::string(objs[v]->name), "protocol_v" + std::to_string(v));
        for (uint8_t kind = 0; kind <= PROTOCOL_CHECK_KIND_MAX; ++kind) {
            for (size_t len : {0u, 1u, 255u}) {
                SCOPED_TRACE(testing::Message() << "version " << v << " kind " << int(kind) << " len " << len);
                const Bytes data = pattern(len, static_cast<uint8_t>(kind + v));
                prot_msg m = message(static_cast<uint8_t>(0x50 + len), data, kind);
                m.need_ack = 1;
                m.is_ack = len & 1;
                m.seq = 0x1234;
                m.tag = 0x11;
                m.target = PROTOCOL_TARGET_SELF;
                m.sub = 0x22;
                m.ctrl_high = 5;
                uint8_t frame[PROTOCOL_PACK_BUF_LEN] = {};
                const uint16_t n = objs[v]->pack(frame, &m);
                ASSERT_EQ(n, objs[v]->get_length(frame));
                EXPECT_EQ(objs[v]->check_data(frame), 1);
                prot_msg u{};
                EXPECT_EQ(objs[v]->unpack(frame, &u), 1);
                EXPECT_EQ(Bytes(u.data, u.data + u.len), data);
                EXPECT_EQ(u.cmd, m.cmd);
                EXPECT_EQ(u.need_ack, 1);
                EXPECT_EQ(u.is_ack, m.is_ack);
                EXPECT_EQ(u.check_type, kind);
                EXPECT_EQ(u.ctrl_high, 5);
                EXPECT_EQ(u.seq, v == 0 ? 0 : 0x1234);
                EXPECT_EQ(u.tag, v == 2 ? 0x11 : 0);
                EXPECT_EQ(u.target, v == 2 ? PROTOCOL_TARGET_SELF : 0);
                EXPECT_EQ(u.sub, v == 2 ? 0x22 : 0);

                // Through a link of that version (high ctrl bits 0: the receiver
                // accepts nothing else).
                set_up_link(v);
                m.ctrl_high = 0;
                protocol_send(&m);
                ASSERT_EQ(written.size(), 1u);
                receive(written[0]);
                ASSERT_EQ(got.size(), 1u);
                const prot_msg& r = got[0].msg;
                EXPECT_EQ(got[0].data, data);
                EXPECT_EQ(r.cmd, m.cmd);
                EXPECT_EQ(r.seq, v == 0 ? 0 : 1);
                EXPECT_EQ(r.check_type, kind);
                EXPECT_EQ(r.link, 0);
                EXPECT_EQ(get_link_tab(0)->delivered, 1);
            }
        }
    }
}

// A bad data check fails for every version and kind, whichever byte is hit.
TEST_F(ProtocolLink, CheckDataCatchesEveryByte) {
    for (uint32_t v = 0; v < PROTOCOL_VERSION_COUNT; ++v) {
        for (uint8_t kind = 1; kind <= PROTOCOL_CHECK_KIND_MAX; ++kind) {
            const Bytes good = make_frame(v, kind, pattern(9));
            const protocol_obj_t* obj = protocol_find_obj(v);
            ASSERT_EQ(obj->check_data(good.data()), 1);
            for (size_t i = PROTOCOL_HEAD_LEN; i < good.size(); ++i) {
                Bytes bad = good;
                bad[i] ^= 0x40;
                EXPECT_EQ(obj->check_data(bad.data()), 0) << "version " << v << " kind " << int(kind) << " byte " << i;
            }
        }
    }
    // Kind 0 checks only that the constant is there.
    Bytes k0 = make_frame(1, 0, pattern(4));
    k0.back() = 0x65;
    EXPECT_EQ(protocol_v1_obj.check_data(k0.data()), 0);
}

// ------------------------------------------------------------ receive tick

struct RxCase {
    const char* name;
    uint32_t version;
    Bytes stream;
    std::vector<uint8_t> cmds;
    size_t per_read = SIZE_MAX;
};

std::vector<RxCase> rx_cases() {
    std::vector<RxCase> c;
    // Invalid headers, each otherwise a whole frame that would be delivered.
    Fields f;
    f.cmd = 0x20;
    f.ctrl_bits = 0x20;
    const Bytes high_bit = make_frame(0, 0, {}, f);
    f.ctrl_bits = 0x80;
    const Bytes high_bit7 = make_frame(0, 1, {}, f);
    f.ctrl_bits = 0;
    const Bytes kind3 = make_frame(0, 3, {}, f);
    f.version_byte = 3;
    const Bytes version3 = make_frame(0, 0, {}, f);
    Bytes bad_head = v0(0x21, {}, 1);
    bad_head[4] ^= 1;
    c.push_back({"garbage before a header", 0, cat({filler(9), {0xAA, 0xAA, 0x01}, v0(0x10)}), {0x10}});
    c.push_back({"ctrl bit 5, bit 7, kind 3, version 3, bad header check are no headers", 0,
                 cat({high_bit, high_bit7, kind3, version3, bad_head, v0(0x11, {1, 2})}), {0x11}});

    // A frame with a bad data check costs its 5 header bytes: a frame at its
    // sixth byte is found, one at its fifth is not.
    Bytes outer = cat({{0xAA, 0x00, 0x00, 8, 0x55}, v0(0x12), {0, 0, 0x67}});  // v0 frame at byte 5, check not 66
    c.push_back({"bad data check, frame at the sixth byte", 0, cat({outer, v0(0x13)}), {0x12, 0x13}});
    // Kind 1 header AA 04 00 FC: sum AA, so byte 4 is an 0xAA that starts a frame.
    Bytes at4 = {0xAA, 0x04, 0x00, 0xFC, 0xAA, 0x00, 0x00, 0x00, 0x55, 0x14, 0x66};
    Bytes body = filler(6 + 252 + 1 - at4.size());
    uint32_t sum = 0;
    sum_check_8bits(cat({at4, body}).data(), 6 + 252, &sum);
    body.back() = static_cast<uint8_t>(sum + 1);  // wrong data check
    c.push_back({"bad data check, frame at the fifth byte is lost with the header", 0,
                 cat({at4, body, v0(0x15)}), {0x15}});
    c.push_back({"frames split over reads of one byte", 0, cat({v0(0x16, pattern(40)), v0(0x17)}), {0x16, 0x17}, 1});
    c.push_back({"many frames in one read", 0, cat({v0(1), v0(2), v0(3, {9}), v0(4, pattern(3), 2)}), {1, 2, 3, 4}});

    // The link's version, not the version byte, decides how a frame is read.
    Fields g;
    g.cmd = 0x18;
    g.seq = 0x0102;
    g.version_byte = 0;
    c.push_back({"version-1 link reads a frame marked version 0 as version 1", 1, make_frame(1, 2, {7}, g), {0x18}});
    g.version_byte = 2;
    g.cmd = 0x19;
    c.push_back({"version-0 link reads a frame marked version 2 as version 0", 0, make_frame(0, 1, {}, g), {0x19}});

    // Version 2: only target 0x2C reaches a handler; 0x30 and 0xD0 are
    // consumed silently, others with a log (see TargetFilterLogs).
    Fields t;
    t.cmd = 0x1A;
    const Bytes self = make_frame(2, 2, {1}, t);
    t.target = 0x30;
    const Bytes t30 = make_frame(2, 2, {1}, t);
    t.target = 0xD0;
    const Bytes td0 = make_frame(2, 2, {1}, t);
    t.target = 0x2D;
    const Bytes t2d = make_frame(2, 2, {1}, t);
    c.push_back({"version-2 targets", 2, cat({t30, td0, t2d, self}), {0x1A}});
    // Versions 0 and 1 carry no target.
    c.push_back({"no target filter below version 2", 1, make_frame(1, 0, {}, Fields{.cmd = 0x1B}), {0x1B}});
    return c;
}

TEST_F(ProtocolLink, ReceiveCases) {
    for (const RxCase& c : rx_cases()) {
        SCOPED_TRACE(c.name);
        set_up_link(c.version);
        receive(c.stream, c.per_read);
        EXPECT_EQ(cmds(), c.cmds);
        EXPECT_EQ(get_line_buf_bave_len(&get_link_tab(0)->lb), 0u) << "every byte consumed";
        EXPECT_EQ(get_link_tab(0)->head_found, 0);
    }
}

// Each tick reads at most 128 bytes, and no more than fits at the end of
// the line buffer.
TEST_F(ProtocolLink, ReadsAtMost128BytesPerTick) {
    set_up_link(0, 200);
    const Bytes f = v0(0x30, filler(190));  // 197 bytes
    receive(f);
    ASSERT_GE(read_max.size(), 2u);
    EXPECT_EQ(read_max[0], 128);
    EXPECT_EQ(read_max[1], 200 - 128);
    EXPECT_EQ(cmds(), (std::vector<uint8_t>{0x30}));
}

// A frame longer than what is buffered waits, header found, for later ticks.
TEST_F(ProtocolLink, PartialFrameWaitsAcrossTicks) {
    const Bytes f = make_frame(2, 2, pattern(200), Fields{.seq = 9, .cmd = 0x31});
    set_up_link(2);
    input = f;
    read_limit = 60;
    for (int tick = 0; tick < 3; ++tick) {
        protocol_ontick();
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(get_link_tab(0)->head_found, 1);
    }
    protocol_ontick();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, pattern(200));
    EXPECT_EQ(got[0].msg.seq, 9);
    EXPECT_EQ(get_link_tab(0)->head_found, 0);
}

TEST_F(ProtocolLink, HandlerLookupAndDelivery) {
    set_up_link(2);
    get_link_tab(0)->lookup = lookup_none;
    receive(make_frame(2, 1, {5}, Fields{.cmd = 0x40, .sub = 0x07}));
    EXPECT_EQ(looked_up, (std::vector<std::pair<uint8_t, uint8_t>>{{0x07, 0x40}}));
    EXPECT_EQ(get_link_tab(0)->delivered, 0) << "no handler, nothing delivered";
    EXPECT_TRUE(written.empty()) << "the layer answers nothing itself";

    get_link_tab(0)->lookup = nullptr;
    receive(make_frame(2, 1, {5}, Fields{.cmd = 0x41}));
    EXPECT_EQ(get_line_buf_bave_len(&get_link_tab(0)->lb), 0u);

    get_link_tab(0)->lookup = lookup_all;
    get_link_tab(0)->link = 0;
    receive(make_frame(2, 0, {}, Fields{.seq = 0x0304, .cmd = 0x42, .tag = 0x99, .ctrl_bits = 0x03}));
    ASSERT_EQ(got.size(), 1u);
    const prot_msg& m = got[0].msg;
    EXPECT_EQ(m.need_ack, 1);
    EXPECT_EQ(m.is_ack, 1);
    EXPECT_EQ(m.tag, 0x99);
    EXPECT_EQ(m.target, PROTOCOL_TARGET_SELF);
    EXPECT_EQ(m.len, 0u);
    EXPECT_EQ(get_link_tab(0)->delivered, 1);
    EXPECT_EQ(get_link_tab(0)->rx_seq, 0x0304);
}

TEST_F(ProtocolLink, TargetFilterLogs) {
    set_up_link(2);
    for (uint8_t target : {0x30, 0xD0, 0x2D, 0x00}) {
        StdoutCapture cap;
        receive(make_frame(2, 1, {}, Fields{.cmd = 0x50, .target = target}));
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(looked_up.empty()) << "no lookup for another unit's frame";
        char want[32];
        std::snprintf(want, sizeof want, "unknown package 0x%x", target);
        const bool quiet = target == 0x30 || target == 0xD0;
        if (quiet) {
            EXPECT_EQ(cap.text().find("[SYS"), std::string::npos) << cap.text();
        } else {
            EXPECT_TRUE(is_error_line(line_with(cap.text(), want))) << cap.text();
        }
    }
    // Frames for other units still count in the statistics.
    EXPECT_EQ(get_link_tab(0)->diag[1].repeats, 4u);
}

// Data-check failures: version 1 logs a one-byte mismatch, version 2 a
// two-byte one, nothing else logs.
TEST_F(ProtocolLink, DataCheckLogs) {
    struct Case {
        uint32_t version;
        uint8_t kind;
        const char* log;
    };
    const std::vector<Case> cases = {
        {0, 1, nullptr}, {0, 2, nullptr}, {1, 0, "v1_check_data:err calc:66 recv:67"}, {1, 2, nullptr},
        {2, 1, nullptr}, {2, 2, "v2_check_data :err calc:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " kind " << int(c.kind));
        set_up_link(c.version);
        Bytes bad = make_frame(c.version, c.kind, {1, 2, 3}, Fields{.cmd = 0x60});
        bad.back() += 1;
        StdoutCapture cap;
        receive(bad);
        EXPECT_TRUE(got.empty());
        if (c.log == nullptr) {
            EXPECT_EQ(cap.text().find("[SYS"), std::string::npos) << cap.text();
            continue;
        }
        std::string want = c.log;
        if (c.version == 2) {
            const uint16_t calc = crc16(bad.data(), static_cast<uint32_t>(bad.size() - 2));
            char buf[96];
            std::snprintf(buf, sizeof buf, "v2_check_data :err calc:%x [%x %x] recv:%x %x", calc, calc & 0xFF,
                          calc >> 8, bad[bad.size() - 2], bad.back());
            want = buf;
        }
        EXPECT_TRUE(is_error_line(line_with(cap.text(), want))) << cap.text();
    }
}

// A header whose frame cannot fit into the line buffer would stall the link
// for good: it is dropped with a log and the search goes on.
TEST_F(ProtocolLink, FrameLargerThanTheBufferIsDropped) {
    set_up_link(0, 64);
    StdoutCapture cap;
    receive(cat({v0(0x70, filler(100)), v0(0x71, filler(50))}));
    EXPECT_EQ(cmds(), (std::vector<uint8_t>{0x71}));
    EXPECT_TRUE(is_error_line(line_with(cap.text(), "protocol_ontick:test link frame len:107 > buf size:64")))
        << cap.text();
}

TEST_F(ProtocolLink, UnknownVersionReceivesNothing) {
    set_up_link(3);
    receive(v0(0x72));
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(ProtocolLink, InitOnceAndRefusals) {
    EXPECT_EQ(link_tab.init, 1);
    get_link_tab(0)->tx_seq = 7;
    protocol_init();  // already initialised: nothing changes
    EXPECT_EQ(get_link_tab(0)->tx_seq, 7);
    EXPECT_EQ(get_link_tab(0)->diag[1].range, PROTOCOL_SEQ_RANGE);
    EXPECT_STREQ(get_link_tab(0)->diag[1].name, "test link");
    EXPECT_EQ(get_link_tab(1), nullptr);

    // Before initialisation nothing runs.
    link_tab.init = 0;
    receive(v0(0x73));
    EXPECT_EQ(reads, 0);

    // A receive buffer that cannot hold a header keeps the layer off.
    for (uint16_t size : {0, 4}) {
        StdoutCapture c2;
        set_up_link(0, size);
        EXPECT_EQ(link_tab.init, 0);
        EXPECT_TRUE(is_error_line(line_with(c2.text(), "protocol_init:test link rx buf size:"))) << c2.text();
    }
}

TEST(ProtocolHeader, CheckHeaderAndChecks) {
    EXPECT_EQ(protocol_check_header(v0(0x10).data()), 1);
    EXPECT_EQ(protocol_check_header(v0(0x10, {}, 2).data()), 1);
    Bytes not_aa = v0(0x10);
    not_aa[0] = 0xAB;
    EXPECT_EQ(protocol_check_header(not_aa.data()), 0);
    uint32_t out = 0;
    const uint8_t h[] = {0xAA, 0x08, 0x02, 0x10};
    EXPECT_EQ(calc_header_check(h, 4, 2, &out), 1);
    EXPECT_EQ(out, CRC8_cal(h, 4, 0));
    EXPECT_EQ(calc_data_check(h, 4, 2, &out), 2);
    EXPECT_EQ(out, CRC16_cal(h, 4, 0));
    StdoutCapture cap;
    EXPECT_EQ(calc_data_check(h, 4, 3, &out), 0);
    EXPECT_TRUE(is_error_line(line_with(cap.text(), "check_type:3"))) << cap.text();
}

// Statistics of received frames: every good frame's sequence number feeds
// the second record; the first is fed by nothing.
TEST_F(ProtocolLink, ReceivedSequenceNumbersFeedTheStatistics) {
    set_up_link(1);
    for (uint16_t seq : {1, 2, 5, 5}) receive(make_frame(1, 1, {}, Fields{.seq = seq, .cmd = 0x01}));
    const protocol_link_entity* l = get_link_tab(0);
    EXPECT_EQ(l->rx_seq, 5);
    protocol_link_diag_on_tick();
    EXPECT_EQ(l->diag[1].period_total, 5u);
    EXPECT_EQ(l->diag[1].period_lost, 2u);
    EXPECT_EQ(l->diag[1].period_repeats, 1u);
    EXPECT_EQ(get_pack_loss_rate(&l->diag[1]), 40);
    EXPECT_EQ(l->diag[0].period_total, 0u);
    EXPECT_EQ(l->diag[1].total, 0u) << "the period is closed";
}

}  // namespace
