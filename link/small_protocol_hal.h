// The small frame of the serial link (0), UDP 37260 (1) and TCP 37260 (2).
//
// Frame (little-endian), n data bytes, n + 10 bytes in all:
//   0 magic 55 66   2 ctrl (bit 0 need-ack, bit 1 is-ack)   3 u16 n
//   5 u16 sequence number   7 cmd   8 data   8 + n CRC-16/XMODEM of bytes
//   0..7 + n, low byte first
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "link/link_junk.h"
#include "link/prot_msg.h"

constexpr uint16_t SMALL_PROT_MAGIC = 0x6655;  // 55 66 read as little-endian u16
constexpr uint32_t SMALL_PROT_HEAD_LEN = 8;
constexpr uint32_t SMALL_PROT_FRAME_OVERHEAD = 10;  // head + CRC
constexpr uint32_t SMALL_PROT_MAX_FRAME = 1024;     // largest frame the senders build
constexpr uint32_t SMALL_LINK_COUNT = 3;

#pragma pack(push, 1)
struct small_prot_head {
    uint16_t magic;
    uint8_t ctrl;
    uint16_t len;
    uint16_t seq;
    uint8_t cmd;
};
#pragma pack(pop)
static_assert(sizeof(small_prot_head) == SMALL_PROT_HEAD_LEN);

// Parser status after the last byte.
enum : uint32_t {
    SMALL_PROT_STATUS_IDLE = 0,
    SMALL_PROT_STATUS_MAGIC1 = 1,
    SMALL_PROT_STATUS_MAGIC2 = 2,
    SMALL_PROT_STATUS_CTRL = 3,  // control byte accepted
    SMALL_PROT_STATUS_OK = 4,    // a frame was dispatched
    SMALL_PROT_STATUS_ERR = 5,   // a frame was rejected
};

struct small_link_entity {
    const char* name;  // used in log lines
    uint32_t link;     // 0 serial, 1 UDP 37260, 2 TCP 37260
    uint32_t prot_type;
    uint16_t (*read)(uint8_t* buf, uint16_t max);          // bytes read, 0 when none or on failure
    uint16_t (*write)(const uint8_t* bytes, uint16_t len);  // bytes written (whole frame or 0)
    link_lookup_func lookup;  // command table; nullptr: every frame is dropped
    uint8_t* rx_buf;
    uint16_t rx_buf_size;
    uint16_t tx_seq;  // under send_lock
    // Parser, touched only by the link's parsing thread.
    uint32_t state;
    uint32_t status;
    uint16_t rx_count;
    uint16_t data_len;
    std::mutex send_lock;  // held while a frame is numbered, built and written
    // Parser resets requested (any thread) and applied by the pump.
    std::atomic<uint32_t> reset_req;
    uint32_t reset_done;
    link_junk_run junk;  // bytes dropped since the last frame; parsing thread only
};

// Record of small link index (0 to 2), nullptr otherwise.
small_link_entity* get_small_link_info(uint32_t index);

// Logs each link's name and sets its sequence number to 0 (start-up does not
// call it).
void small_protocol_init(void);

// Builds one frame from msg (link 0 to 2, cmd, len, need_ack, is_ack, data)
// and writes it with the link's write function; n is at most 1,014.
void small_protocol_send(prot_msg* msg);

// One byte into a link's receive state machine; a frame that passed its
// check goes to the link's handler on the calling thread. Rejected and
// skipped bytes make runs of junk (link/link_junk.h); a run that holds a
// CRC mismatch is logged in one line when the next good frame ends it
// (held for a later line once the link has used its lines of the period).
void small_prot_parse_char(small_link_entity* link, uint8_t byte);

// The end of a parsing pass at now_ms on the monotonic clock: logs the run
// of junk so far unless a pass logged one less than LINK_JUNK_REPORT_MS ago
// or the link has used its LINK_JUNK_LINES lines of the period.
void small_prot_parse_tick(small_link_entity* link, uint64_t now_ms);

// The pump of small link index: applies a pending reset, reads up to 400
// bytes with the link's read function, parses them and ends with a tick.
void small_prot_run_unpack_item(uint32_t index);

// The end of a pump thread's pass, in place of a fixed 2 ms sleep: when
// the last pump read bytes, sleeps 2 ms (so a link still takes at most 400
// bytes per 2 ms); otherwise waits until the link has input (bytes in its
// receive ring, or on the serial port), small_prot_pump_wake, the time a
// junk run still open is to be logged, or deadline_ms on the monotonic clock
// (negative: none), whichever comes first. The serial link's wait needs a
// descriptor of its own (uart_wait_input): when none can be had it sleeps
// 2 ms instead, and the next read waits up to 10 ms on the port itself.
void small_prot_pump_wait(uint32_t index, int64_t deadline_ms);
// Ends a small_prot_pump_wait of link index in progress (or the next one):
// for a pump thread told to stop, or given a new deadline.
void small_prot_pump_wake(uint32_t index);

// Asks the parser of small link index to drop a partly received frame
// before the pump reads again. Any thread may call it; the transports call
// it for every new TCP 37260 client and every new UDP peer. For TCP 37260
// (index 2) the receive thread calls it before it stores the new client's
// first bytes: the bytes the old client left in receive ring 3 are skipped
// too.
void small_prot_parse_reset(uint32_t index);

// The records' read and write functions: the serial port, byte ring 2, byte ring 3.
uint16_t uart_ex_sdk_link_read(uint8_t* buf, uint16_t max);
uint16_t uart_ex_sdk_link_write(const uint8_t* bytes, uint16_t len);
uint16_t udp_ex_sdk_link_read(uint8_t* buf, uint16_t max);
uint16_t udp_ex_sdk_link_write(const uint8_t* bytes, uint16_t len);
uint16_t tcp_ex_sdk_link_read(uint8_t* buf, uint16_t max);
uint16_t tcp_ex_sdk_link_write(const uint8_t* bytes, uint16_t len);
