// Product record and the start-up and shut-down sequences of all services.
#pragma once

#include <cstdint>

struct ai_product_info_t {
    uint32_t version;       // kProductVersionWord (misc/config_ini/product_version.h)
    uint32_t reserved;      // always 0, no reader
    uint32_t worker_count;  // threads of the worker pool
};

ai_product_info_t* get_ai_product_info(void);

void ai_product_main_init(void);
void ai_product_main_deinit(void);
