// The serial port of small link 0: "/dev/ttyAMA4", 115200 8N1, raw.
#pragma once

#include <cstdint>

struct uart_port_info_t {
    const char* name;  // "ext_sdk"
    const char* path;  // device path
    uint32_t baud;
    int fd;         // -1 while closed
    uint32_t open;  // 1 while the port may be used
};

// Entry index of the port table (only 0 exists; nullptr otherwise).
uart_port_info_t* get_uart_init_info(uint32_t index);

// Opens and sets up entry 0 (115200 8N1, no flow control). 0 or -1.
int uart_init(void);
// Marks the port closed and closes its descriptor; waits for a read or write
// in progress. Returns 0.
int uart_deinit(void);

// While the port is open: up to size bytes, waiting at most 10 ms for input
// (0 when none). Closed: 0.
int uart_read(uint32_t index, uint8_t* buf, int size);
// Waits until the port has input (or reports a hang-up or an error), until
// uart_wake, or timeout_ms (negative: no limit), whichever comes first;
// reads nothing. 1 when the port is ready, else 0. While the port is closed
// only the wake-up or the time-out ends it. uart_init and uart_deinit wake a
// wait in progress, so it never holds a descriptor of a closed port. The
// wait needs a descriptor of its own for the open port: when none can be
// had (the process is at its descriptor limit) it returns -1 at once
// without waiting, and the caller waits at its own pace before it reads.
int uart_wait_input(uint32_t index, int timeout_ms);
// Ends a uart_wait_input in progress (or the next one, when none is).
void uart_wake(uint32_t index);
// While the port is open: writes all count bytes (count, or -1 on an error).
// Closed: 0.
int uart_write(uint32_t index, const uint8_t* bytes, int count);

// Opens a device for reading and writing, not as controlling terminal, then
// makes its reads and writes blocking. 0 or -1.
int uart_open(int* fd, const char* path);
// Line set-up: baud (see the table in uart.cpp), flow control (1 RTS/CTS,
// other none), data bits 5 to 8, stop bits 1 or 2, parity N/O/E/S (either
// case); raw, VMIN 1, VTIME 1. 0 or -1.
int uart_set(int fd, int baud, int flow_ctrl, int databits, int stopbits, int parity);
// Writes all count bytes, continuing after short writes. count, or -1 after
// an error (logged; unsent output discarded).
int uart_send(int fd, const uint8_t* bytes, int count);
// Waits at most 10 ms for input, then reads up to size bytes. 0 when nothing
// arrived or the wait failed.
int uart_recv(int fd, uint8_t* buf, int size);
int uart_close(int fd);
