// Where the command tables of the links join the parsers. The tables live
// above link/ (media/oculon/link_sdk) and register themselves once at
// start-up, before any link thread parses a frame; link/ never includes
// them. Until then every record's lookup is nullptr: a long frame takes the
// no-handler path (bridged to the other long end), a small frame is dropped.
#pragma once

#include "link/prot_msg.h"
#include "link/small_protocol_hal.h"

struct link_command_tables {
    link_lookup_func camera;                   // the camera link (long)
    link_lookup_func tcp_server;               // TCP 37256 (long)
    link_lookup_func small[SMALL_LINK_COUNT];  // serial, UDP 37260, TCP 37260
};

// Sets the lookup of every link record from tables. Call it before the link
// threads start (the lookups are read by the parsing threads without a lock).
void link_register_command_tables(const link_command_tables& tables);
