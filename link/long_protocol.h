// The long frame shared by the camera link and the TCP 37256 link: the link
// record, the frame builder and the byte-wise receive state machine.
//
// Frame (little-endian, unaligned), n data bytes, n + 20 bytes in all:
//   0  magic 55 66 AA BB     4  ctrl (bit 0 need-ack, bit 1 is-ack)
//   5  u32 n                 9  u16 sequence number     11  cmd
//   12 u32 CRC-32 of bytes 0..11
//   16 data                  16 + n  u32 CRC-32 of bytes 0..15 + n
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "link/link_junk.h"
#include "link/prot_msg.h"

constexpr uint32_t LONG_PROT_MAGIC = 0xBBAA6655u;  // 55 66 AA BB read as little-endian u32
constexpr uint32_t LONG_PROT_HEAD_LEN = 16;
constexpr uint32_t LONG_PROT_FRAME_OVERHEAD = 20;  // head + packet CRC
constexpr uint8_t LONG_PROT_CMD_STREAM = 0x90;     // a video frame

#pragma pack(push, 1)
struct long_prot_head {
    uint32_t magic;
    uint8_t ctrl;
    uint32_t len;
    uint16_t seq;
    uint8_t cmd;
    uint32_t head_crc;
};
#pragma pack(pop)
static_assert(sizeof(long_prot_head) == LONG_PROT_HEAD_LEN);

// Parser status after the last byte.
enum : uint32_t {
    LONG_PROT_STATUS_IDLE = 0,
    LONG_PROT_STATUS_MAGIC1 = 1,  // 1 to 4: magic bytes 1 to 4 seen
    LONG_PROT_STATUS_MAGIC2 = 2,
    LONG_PROT_STATUS_MAGIC3 = 3,
    LONG_PROT_STATUS_MAGIC4 = 4,
    LONG_PROT_STATUS_CTRL = 5,    // control byte accepted, rest of the frame being read
    LONG_PROT_STATUS_OK = 6,      // a frame passed both checks and was dispatched
    LONG_PROT_STATUS_ERR = 7,     // a frame was rejected
};

// One long link. The records are static and live for the whole process.
struct long_link_entity {
    const char* name;  // used in log lines
    uint8_t link;      // link index within the protocol (0)
    uint32_t prot_type;
    uint32_t (*read)(uint8_t* buf, uint32_t max);          // bytes taken from the receive ring
    uint32_t (*write)(const uint8_t* bytes, uint32_t len);  // bytes stored in the transmit ring (all or 0)
    link_lookup_func lookup;  // command table; nullptr: every frame takes the no-handler path
    uint8_t* rx_buf;          // one frame is assembled here
    uint32_t rx_buf_size;
    uint8_t* stream_pack_buf;  // camera-bound cmd 0x90 frames are built here (camera link only)
    uint32_t stream_pack_buf_size;
    uint16_t tx_seq = 0;  // under send_lock
    // Parser, touched only by the link's parsing thread.
    uint32_t state = 0;
    uint32_t status = 0;
    uint32_t rx_count = 0;
    uint32_t data_len = 0;
    std::mutex send_lock{};  // held while a frame is numbered, built and stored
    // Every other frame is built here, under send_lock. Its size is what the
    // transmit ring can hold, so any frame that fits the ring can be built.
    uint8_t* tx_pack_buf;
    uint32_t tx_pack_buf_size;
    // Parser resets requested (any thread) and applied (parsing thread).
    std::atomic<uint32_t> reset_req{0};
    uint32_t reset_done = 0;
    link_junk_run junk{};  // bytes dropped since the last frame; parsing thread only
};

// Writes one frame (n + 20 bytes) into out; returns its length.
uint32_t long_prot_build(uint8_t* out, uint8_t ctrl, uint16_t seq, uint8_t cmd, const uint8_t* data,
                         uint32_t n);

// A message for sending: need_ack and is_ack taken as 0 or 1.
prot_msg long_prot_msg(uint8_t link, uint8_t cmd, const uint8_t* data, uint32_t len, uint8_t need_ack,
                       uint8_t is_ack);

// Numbers, builds and stores one frame on a link under its send lock
// (link nullptr: a link index that does not exist; logged).
// stream_pack: cmd 0x90 goes through the stream pack buffer with sequence 0
// (camera link); otherwise cmd 0x90 is refused.
void long_prot_send(long_link_entity* link, const prot_msg* msg, uint32_t prot_type, bool stream_pack);

// One byte into the receive state machine. A frame that passed both checks
// goes to the link's handler, or to no_handler when the table has none.
// Rejected and skipped bytes make runs of junk (link/link_junk.h): a run
// that a rejection named is logged in one line when the next good frame
// ends it, before that frame's handler runs (held for a later line once
// the link has used its lines of the period).
void long_prot_parse_char(long_link_entity* link, uint8_t byte, void (*no_handler)(const prot_msg*));

// The end of a parsing pass (the bytes at hand are parsed), at now_ms on the
// monotonic clock: logs the run of junk so far unless a pass logged one less
// than LINK_JUNK_REPORT_MS ago or the link has used its LINK_JUNK_LINES lines
// of the period. On the parsing thread only.
void long_prot_parse_tick(long_link_entity* link, uint64_t now_ms);

// Drops a partly received frame (its bytes join the run of junk); on the
// parsing thread only.
void long_prot_parse_clear(long_link_entity* link);

// What the two ends of the long protocol (the camera link, TCP 37256)
// differ in. Their senders, start-up log and parser tick are the
// long_endpoint_ functions below with an endpoint of their own.
struct long_endpoint {
    const char* init_name;                     // "<init function>:<link name> !" is logged at init
    long_link_entity* (*tab)(uint32_t index);  // the link's record, nullptr for an unknown index
    uint32_t prot_type;
    bool stream_pack;  // long_prot_send's stream_pack: cmd 0x90 through the stream pack buffer
};

// Logs "<init_name>:<link name> !" and sets the link's sequence number to 0.
void long_endpoint_init(const long_endpoint& end);
// Numbers, builds and stores msg on the link msg->link of this end.
void long_endpoint_send(const long_endpoint& end, prot_msg* msg);
// The same from its parts (need_ack and is_ack taken as 0 or 1). Returns 0.
int long_endpoint_send_parts(const long_endpoint& end, uint8_t link, uint8_t cmd, const uint8_t* data,
                             uint32_t len, uint8_t need_ack, uint8_t is_ack);
// long_prot_parse_tick of link index at the current monotonic time.
void long_endpoint_parse_tick(const long_endpoint& end, uint8_t index);
