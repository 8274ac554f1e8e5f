// The command tables of every link, registered with the link parsers
// (link/link_tables.h) as one start-up step.
#pragma once

// Points each link record's lookup at its table: the camera link, TCP
// 37256, and the serial, UDP 37260 and TCP 37260 small links. Runs before
// any link thread (start-up, right after the byte rings are set up); tests
// that parse frames through the real tables call it in their set-up.
void link_sdk_register_tables(void);
