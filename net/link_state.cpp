/*
 * Thin accessors on the camera link record and the TCP 37256 server record: each flag counts as
 * set only at exactly 1, and the address setter cuts the copy at 15 characters and zeroes every
 * later byte.
 */
#include "net/link_state.h"

#include <cstring>

#include "net/tcp_client.h"
#include "net/tcp_server.h"

bool camera_link_up(void) { return get_tcp_client_info()->link_up.load() == 1; }

void camera_link_drop(void) { get_tcp_client_info()->link_up = 0; }

std::mutex& camera_address_lock(void) { return get_tcp_client_info()->lock; }

void camera_link_set_address(const char* address) {
    char(&ip)[16] = get_tcp_client_info()->camera_ip;
    const size_t n = strnlen(address, sizeof ip - 1);
    std::memcpy(ip, address, n);
    std::memset(ip + n, 0, sizeof ip - n);
}

void camera_link_set_port(uint32_t port) { get_tcp_client_info()->camera_port = port; }

bool sdk_client_connected(void) { return get_tcp_server_info()->client_connected.load() == 1; }
