// Timing and dump diagnostics of the AI engine. Nothing in the process
// calls them; they are kept for bench work on the device.
#pragma once

#include "ss_mpi_types.h"

// Timing hooks that compile to nothing.
#define AD_TIMES_START(...) \
    do {                    \
    } while (0)
#define AD_TIMES_GET(...) \
    do {                  \
    } while (0)
#define AD_TIMES_PRINT(...) \
    do {                    \
    } while (0)

// Store the time of day into the first and the second process-wide mark.
void ad_get_t1(void);
void ad_get_t2(void);
// Prints "[name]: times: <ms> ms" (no log header) for the time from the
// first to the second mark and returns those milliseconds.
float ad_printT(const char* name);
// The same for two given times.
float ad_timeval_to_flaot(long sec1, long usec1, long sec2, long usec2, const char* name);

// Writes one frame (width x height x 3 / 2 bytes from plane 0) to
// "./dump/<name>.yvu420sp" once per process: the sixth call writes, every
// other call does nothing.
void dump_video_frame_data(const ot_video_frame_info* frame, const char* name);
