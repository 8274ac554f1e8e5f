/*
 * Copies the command lookup functions into the long link records at index 0 and into every small
 * link record, whose parsers read them.
 */
#include "link/link_tables.h"

#include "link/long_protocol_tcp_client.h"
#include "link/long_protocol_tcp_server.h"

void link_register_command_tables(const link_command_tables& tables) {
    get_long_link_tcp_client_tab(0)->lookup = tables.camera;
    get_long_link_tcp_server_tab(0)->lookup = tables.tcp_server;
    for (uint32_t i = 0; i < SMALL_LINK_COUNT; ++i) get_small_link_info(i)->lookup = tables.small[i];
}
