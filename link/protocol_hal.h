// Framing layer of the 0xAA frames, versions 0, 1 and 2, and its one link.
//
// Frame (multi-byte fields little-endian), n = 0 to 255 data bytes:
//   0 AA   1 ctrl   2 version   3 n   4 header check over bytes 0..3
//   then by version:
//     0: 5 cmd                                          data at 6
//     1: 5 u16 seq   7 cmd                              data at 8
//     2: 5 u16 seq   7 tag   8 target   9 sub   10 cmd  data at 11
//   then the data check over every byte before it.
// ctrl: bit 0 need-ack, bit 1 is-ack, bits 2..4 check kind, bits 5..7 high
// bits (a receiver accepts only 0).
// Check kinds (data_struct/check.h tables):
//   0 header 0x55, data 0x66 (1 byte)
//   1 header and data 8-bit sums (1 byte each)
//   2 header CRC-8, data CRC-16 (2 bytes, low byte first)
//
// The link's own protocol version, not the frame's version byte, decides how
// a received frame is read. Nothing in the system sets up the link or calls
// the layer: whoever wires it to a transport fills the link record (name to
// receive buffer) of get_link_tab(0), calls protocol_init once, then
// protocol_ontick from one thread and protocol_link_diag_on_tick once per
// statistics period. The layer takes no lock; senders are serialised by the
// caller.
#pragma once

#include <cstdint>

#include "data_struct/linebuf.h"
#include "link/link_diag.h"
#include "link/prot_msg.h"

constexpr uint8_t PROTOCOL_HEAD = 0xAA;
constexpr uint32_t PROTOCOL_HEAD_LEN = 5;       // AA, ctrl, version, len, header check
constexpr uint32_t PROTOCOL_MAX_DATA = 255;     // the length is one byte
constexpr uint32_t PROTOCOL_MAX_FRAME = 268;    // version 2, 255 bytes, two-byte check
constexpr uint32_t PROTOCOL_PACK_BUF_LEN = 275; // the send path's frame buffer
constexpr uint32_t PROTOCOL_READ_CHUNK = 128;   // bytes read per receive tick at most
constexpr uint8_t PROTOCOL_CHECK_KIND_MAX = 2;
constexpr uint32_t PROTOCOL_VERSION_COUNT = 3;
constexpr uint32_t PROTOCOL_LINK_COUNT = 1;
constexpr uint32_t PROTOCOL_SEQ_RANGE = 0xFFFF;

// Version-2 target bytes: only PROTOCOL_TARGET_SELF is handed on; the two
// others are meant for other units and dropped silently.
constexpr uint8_t PROTOCOL_TARGET_SELF = 0x2C;
constexpr uint8_t PROTOCOL_TARGET_QUIET_1 = 0x30;
constexpr uint8_t PROTOCOL_TARGET_QUIET_2 = 0xD0;

// ctrl fields.
inline uint8_t protocol_ctrl_check_kind(uint8_t ctrl) { return (ctrl >> 2) & 7; }
inline uint8_t protocol_ctrl_high(uint8_t ctrl) { return ctrl >> 5; }
// Two data-check bytes exactly when ctrl bits 3 and 4 are not both 0.
inline uint32_t protocol_ctrl_data_check_len(uint8_t ctrl) { return (ctrl & 0x18) != 0 ? 2 : 1; }

// One frame version, constant.
struct protocol_obj_t {
    const char* name;
    uint32_t version;
    uint16_t (*get_length)(const uint8_t* frame);          // total frame length from the header
    int (*check_data)(const uint8_t* frame);               // 1 when the data check matches
    uint16_t (*pack)(uint8_t* out, const prot_msg* msg);   // frame length; 0 when msg cannot be sent
    int (*unpack)(const uint8_t* frame, prot_msg* msg);    // 1
};

// The object of a version, nullptr when there is none.
const protocol_obj_t* protocol_find_obj(uint32_t version);

// One link of the layer. The fields from name to rx_buf_size are filled by
// whoever sets the link up.
struct protocol_link_entity {
    const char* name;
    uint32_t link;              // link index carried in the messages
    uint8_t delivered;          // 1 once a handler has run
    uint32_t protocol_version;  // 0, 1 or 2: how frames are built and read
    uint16_t (*read)(uint8_t* buf, uint16_t max);           // bytes read
    uint16_t (*write)(const uint8_t* bytes, uint16_t len);
    link_lookup_func lookup;    // handler of (sub, cmd), or nullptr
    uint8_t* rx_buf;            // storage of the line buffer
    uint16_t rx_buf_size;       // at least PROTOCOL_MAX_FRAME to receive every frame
    uint8_t head_found;
    uint16_t tx_seq;
    uint16_t rx_seq;            // sequence number of the last good frame
    linebuf_t lb;
    link_diag_t diag[2];        // [1] is fed with every good frame's sequence number
};

struct protocol_link_tab_t {
    protocol_link_entity link[PROTOCOL_LINK_COUNT];
    uint8_t init;  // set by protocol_init
};
extern protocol_link_tab_t link_tab;

// The link record of an index, nullptr past the table.
protocol_link_entity* get_link_tab(uint32_t index);

// Sets the link up once: line buffer over its receive buffer, sequence
// numbers and statistics cleared. A link without a receive buffer of at
// least a header's size is refused and the layer stays off.
void protocol_init(void);

// Numbers msg with the link's next sequence number, builds its frame with
// the link's version and writes it. Data over 255 bytes and check kinds
// above 2 are refused with an ERROR line, without using a number.
void protocol_send(prot_msg* msg);

// One receive step: reads up to 128 bytes, then handles every whole frame
// buffered. Nothing happens on a link whose version has no object.
void protocol_ontick(void);

// Closes a statistics period on both records of the link.
void protocol_link_diag_on_tick(void);

// 1 when bytes (at least 5) start with AA and a valid header, else 0.
int protocol_check_header(const uint8_t* bytes);
int protocol_head_valid(const uint8_t* bytes);

// Runs entry kind of the header or data check table and returns the number
// of check bytes; a kind above 2 logs "check_type:%u" and returns 0.
int calc_header_check(const uint8_t* bytes, uint16_t length, uint8_t kind, uint32_t* out);
int calc_data_check(const uint8_t* bytes, uint16_t length, uint8_t kind, uint32_t* out);

// Parts shared by the version objects; data_offset is where the version's
// data starts.
uint16_t protocol_frame_length(const uint8_t* frame, uint32_t data_offset);
// Computes the frame's data check into *calc and compares it with the bytes
// after the data: 1 on a match, 0 otherwise. *width gets the check's byte
// count (0 for a kind above 2, which never matches).
int protocol_data_check(const uint8_t* frame, uint32_t data_offset, uint32_t* calc, int* width);
// Writes the header for version and msg, the data at data_offset and the data
// check after it; the version's own fields must already be in out. Returns
// the frame length, 0 when msg has over 255 bytes or a check kind above 2.
uint16_t protocol_pack_frame(uint8_t* out, const prot_msg* msg, uint8_t version, uint32_t data_offset);
// Fills the fields common to every version (ctrl bits, length, data).
void protocol_unpack_frame(const uint8_t* frame, prot_msg* msg, uint32_t data_offset);
