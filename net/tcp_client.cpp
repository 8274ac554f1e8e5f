#include "net/tcp_client.h"

static tcp_client_info_t tcp_client_info{};

tcp_client_info_t* get_tcp_client_info(void) { return &tcp_client_info; }
