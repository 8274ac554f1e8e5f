// The start-up and shut-down sequences. Each is one table of steps in order;
// no step looks at another's result (a failing service logs on its own).
#include "media/oculon/ai_product.h"

#include <vector>

#include "ai/ai.h"
#include "data_struct/queue_stream.h"
#include "data_struct/queue_table.h"
#include "data_struct/thread_pool.h"
#include "media/oculon/ai_media_video.h"
#include "media/oculon/link_sdk/link_sdk_tables.h"
#include "misc/config_ini/config_ini.h"
#include "misc/config_ini/product_version.h"
#include "misc/custom_misc_func.h"
#include "misc/led/led_sta.h"
#include "misc/storage/storage.h"
#include "misc/system/system.h"
#include "net/tcp_client.h"
#include "net/tcp_sdk_server.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
#include "rtsp/rtsp.h"
#include "uart/uart.h"

static ai_product_info_t ai_product_info = {kProductVersionWord, 0u, 10u};

ai_product_info_t* get_ai_product_info(void) { return &ai_product_info; }

namespace {
struct service_step {
    const char* name;
    void (*run)();
};

// Start order. Each step's comment says what must stand before it; a new
// service goes after the last step it needs.
const std::vector<service_step> kStartSteps = {
    {"system_config", [] { system_config(); }},
    // steps 2 and 3: the parameter store, then the settings it holds
    {"iniparam_init", [] { iniparam_init(); }},
    {"ai_product_param_init", [] { ai_product_param_init(); }},
    // step 4: before the camera link can deliver video
    {"queue_stream_init", [] { queue_stream_init(); }},
    // step 5: before any thread sends or receives on a link
    {"queue_table_init", [] { queue_table_init(); }},
    // with step 5: the command tables join the link parsers, before any
    // thread parses a frame
    {"link_sdk_register_tables", [] { link_sdk_register_tables(); }},
    // step 6: the LED and reset button lines, before the housekeeping threads
    {"led_init", [] { led_init(); }},
    // step 7: the media graph, before any thread of the system uses it
    {"ai_media_video_init", [] { ai_media_video_init(); }},
    // step 8: the AI engine, once the scaler channel it reads exists
    {"ai_create_thread", [] { ai_create_thread(); }},
    // step 9
    {"uart_init", [] { uart_init(); }},
    // step 10
    {"thread_pool_init",
     [] { thread_pool_init(static_cast<int>(get_ai_product_info()->worker_count)); }},
    // step 11
    {"custom_misc_func_init", [] { custom_misc_func_init(); }},
    // step 12
    {"StorageStartDetectThread", [] { StorageStartDetectThread(); }},
    // step 13: the RTSP server (no stream until the camera's first encoding
    // report); it also ignores SIGPIPE from here on, before the first link
    // socket opens, whether or not a port could be bound
    {"SS_RtspServerStart", [] { SS_RtspServerStart(); }},
    // steps 14 to 17: the network links, which live until the process ends
    {"tcp_server_init", [] { tcp_server_init(); }},
    {"tcp_sdk_server_init", [] { tcp_sdk_server_init(); }},
    {"tcp_client_init", [] { tcp_client_init(); }},
    {"udp_server_init", [] { udp_server_init(); }},
};

// Stop order.
const std::vector<service_step> kStopSteps = {
    // step 1: the AI engine first, so every frame it holds is back in the
    // media graph before anything else stops
    {"ai_join_thread", [] { ai_join_thread(); }},
    // step 2: also stops the serial pump before the serial port closes
    {"custom_misc_func_deinit", [] { custom_misc_func_deinit(); }},
    // step 3
    {"iniparam_deinit", [] { iniparam_deinit(); }},
    // step 4
    {"thread_pool_destroy", [] { thread_pool_destroy(); }},
    // step 5: the SD-card thread sees its stop flag within its 1 s receive time-out
    {"StorageStopDetectThread", [] { StorageStopDetectThread(); }},
    // step 6
    {"uart_deinit", [] { uart_deinit(); }},
    // step 7: the media graph, once nothing feeds or reads it any more
    {"ai_media_video_deinit", [] { ai_media_video_deinit(); }},
};
}  // namespace

void ai_product_main_init(void) {
    for (const auto& step : kStartSteps) step.run();
}

void ai_product_main_deinit(void) {
    for (const auto& step : kStopSteps) step.run();
}
