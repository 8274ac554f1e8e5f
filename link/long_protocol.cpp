// Long frame builder, sender and receive state machine, shared by the camera
// link and the TCP 37256 link.
#include "link/long_protocol.h"

#include <cstring>

#include "data_struct/check.h"
#include "log/log.h"

namespace {

// A header state's number equals rx_count when that byte is expected. The default case therefore
// steps through the unnamed states (middle length bytes, sequence, cmd, first header CRC bytes) by
// adding 1. ST_DATA is 16 because the header is 4 magic, 1 ctrl, 4 length, 2 sequence, 1 cmd and 4
// CRC bytes. There is no state 17: ST_DATA also takes the first packet CRC byte and then jumps to
// ST_PCRC2.
enum : uint32_t {
    ST_MAGIC1 = 0,
    ST_MAGIC2 = 1,
    ST_MAGIC3 = 2,
    ST_MAGIC4 = 3,
    ST_CTRL = 4,
    ST_LEN1 = 5,
    ST_LEN4 = 8,
    ST_SEQ1 = 9,
    ST_HCRC4 = 15,
    ST_DATA = 16,
    ST_PCRC2 = 18,
    ST_PCRC3 = 19,
    ST_PCRC4 = 20,
};

// The frame start in wire order; ST_MAGIC3 and ST_MAGIC4 double as indexes into it.
constexpr uint8_t kMagic[4] = {0x55, 0x66, 0xAA, 0xBB};

inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Computes the CRC-32 of p[0..n) with crc_check_32bites from a zero start value; sender and
// receiver both use this helper so their values agree.
inline uint32_t crc32_of(const uint8_t* p, uint32_t n) {
    uint32_t crc = 0;
    crc_check_32bites(p, n, &crc);
    return crc;
}

// Starts a new frame with the 'U' just received.
inline void restart_with_magic(long_link_entity* link) {
    // The 'U' is stored as byte 0 here because the caller does not store it.
    link->rx_buf[0] = kMagic[0];
    link->rx_count = 1;
    link->state = ST_MAGIC2;
    link->status = LONG_PROT_STATUS_MAGIC1;
}

inline void reject(long_link_entity* link) {
    link->state = ST_MAGIC1;
    link->status = LONG_PROT_STATUS_ERR;
}

// The frame begun so far is junk.
inline void drop_frame(long_link_entity* link) { link->junk.drop(link->rx_buf, link->rx_count); }

// A magic byte did not match: the frame begun so far is junk, and so is the
// byte unless it is a 'U', which begins the next frame.
inline void magic_mismatch(long_link_entity* link, uint8_t byte) {
    // Example: 55 66 55 adds 55 66 to the junk run, and the second 55 starts a new frame instead
    // of being dropped.
    drop_frame(link);
    if (byte == kMagic[0]) {
        restart_with_magic(link);
    } else {
        link->junk.drop(byte);
        reject(link);
    }
}

// Builds the message from the fixed header offsets. msg.data points into rx_buf, so a handler must
// copy what it keeps before the parser takes the next frame.
void dispatch(long_link_entity* link, void (*no_handler)(const prot_msg*)) {
    const uint8_t* b = link->rx_buf;
    prot_msg msg{};
    msg.link = link->link;
    msg.cmd = b[11];
    msg.len = link->data_len;
    msg.need_ack = b[4] & 1;
    msg.is_ack = (b[4] >> 1) & 1;
    msg.data = b + LONG_PROT_HEAD_LEN;
    msg.seq = static_cast<uint16_t>(b[9] | b[10] << 8);
    msg.prot_type = link->prot_type;
    // If no lookup is registered, or the lookup does not know the command, the frame goes to
    // no_handler when one is given; otherwise it is dropped.
    link_action_func handler = link->lookup ? link->lookup(0, msg.cmd) : nullptr;
    if (handler) {
        handler(&msg);
    } else if (no_handler) {
        no_handler(&msg);
    }
}

}  // namespace

// Writes magic, ctrl, length, seq and cmd, then the header CRC over bytes 0-11, the data, and a
// CRC over header and data. out needs n + LONG_PROT_FRAME_OVERHEAD bytes, which is also the value
// returned.
uint32_t long_prot_build(uint8_t* out, uint8_t ctrl, uint16_t seq, uint8_t cmd, const uint8_t* data, uint32_t n) {
    std::memcpy(out, kMagic, 4);
    out[4] = ctrl;
    put_u32(out + 5, n);
    put_u16(out + 9, seq);
    out[11] = cmd;
    put_u32(out + 12, crc32_of(out, 12));
    if (n > 0) std::memcpy(out + LONG_PROT_HEAD_LEN, data, n);
    put_u32(out + LONG_PROT_HEAD_LEN + n, crc32_of(out, LONG_PROT_HEAD_LEN + n));
    return n + LONG_PROT_FRAME_OVERHEAD;
}

prot_msg long_prot_msg(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len, uint8_t need_ack,
                       uint8_t is_ack) {
    prot_msg msg{};
    msg.link = link;
    msg.cmd = cmd;
    msg.len = len;
    msg.need_ack = need_ack ? 1 : 0;
    msg.is_ack = is_ack ? 1 : 0;
    msg.data = data;
    return msg;
}

void long_prot_send(long_link_entity* link, const prot_msg* msg, uint32_t prot_type, bool stream_pack) {
    if (link == nullptr) {
        SYS_LOGE("long link index:%d", msg->link);
        return;
    }
    // One lock covers numbering, building into the record's pack buffer and writing, so two
    // senders cannot mix their frames.
    std::lock_guard<std::mutex> lock(link->send_lock);
    // A record whose type differs from the end's is refused with only a debug line.
    if (link->prot_type != prot_type) {
        SYS_LOGD("prot type:%d", static_cast<int>(link->prot_type));
        return;
    }
    const uint8_t ctrl = static_cast<uint8_t>((msg->need_ack ? 1 : 0) | (msg->is_ack ? 1 : 0) << 1);
    const uint64_t n = msg->len;
    uint8_t* buf;
    uint16_t seq;
    if (msg->cmd == LONG_PROT_CMD_STREAM) {
        if (!stream_pack) {
            SYS_LOGW("this is stream cmd(0x%X) is nonsupport!", msg->cmd);
            return;
        }
        // The stream pack buffer keeps 4 bytes spare beyond the frame.
        if (n + LONG_PROT_FRAME_OVERHEAD + 4 > link->stream_pack_buf_size) {
            SYS_LOGD("%s stream pack_len:%d,max:%u", link->name, static_cast<int>(n + LONG_PROT_HEAD_LEN),
                     link->stream_pack_buf_size);
            return;
        }
        buf = link->stream_pack_buf;
        seq = 0;  // stream frames are not numbered
    } else {
        if (n + LONG_PROT_FRAME_OVERHEAD > link->tx_pack_buf_size) {
            SYS_LOGE("%s pack_len:%d,max:%u", link->name, static_cast<int>(n + LONG_PROT_FRAME_OVERHEAD),
                     link->tx_pack_buf_size);
            return;
        }
        buf = link->tx_pack_buf;
        // long_endpoint_init resets tx_seq, so the first numbered frame after it carries 1; seq
        // wraps in 16 bits.
        seq = ++link->tx_seq;
    }
    const uint32_t len = long_prot_build(buf, ctrl, seq, msg->cmd, msg->data, msg->len);
    link->write(buf, len);
}

// On a parser reset, a half-received frame joins the junk run unnamed: it is counted, but logged
// only if a rejection names the run.
void long_prot_parse_clear(long_link_entity* link) {
    // The frame begun is junk; the run goes on (a new peer costs no line).
    if (link->state != ST_MAGIC1) drop_frame(link);
    link->state = ST_MAGIC1;
    link->status = LONG_PROT_STATUS_IDLE;
    link->rx_count = 0;
    link->data_len = 0;
}

void long_prot_parse_char(long_link_entity* link, uint8_t byte, void (*no_handler)(const prot_msg*)) {
    uint8_t* const buf = link->rx_buf;
    const uint32_t state = link->state;
    // Data bytes are by far the most common: handle them first.
    if (state == ST_DATA) {
        // rx_count == HEAD_LEN + data_len + 1 means the data and the first packet CRC byte are in;
        // the other CRC bytes pass through ST_PCRC2 to ST_PCRC4.
        buf[link->rx_count++] = byte;
        if (link->rx_count == LONG_PROT_HEAD_LEN + link->data_len + 1) link->state = ST_PCRC2;
        return;
    }
    switch (state) {
    case ST_MAGIC1:
        if (byte == kMagic[0]) {
            restart_with_magic(link);
        } else {
            link->junk.drop(byte);  // skipped while hunting for a frame start
        }
        return;
    case ST_MAGIC2:
        if (byte == kMagic[1]) {
            buf[link->rx_count++] = byte;
            link->state = ST_MAGIC3;
            link->status = LONG_PROT_STATUS_MAGIC2;
            return;
        }
        // The message is recorded before magic_mismatch so that it names the run when this is the
        // first rejection.
        link->junk.rejected("1 byte:%02x %d", byte, link->link);
        magic_mismatch(link, byte);
        return;
    case ST_MAGIC3:
    case ST_MAGIC4: {
        const uint32_t i = state;  // index of the magic byte expected
        if (byte == kMagic[i]) {
            buf[link->rx_count++] = byte;
            link->state = state + 1;
            link->status = state + 1;
            return;
        }
        if (state == ST_MAGIC3) {
            link->junk.rejected("2 byte:%02x", byte);
        } else {
            link->junk.rejected("3 byte:%02x", byte);
        }
        magic_mismatch(link, byte);
        return;
    }
    case ST_CTRL:
        buf[link->rx_count++] = byte;
        link->status = LONG_PROT_STATUS_CTRL;
        // Only bit 0 (need-ack) and bit 1 (ack) may be set; for example, 0x05 is rejected and
        // logged as ctrl byte 01.
        if ((byte & 0xFC) == 0) {
            link->state = ST_LEN1;
        } else {
            link->junk.rejected("ctrl byte:%02x", byte >> 2);
            drop_frame(link);
            reject(link);
        }
        return;
    case ST_LEN4: {
        buf[link->rx_count++] = byte;
        const uint32_t n = get_u32(buf + 5);
        // Checked in 64 bits so a length near 4 GiB cannot wrap the sum; a frame that could not
        // fit in rx_buf is rejected before its data is read.
        if (static_cast<uint64_t>(n) + LONG_PROT_FRAME_OVERHEAD > link->rx_buf_size) {
            link->junk.rejected("data_len:%d,buf_len:%u", static_cast<int>(n), link->rx_buf_size);
            drop_frame(link);
            reject(link);
            return;
        }
        link->data_len = n;
        link->state = ST_SEQ1;
        return;
    }
    case ST_HCRC4: {
        buf[link->rx_count++] = byte;
        const uint32_t received = get_u32(buf + 12);
        // The header CRC covers bytes 0 to 11, as long_prot_build writes it.
        const uint32_t computed = crc32_of(buf, 12);
        if (received != computed) {
            link->junk.rejected("head crc err:%08x, %08x", received, computed);
            drop_frame(link);
            reject(link);
            return;
        }
        link->state = ST_DATA;  // with n = 0 the next byte is already the packet CRC
        return;
    }
    case ST_PCRC4: {
        buf[link->rx_count++] = byte;
        const uint32_t n = link->data_len;
        const uint32_t received = get_u32(buf + LONG_PROT_HEAD_LEN + n);
        const uint32_t computed = crc32_of(buf, LONG_PROT_HEAD_LEN + n);
        // Reset before the check so either outcome goes back to hunting for the next magic; after
        // a CRC error the bytes already taken are not rescanned for a 'U'.
        link->state = ST_MAGIC1;
        if (received != computed) {
            link->junk.rejected("pack crc err:%08x, %08x", received, computed);
            drop_frame(link);
            link->status = LONG_PROT_STATUS_ERR;
            return;
        }
        link->status = LONG_PROT_STATUS_OK;
        link->junk.frame_passed();  // the junk before this frame, logged (or held) before its handler runs
        dispatch(link, no_handler);
        return;
    }
    default:
        // Length bytes 1 to 3, sequence, cmd, header CRC bytes 1 to 3, packet CRC bytes 2 and 3.
        buf[link->rx_count++] = byte;
        link->state = state + 1;
        return;
    }
}

void long_prot_parse_tick(long_link_entity* link, uint64_t now_ms) {
    // Logs the open run when the pacing allows, then starts a new run.
    if (link->junk.due(now_ms)) link->junk.end();
}

// Only record 0 is touched; the lock keeps a sender from numbering a frame while tx_seq is being
// reset.
void long_endpoint_init(const long_endpoint& end) {
    long_link_entity* link = end.tab(0);
    SYS_LOGD("%s:%s !", end.init_name, link->name);
    std::lock_guard<std::mutex> lock(link->send_lock);
    link->tx_seq = 0;
}

void long_endpoint_send(const long_endpoint& end, prot_msg* msg) {
    long_prot_send(end.tab(msg->link), msg, end.prot_type, end.stream_pack);
}

int long_endpoint_send_parts(const long_endpoint& end, uint8_t link, uint8_t cmd, const uint8_t* data,
                             uint32_t len, uint8_t need_ack, uint8_t is_ack) {
    prot_msg msg = long_prot_msg(link, cmd, data, len, need_ack, is_ack);
    long_endpoint_send(end, &msg);
    // Returns 0 whatever long_prot_send did; a refused frame shows only in the log.
    return 0;
}

void long_endpoint_parse_tick(const long_endpoint& end, uint8_t index) {
    long_link_entity* link = end.tab(index);
    // A nullptr record skips the tick.
    if (link != nullptr) long_prot_parse_tick(link, link_monotonic_ms());
}
