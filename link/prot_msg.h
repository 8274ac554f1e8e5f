// The message passed between the link parsers, their command handlers and
// the senders, and the command-table row type shared by every link.
#pragma once

#include <cstddef>
#include <cstdint>

// Which protocol a message arrived on; handlers shared between links answer
// on the link given by this and the link index.
enum : uint32_t {
    PROT_TYPE_LONG_SERVER = 0,  // TCP 37256
    PROT_TYPE_LONG_CLIENT = 1,  // camera link
    PROT_TYPE_SMALL = 2,        // serial, UDP 37260, TCP 37260
};

struct prot_msg {
    uint8_t link;         // index of the link within its protocol
    uint8_t cmd;
    uint32_t len;         // data length n
    uint8_t need_ack;     // 0 or 1
    uint8_t is_ack;       // 0 or 1
    const uint8_t* data;  // n bytes; valid only for the handler call; not to be read when n = 0
    uint16_t seq;         // sequence number of the received frame (0 when sending)
    uint32_t prot_type;   // PROT_TYPE_*
    // Used only by the dormant framing layer; the long and small links leave them 0.
    uint8_t tag;
    uint8_t target;
    uint8_t sub;
    uint8_t ctrl_high;
    uint8_t check_type;
};

// A command handler. The message and its data live only for the call.
typedef void (*link_action_func)(prot_msg* msg);

// One row of a command table.
struct link_action {
    uint8_t sub;  // sub-command, 0 in every row
    uint8_t cmd;
    link_action_func func;
};

// Finds the handler of (sub, cmd) in a link's table, or nullptr.
typedef link_action_func (*link_lookup_func)(uint8_t sub, uint8_t cmd);

// Linear search of a command table; nullptr when no row matches.
link_action_func link_action_find(const link_action* table, size_t rows, uint8_t sub, uint8_t cmd);
