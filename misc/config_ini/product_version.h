// The product's version word. The product record (media/oculon/ai_product)
// starts with it and the SD-card exchange prints it into "/mnt/curip.txt"
// as "1.1.0"; both take it from here, so the exchange needs nothing from the
// start-up code.
#pragma once

#include <cstdint>

inline constexpr uint32_t kProductVersionWord = 0x88010100u;
