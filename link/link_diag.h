// Loss statistics of one stream of 16-bit sequence numbers, kept in periods:
// link_diag counts every sequence number received, link_diag_on_tick closes
// the open period and publishes its results. The caller chooses the length
// of a period. One thread per record; no lock.
#pragma once

#include <cstdint>

struct link_diag_t {
    const char* name;  // used in the log line; not owned
    uint32_t range;    // largest sequence number before it wraps to 0
    // Results of the last closed period. The counts are 32-bit so that a
    // period of more than 65,535 sequence numbers is still counted right.
    uint32_t period_total;
    uint32_t period_lost;
    uint32_t period_delivered;
    uint8_t period_loss_rate;  // percent
    uint32_t period_repeats;
    uint32_t period_bytes;
    // Sizes fed by link_data_diag.
    uint16_t largest_size;
    uint16_t smallest_size;  // 0xFFFF until a size is fed
    uint16_t last_size;
    uint16_t last_seq;
    // Running counts of the open period.
    uint32_t lost;
    uint32_t total;
    uint32_t repeats;
    uint32_t bytes;
};

// Clears the record and sets its name and range.
void link_diag_init(link_diag_t* record, const char* name, uint32_t range);

// Counts one received sequence number; returns how many were lost before it.
// A number below the last one is taken as a wrap of the stream.
uint16_t link_diag(link_diag_t* record, uint16_t seq);

// Adds the size of one received unit to the open period.
void link_data_diag(link_diag_t* record, uint16_t size);

// Closes the open period; logs the results when something was lost and
// returns the period's bytes.
uint32_t link_diag_on_tick(link_diag_t* record);

// Loss rate of the last closed period, in percent.
uint8_t get_pack_loss_rate(const link_diag_t* record);
