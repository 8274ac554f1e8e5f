// The logger's port: console and file output, the output lock, and the
// time, process-id and thread-id texts of a line header.
#pragma once

#include <cstddef>
#include <ctime>

#include "log/elog/elog.h"

int elog_port_init(void);
void elog_port_deinit(void);
void elog_port_output(elog_dev_info_t* dev, const char* text, std::size_t size);
void elog_port_output_lock(void);
void elog_port_output_unlock(void);

// Texts in shared buffers: call with the output lock held.
const char* elog_port_get_time(void);    // local time, "%Y-%m-%d %T"
const char* elog_port_get_p_info(void);  // process id, "%04d"
const char* elog_port_get_t_info(void);  // kernel thread id, "%04ld"

// The same texts into a caller's buffer (no lock needed).
void elog_port_format_time(char* out, std::size_t size);
void elog_port_format_p_info(char* out, std::size_t size);
void elog_port_format_t_info(char* out, std::size_t size);

// Where the local time of a line comes from. Tests replace it to get fixed
// header bytes; by default it is the wall clock in local time.
extern void (*elog_port_time_source)(struct tm* out);
