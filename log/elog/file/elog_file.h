// Log file output: appends the logger's output to "/app/log/raw_log/ai.log",
// rotates it into ai.log.0 .. ai.log.3 once it has grown past 1 MiB, and
// guards every open, write and rotation with a System V semaphore that every
// process using the same log directory shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/elog/elog.h"

inline constexpr const char* ELOG_FILE_PATH = "/app/log/raw_log/ai.log";
inline constexpr uint64_t ELOG_FILE_MAX_SIZE = 0x100000;
inline constexpr uint32_t ELOG_FILE_MAX_ROTATE = 4;
inline constexpr int ELOG_FILE_SEM_KEY = 0x19910612;

void elog_file_init(void);
void elog_file_config(elog_dev_info_t* dev);
void elog_file_write(elog_dev_info_t* dev, const char* log, std::size_t size);
void elog_file_deinit(void);
bool elog_file_rotate(elog_dev_info_t* dev);

// The semaphore. Lock and unlock do nothing while there is none.
void elog_file_port_init(void);
void elog_file_port_lock(void);
void elog_file_port_unlock(void);
void elog_file_port_deinit(void);
