/*
 * Counts losses in one stream of 16-bit sequence numbers, period by period. link_diag compares
 * each number with the last one and adds gaps and repeats to the open period, and link_data_diag
 * adds unit sizes. link_diag_on_tick publishes the running counts as the period_* results and
 * zeroes them. All state lives in the caller's link_diag_t.
 */
#include "link/link_diag.h"

#include <algorithm>

#include "log/log.h"

void link_diag_init(link_diag_t* record, const char* name, uint32_t range) {
    *record = link_diag_t{};
    record->name = name;
    record->range = range;
    record->smallest_size = 0xFFFF;
}

uint16_t link_diag(link_diag_t* record, uint16_t seq) {
    if (seq == record->last_seq) {
        record->repeats += 1;
        return 0;
    }
    uint32_t lost;
    if (seq > record->last_seq) {
        const uint32_t gap = static_cast<uint32_t>(seq) - record->last_seq;
        // Example: last_seq 10 and seq 13 give gap 3, lost 2 (11 and 12), and total rises by 3.
        lost = gap - 1;
        record->total += gap;
    } else {
        // The stream wrapped: the numbers after last_seq up to the range,
        // then 0 up to seq, of which only seq itself arrived.
        lost = record->range - record->last_seq + seq;
        // Example with range 65535: last_seq 65534 and seq 1 give lost 65535 - 65534 + 1 = 2
        // (65535 and 0), and total rises by 3.
        record->total += lost + 1;
    }
    record->lost += lost;
    // Keeps lost within total so the rate below never exceeds 100 percent.
    record->lost = std::min(record->lost, record->total);
    record->last_seq = seq;
    return static_cast<uint16_t>(lost);
}

void link_data_diag(link_diag_t* record, uint16_t size) {
    record->last_size = size;
    record->bytes += size;
    record->largest_size = std::max(record->largest_size, size);
    record->smallest_size = std::min(record->smallest_size, size);
}

uint32_t link_diag_on_tick(link_diag_t* record) {
    if (record->total == 0) {
        record->period_total = 0;
        record->period_lost = 0;
        record->period_delivered = 0;
        record->period_loss_rate = 0;
        record->period_repeats = 0;
    } else {
        const uint64_t total = record->total;
        const uint64_t rate = uint64_t{record->lost} * 100 / total;  // lost <= total: at most 100
        record->period_total = record->total;
        record->period_lost = record->lost;
        record->period_repeats = record->repeats;
        record->period_loss_rate = static_cast<uint8_t>(rate);
        // Delivered comes from the rounded-down rate, not from total - lost: 5 lost of 200 gives
        // rate 2 and delivered 200 - 4 = 196.
        record->period_delivered = static_cast<uint32_t>(total - total * rate / 100);
        if (rate != 0) {
            SYS_LOGD("%s real_pack:%u loss_rate:%u%% repeat:%u loss:%u total:%u", record->name,
                     static_cast<unsigned>(record->period_delivered), static_cast<unsigned>(rate),
                     static_cast<unsigned>(record->period_repeats), static_cast<unsigned>(record->period_lost),
                     static_cast<unsigned>(record->period_total));
        }
    }
    record->period_bytes = record->bytes;
    record->lost = 0;
    record->total = 0;
    record->repeats = 0;
    record->bytes = 0;
    return record->period_bytes;
}

uint8_t get_pack_loss_rate(const link_diag_t* record) { return record->period_loss_rate; }
