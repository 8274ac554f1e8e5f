// What other modules read and set of the links' state, without the links'
// records, threads and start functions. The housekeeping thread and the
// status LED read here whether the camera link stands and whether a
// TCP 37256 client is connected; the network record (misc/config_ini) sets
// a new camera address here. Nothing in net/ includes this header: the links
// use their records directly.
#pragma once

#include <cstdint>
#include <mutex>

// 1 in the camera link's `link_up`: the TCP connection to the camera stands.
bool camera_link_up(void);
// Clears `link_up`: the camera connector drops the link and connects again
// (to the address it copies afresh) while the link is wanted.
void camera_link_drop(void);

// The one lock of the camera address and port: held by every change of them
// (the camera link's copy and the network record's fields together) and by
// the connector's copy before each connection attempt.
std::mutex& camera_address_lock(void);
// Sets the camera link's copy of the address (at most 15 characters, the
// rest of the field cleared) or port; the caller holds camera_address_lock().
void camera_link_set_address(const char* address);
void camera_link_set_port(uint32_t port);

// 1 in TCP 37256's `client_connected`.
bool sdk_client_connected(void);
