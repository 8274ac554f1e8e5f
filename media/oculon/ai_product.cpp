// The start-up and shut-down sequences. Each is one table of steps in order;
// no step looks at another's result (a failing service logs on its own).
#include "media/oculon/ai_product.h"

#include <vector>

#include "misc/config_ini/config_ini.h"
#include "misc/system/system.h"

static ai_product_info_t ai_product_info = {0x88010100u, 0u, 10u};

ai_product_info_t* get_ai_product_info(void) { return &ai_product_info; }

namespace {
struct service_step {
    const char* name;
    void (*run)();
};

// Start order. A service joins the table when its module lands.
const std::vector<service_step> kStartSteps = {
    {"system_config", [] { system_config(); }},
    {"iniparam_init", [] { iniparam_init(); }},
    {"ai_product_param_init", [] { ai_product_param_init(); }},
};

// Stop order.
const std::vector<service_step> kStopSteps = {
    {"iniparam_deinit", [] { iniparam_deinit(); }},
};
}  // namespace

void ai_product_main_init(void) {
    for (const auto& step : kStartSteps) step.run();
}

void ai_product_main_deinit(void) {
    for (const auto& step : kStopSteps) step.run();
}
