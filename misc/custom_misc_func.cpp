#include "misc/custom_misc_func.h"

static custom_misc_func_info_t custom_misc_func_info;
static utc_time_raw_t utc_time_raw{};
static std::atomic<int> utc_time_set{0};

custom_misc_func_info_t* get_custom_misc_func_info(void) { return &custom_misc_func_info; }

utc_time_raw_t* get_utc_time_raw(void) { return &utc_time_raw; }

std::atomic<int>* get_utc_time_set(void) { return &utc_time_set; }
