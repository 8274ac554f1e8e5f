// Kernel memory settings made once at start.
#pragma once

int system_config(void);
