#include "net/tcp_server.h"

static tcp_server_info_t tcp_server_info;

tcp_server_info_t* get_tcp_server_info(void) { return &tcp_server_info; }
