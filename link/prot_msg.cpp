/*
 * Scans a command table in order and returns the first row whose sub and cmd both match.
 */
#include "link/prot_msg.h"

link_action_func link_action_find(const link_action* table, size_t rows, uint8_t sub, uint8_t cmd) {
    for (size_t i = 0; i < rows; ++i) {
        if (table[i].sub == sub && table[i].cmd == cmd) return table[i].func;
    }
    return nullptr;
}
