// Test support of the media SDK stand-in: fault injection, a call log and
// leak counters. For tests only; product code never includes this header.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ss_mpi_types.h"

namespace ss_mpi_test {

// Back to the state at process start: media system and pools gone (blocks
// still held are dropped), every MMZ block freed, mappings, binds and the
// HDMI state cleared, faults cleared, the call log emptied and switched off.
void reset();

// "Fail call X with status S, N times". A call matches when its name is
// `call` and its logged arguments begin with `args` (empty: any arguments).
// The first `skip` matching calls pass; the next `times` ones (-1: all) fail
// without doing anything. A call that returns a status returns `status`; a
// call that returns a value returns its failure value (OT_VB_INVALID_HANDLE,
// address 0, a null pointer, OT_VB_INVALID_POOL_ID).
struct fault {
    std::string call;
    td_s32 status = 0;
    int times = 1;
    int skip = 0;
    std::vector<long long> args;
};
void inject_fault(const fault& f);
void clear_faults();

// Every ss_mpi_ call, in order, while the log is on (it is off at start):
// name, logged arguments (ids and sizes; see docs/mpi.md), result, and
// whether the result was injected.
struct call_record {
    std::string name;
    std::vector<long long> args;
    long long result = 0;
    bool injected = false;
};
void enable_call_log(bool on);
void clear_call_log();
std::vector<call_record> call_log();
// The log as lines "name(arg,arg)=result", results of status calls in hex
// ("=0xa0078003"), 0 as "=0".
std::vector<std::string> call_log_lines();
// Only the calls whose name begins with `prefix`.
std::vector<std::string> call_log_lines(const std::string& prefix);

// What is still held. After a complete tear-down every counter is 0.
struct leak_counts {
    std::size_t vb_blocks_held = 0;  // VB blocks with at least one reference
    std::size_t vb_pools = 0;        // common and module pools
    std::size_t mmz_blocks = 0;      // MMZ allocations not freed
    std::size_t mappings = 0;        // ss_mpi_sys_mmap not undone
    std::size_t binds = 0;
    std::size_t module_objects = 0;  // groups, channels, devices, layers, windows, HDMI open
};
leak_counts leaks();

// What a VO device shows: its screen (the size of its interface timing) as
// NV21, rows of exactly `width` bytes: the background colour, and the
// layer's picture (the newest frame of each enabled window) scaled into the
// layer's display rectangle.
struct vo_screen {
    td_u32 width = 0;
    td_u32 height = 0;
    std::vector<td_u8> nv21;
};
// False when the device is not enabled.
bool vo_snapshot(td_s32 dev, vo_screen* out);
// Frames a VO window has received since it was enabled.
td_u64 vo_frame_count(td_s32 layer, td_s32 chn);

}  // namespace ss_mpi_test
