// Small frame sender, receive state machine and pump of the three small links.
#include "link/small_protocol_hal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "data_struct/check.h"
#include "data_struct/queue_table.h"
#include "link/link_tx.h"
#include "link/link_wake.h"
#include "log/log.h"
#include "uart/uart.h"

namespace {

enum : uint32_t {
    ST_MAGIC1 = 0,
    ST_MAGIC2 = 1,
    ST_CTRL = 2,
    ST_LEN_LO = 3,
    ST_LEN_HI = 4,
    ST_SEQ_LO = 5,
    ST_CMD = 7,
    ST_DATA = 8,
    ST_CRC_HI = 10,
};

constexpr uint16_t kRxBufSize = 4096;
constexpr uint32_t kPumpChunk = 400;
constexpr unsigned kPumpPaceMs = 2;  // while bytes come: one pump every 2 ms
constexpr uint32_t kUdpRing = 2;
constexpr uint32_t kTcpRing = 3;

uint8_t uart_ex_sdk_rx_buf[kRxBufSize];
uint8_t udp_ex_rx_buf[kRxBufSize];
uint8_t tcp_ex_rx_buf[kRxBufSize];

// What each link's last pump read, and whether the serial link's last wait
// saw the port ready; each touched by its link's pump thread only.
uint16_t pump_got[SMALL_LINK_COUNT] = {};
bool serial_was_ready = false;

// Receive ring of small link index (1 UDP, 2 TCP); the serial link has none.
uint32_t ring_of(uint32_t index) { return index == 1 ? kUdpRing : kTcpRing; }

link_tx_ring udp_tx_ring{kUdpRing, false};
link_tx_ring tcp_tx_ring{kTcpRing, false};

// TCP 37260 (small link 2): a reset for a new client also skips what the
// old client left unread in receive ring 3. The lock orders the reset
// request (receive thread) against the pump's reset and read, so the bytes
// counted as the old client's are exactly those not yet read.
constexpr uint32_t kTcpLink = 2;
std::mutex tcp_rx_reset_lock;
uint32_t tcp_rx_skip = 0;  // under tcp_rx_reset_lock

void skip_ring_bytes(uint32_t ring, uint32_t count) {
    uint8_t scratch[1024];
    while (count > 0) {
        const uint32_t got = queue_read(ring, scratch, std::min<uint32_t>(count, sizeof scratch));
        if (got == 0) break;
        count -= got;
    }
}

// The command tables of the three links join through .lookup, set when they
// register at start-up (link/link_tables.h).
small_link_entity small_links[SMALL_LINK_COUNT] = {
    {.name = "uart ex sdk link", .link = 0, .prot_type = PROT_TYPE_SMALL, .read = uart_ex_sdk_link_read,
     .write = uart_ex_sdk_link_write, .lookup = nullptr, .rx_buf = uart_ex_sdk_rx_buf, .rx_buf_size = kRxBufSize,
     .tx_seq = 0, .state = 0, .status = 0, .rx_count = 0, .data_len = 0, .send_lock = {}, .reset_req = {0},
     .reset_done = 0, .junk = {}},
    {.name = "udp ex sdk link", .link = 1, .prot_type = PROT_TYPE_SMALL, .read = udp_ex_sdk_link_read,
     .write = udp_ex_sdk_link_write, .lookup = nullptr, .rx_buf = udp_ex_rx_buf, .rx_buf_size = kRxBufSize,
     .tx_seq = 0, .state = 0, .status = 0, .rx_count = 0, .data_len = 0, .send_lock = {}, .reset_req = {0},
     .reset_done = 0, .junk = {}},
    {.name = "tcp ex sdk link", .link = 2, .prot_type = PROT_TYPE_SMALL, .read = tcp_ex_sdk_link_read,
     .write = tcp_ex_sdk_link_write, .lookup = nullptr, .rx_buf = tcp_ex_rx_buf, .rx_buf_size = kRxBufSize,
     .tx_seq = 0, .state = 0, .status = 0, .rx_count = 0, .data_len = 0, .send_lock = {}, .reset_req = {0},
     .reset_done = 0, .junk = {}},
};

inline void restart_with_magic(small_link_entity* link) {
    link->rx_buf[0] = 0x55;
    link->rx_count = 1;
    link->state = ST_MAGIC2;
    link->status = SMALL_PROT_STATUS_MAGIC1;
}

inline void reject(small_link_entity* link) {
    link->state = ST_MAGIC1;
    link->status = SMALL_PROT_STATUS_ERR;
}

// The frame begun so far is junk.
inline void drop_frame(small_link_entity* link) { link->junk.drop(link->rx_buf, link->rx_count); }

void dispatch(small_link_entity* link) {
    const uint8_t* b = link->rx_buf;
    prot_msg msg{};
    msg.link = static_cast<uint8_t>(link->link);
    msg.cmd = b[7];
    msg.len = link->data_len;
    msg.need_ack = b[2] & 1;
    msg.is_ack = (b[2] >> 1) & 1;
    msg.data = b + SMALL_PROT_HEAD_LEN;
    msg.seq = static_cast<uint16_t>(b[5] | b[6] << 8);
    msg.prot_type = PROT_TYPE_SMALL;
    // Unlike the long links nothing is bridged: a frame without handler is dropped.
    link_action_func handler = link->lookup ? link->lookup(0, msg.cmd) : nullptr;
    if (handler) handler(&msg);
}

void parse_clear(small_link_entity* link) {
    // The frame begun is junk; the run goes on (a new peer costs no line).
    if (link->state != ST_MAGIC1) drop_frame(link);
    link->state = ST_MAGIC1;
    link->status = SMALL_PROT_STATUS_IDLE;
    link->rx_count = 0;
    link->data_len = 0;
}

uint16_t ring_write(link_tx_ring* ring, const uint8_t* bytes, uint16_t len) {
    return static_cast<uint16_t>(link_tx_write(ring, bytes, len, nullptr));
}

}  // namespace

small_link_entity* get_small_link_info(uint32_t index) {
    return index < SMALL_LINK_COUNT ? &small_links[index] : nullptr;
}

void small_protocol_init(void) {
    for (auto& link : small_links) {
        SYS_LOGD("small_protocol_init:%s !", link.name);
        std::lock_guard<std::mutex> lock(link.send_lock);
        link.tx_seq = 0;
    }
}

void small_protocol_send(prot_msg* msg) {
    small_link_entity* link = get_small_link_info(msg->link);
    if (link == nullptr) {
        SYS_LOGE("small link index:%d", msg->link);
        return;
    }
    std::lock_guard<std::mutex> lock(link->send_lock);
    if (link->prot_type != PROT_TYPE_SMALL) {
        SYS_LOGE("prot type:%d", static_cast<int>(link->prot_type));
        return;
    }
    // The whole 32-bit length is checked, so a length beyond 16 bits is
    // refused rather than sent cut to its low 16 bits.
    const uint64_t n = msg->len;
    if (n + SMALL_PROT_HEAD_LEN > SMALL_PROT_MAX_FRAME - 2) {
        SYS_LOGE("%s pack_len:%d", link->name, static_cast<int>(n + SMALL_PROT_HEAD_LEN));
        return;
    }
    const uint16_t seq = ++link->tx_seq;
    uint8_t frame[SMALL_PROT_MAX_FRAME];
    frame[0] = 0x55;
    frame[1] = 0x66;
    frame[2] = static_cast<uint8_t>((msg->need_ack ? 1 : 0) | (msg->is_ack ? 1 : 0) << 1);
    frame[3] = static_cast<uint8_t>(n);
    frame[4] = static_cast<uint8_t>(n >> 8);
    frame[5] = static_cast<uint8_t>(seq);
    frame[6] = static_cast<uint8_t>(seq >> 8);
    frame[7] = msg->cmd;
    if (n > 0) std::memcpy(frame + SMALL_PROT_HEAD_LEN, msg->data, n);
    uint32_t crc = 0;
    crc_check_16bites(frame, static_cast<uint32_t>(n + SMALL_PROT_HEAD_LEN), &crc);
    frame[SMALL_PROT_HEAD_LEN + n] = static_cast<uint8_t>(crc);
    frame[SMALL_PROT_HEAD_LEN + n + 1] = static_cast<uint8_t>(crc >> 8);
    link->write(frame, static_cast<uint16_t>(n + SMALL_PROT_FRAME_OVERHEAD));
}

void small_prot_parse_char(small_link_entity* link, uint8_t byte) {
    uint8_t* const buf = link->rx_buf;
    const uint32_t state = link->state;
    switch (state) {
    case ST_DATA:
        buf[link->rx_count++] = byte;
        // The byte after the data is the CRC's low byte.
        if (link->rx_count == SMALL_PROT_HEAD_LEN + link->data_len + 1) link->state = ST_CRC_HI;
        return;
    case ST_MAGIC1:
        if (byte == 0x55) {
            restart_with_magic(link);
        } else {
            link->junk.drop(byte);  // skipped while hunting for a frame start
        }
        return;
    case ST_MAGIC2:
        if (byte == 0x66) {
            buf[link->rx_count++] = byte;
            link->state = ST_CTRL;
            link->status = SMALL_PROT_STATUS_MAGIC2;
        } else if (byte == 0x55) {
            drop_frame(link);
            restart_with_magic(link);
            link->status = SMALL_PROT_STATUS_ERR;
        } else {
            drop_frame(link);
            link->junk.drop(byte);
            reject(link);
        }
        return;
    case ST_CTRL:
        buf[link->rx_count++] = byte;
        link->status = SMALL_PROT_STATUS_CTRL;
        if ((byte & 0xFC) == 0) {
            link->state = ST_LEN_LO;
        } else {
            drop_frame(link);
            reject(link);
        }
        return;
    case ST_LEN_HI: {
        buf[link->rx_count++] = byte;
        const uint16_t n = static_cast<uint16_t>(buf[3] | buf[4] << 8);
        if (static_cast<uint32_t>(n) + SMALL_PROT_FRAME_OVERHEAD > link->rx_buf_size) {
            drop_frame(link);
            reject(link);
            return;
        }
        link->data_len = n;
        link->state = ST_SEQ_LO;
        return;
    }
    case ST_CMD:
        buf[link->rx_count++] = byte;
        link->state = ST_DATA;  // with n = 0 the next byte is already the CRC
        return;
    case ST_CRC_HI: {
        buf[link->rx_count++] = byte;
        const uint32_t n = link->data_len;
        uint32_t crc = 0;
        crc_check_16bites(buf, SMALL_PROT_HEAD_LEN + n, &crc);
        const uint8_t lo = static_cast<uint8_t>(crc);
        const uint8_t hi = static_cast<uint8_t>(crc >> 8);
        link->state = ST_MAGIC1;
        if (lo != buf[SMALL_PROT_HEAD_LEN + n] || hi != buf[SMALL_PROT_HEAD_LEN + n + 1]) {
            link->junk.rejected("check_data :err calc:%x [%x %x] recv:%x %x", crc, lo, hi,
                                buf[SMALL_PROT_HEAD_LEN + n], buf[SMALL_PROT_HEAD_LEN + n + 1]);
            drop_frame(link);
            link->status = SMALL_PROT_STATUS_ERR;
            return;
        }
        link->status = SMALL_PROT_STATUS_OK;
        link->junk.frame_passed();  // the junk before this frame, logged (or held) before its handler runs
        dispatch(link);
        return;
    }
    default:
        // Length low byte and the two sequence bytes.
        buf[link->rx_count++] = byte;
        link->state = state + 1;
        return;
    }
}

void small_prot_run_unpack_item(uint32_t index) {
    small_link_entity* link = get_small_link_info(index);
    if (link == nullptr || link->prot_type != PROT_TYPE_SMALL) return;
    std::unique_lock<std::mutex> skip_lock;
    if (index == kTcpLink) skip_lock = std::unique_lock<std::mutex>(tcp_rx_reset_lock);
    const uint32_t req = link->reset_req.load(std::memory_order_acquire);
    if (req != link->reset_done) {
        parse_clear(link);
        if (index == kTcpLink) {
            skip_ring_bytes(kTcpRing, tcp_rx_skip);
            tcp_rx_skip = 0;
        }
        link->reset_done = req;
    }
    uint8_t chunk[kPumpChunk];
    const uint16_t got = link->read(chunk, kPumpChunk);
    pump_got[index] = got;
    if (skip_lock.owns_lock()) skip_lock.unlock();
    for (uint16_t i = 0; i < got; ++i) small_prot_parse_char(link, chunk[i]);
    small_prot_parse_tick(link, link_monotonic_ms());
}

void small_prot_pump_wait(uint32_t index, int64_t deadline_ms) {
    small_link_entity* link = get_small_link_info(index);
    if (link == nullptr) return;
    const int64_t until = link_earliest(deadline_ms, link->junk.due_ms());
    if (index != 0) {
        link_pass_end(link_rx_wake(ring_of(index)), pump_got[index], kPumpPaceMs, until);
        return;
    }
    // The serial port: a port that looked ready but gave nothing (a line
    // hung up, a read error) is looked at again at the pump's pace rather
    // than in a busy loop.
    if (pump_got[0] > 0 || serial_was_ready) {
        serial_was_ready = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPumpPaceMs));
        return;
    }
    int timeout_ms = -1;
    if (until >= 0) {
        const int64_t left = until - static_cast<int64_t>(link_monotonic_ms());
        timeout_ms = static_cast<int>(std::clamp<int64_t>(left, kPumpPaceMs, 3600000));
    }
    const int ready = uart_wait_input(0, timeout_ms);
    if (ready < 0) {
        // No descriptor for the wait (the process is at its limit): the
        // pump's pace instead. The next read waits up to 10 ms on the port
        // itself, so the link keeps reading while descriptors are short,
        // and the next pass tries the wait again.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPumpPaceMs));
        return;
    }
    serial_was_ready = ready == 1;
}

void small_prot_pump_wake(uint32_t index) {
    if (index == 0) {
        uart_wake(0);
    } else if (index < SMALL_LINK_COUNT) {
        link_wake_post(link_rx_wake(ring_of(index)));
    }
}

void small_prot_parse_tick(small_link_entity* link, uint64_t now_ms) {
    if (link->junk.due(now_ms)) link->junk.end();
}

void small_prot_parse_reset(uint32_t index) {
    small_link_entity* link = get_small_link_info(index);
    if (link == nullptr) return;
    if (index == kTcpLink) {
        std::lock_guard<std::mutex> lock(tcp_rx_reset_lock);
        tcp_rx_skip = rx_queue_length(kTcpRing);
        link->reset_req.fetch_add(1, std::memory_order_release);
        return;
    }
    link->reset_req.fetch_add(1, std::memory_order_release);
}

uint16_t uart_ex_sdk_link_read(uint8_t* buf, uint16_t max) {
    const int got = uart_read(0, buf, max);
    return got > 0 ? static_cast<uint16_t>(got) : 0;
}

uint16_t uart_ex_sdk_link_write(const uint8_t* bytes, uint16_t len) {
    return uart_write(0, bytes, len) == len ? len : 0;
}

uint16_t udp_ex_sdk_link_read(uint8_t* buf, uint16_t max) {
    return static_cast<uint16_t>(queue_read(kUdpRing, buf, max));
}

uint16_t udp_ex_sdk_link_write(const uint8_t* bytes, uint16_t len) { return ring_write(&udp_tx_ring, bytes, len); }

uint16_t tcp_ex_sdk_link_read(uint8_t* buf, uint16_t max) {
    return static_cast<uint16_t>(queue_read(kTcpRing, buf, max));
}

uint16_t tcp_ex_sdk_link_write(const uint8_t* bytes, uint16_t len) { return ring_write(&tcp_tx_ring, bytes, len); }
