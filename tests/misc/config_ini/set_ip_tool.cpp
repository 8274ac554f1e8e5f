// Test tool: one change of the network settings as the set-IP command makes
// it, in a process of its own, so that a test can kill it at any of its
// writes and see what the next start makes of the files it left.
//
//   set_ip_tool MODULE_ADDRESS GATEWAY CAMERA_ADDRESS CAMERA_PORT
//   set_ip_tool card        the SD card's exchange, as after a mount
//
// Exit status: 1 the module's own settings were staged, 0 saved otherwise
// (or nothing differed), 2 nothing could be saved, 3 wrong arguments; the
// card's exchange ends with 0.
#include <cstdlib>
#include <cstring>

#include "misc/config_ini/ip_config.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "card") == 0) return IP_SDCard_Mount_rw_ontick();
    if (argc != 5) return 3;
    const int r = extern_set_ip_config(argv[1], "255.255.255.0", argv[2], argv[3], std::atoi(argv[4]));
    return r < 0 ? 2 : r;
}
