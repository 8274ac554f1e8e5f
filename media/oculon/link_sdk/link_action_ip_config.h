// TCP 37256 commands 0x74 (read the network settings) and 0x75 (write them;
// the work runs as a task on the worker pool, one at a time).
//
// Wire record of both (20 bytes, little-endian): module address, netmask,
// gateway, camera address (4 octets each, in dotted order), u32 camera port.
#pragma once

#include "link/prot_msg.h"

// 0x74: answers the 20-byte record when the request asks for an answer.
void server_0_camera_sdk_get_ip_config_action(prot_msg* msg);
// 0x75: queues set_ip_config_thread with a copy of the request; a request
// while one is pending is dropped without an answer.
void server_0_camera_sdk_set_ip_config_action(prot_msg* msg);
// The worker task of 0x75; takes the copy made by the handler and frees it.
void* set_ip_config_thread(void* copy);
// 1 from the moment a set-IP task is queued until it ends.
int get_set_ip_pending(void);
