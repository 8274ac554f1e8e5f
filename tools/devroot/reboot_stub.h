#pragma once

namespace devroot {

// Entry of the reboot stub (devroot invoked under the name "reboot").
int reboot_main();

} // namespace devroot
