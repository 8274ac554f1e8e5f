/*
 * Holds the one locale record and the mutex guarding it, handed out by reference.
 */
#include "misc/local/local.h"

static_assert(sizeof(local_info_t) == 8);

static local_info_t local_info{};
static std::mutex local_lock;

local_info_t* get_local(void) { return &local_info; }

std::mutex& get_local_lock(void) { return local_lock; }
