/*
 * Connects each link's parser to its command lookup in one registration call.
 */
#include "media/oculon/link_sdk/link_sdk_tables.h"

#include "link/link_tables.h"
#include "media/oculon/link_sdk/link_action_ex_sdk.h"
#include "media/oculon/link_sdk/link_action_tcp_client.h"
#include "media/oculon/link_sdk/link_action_tcp_server.h"

void link_sdk_register_tables(void) {
    // The small lookups are listed in the order serial, UDP, TCP, following the header's link
    // order.
    link_register_command_tables({
        .camera = get_ai_tcp_client_ai_action_func,
        .tcp_server = get_ai_tcp_server_ai_action_func,
        .small = {get_uart_ex_sdk_action_func, get_udp_ex_sdk_action_func, get_tcp_ex_sdk_action_func},
    });
}
