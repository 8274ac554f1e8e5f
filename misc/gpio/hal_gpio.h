// GPIO lines through the sysfs interface ("/sys/class/gpio"). Each call
// opens the file, writes or reads it, and closes it again. Lines are global
// sysfs numbers; log lines show a line as group (n / 8) and bit (n mod 8).
#pragma once

// Each returns 0, or -1 (logged at ERROR) when the file cannot be opened.
// The result of the write itself is ignored: exporting a line that is
// already exported fails harmlessly.
int HAL_GPIO_Export(int line);
int HAL_GPIO_UNExport(int line);
// dir: "out" or "in".
int HAL_GPIO_SetDir(int line, const char* dir);
// Stores the line's level (the decimal text of its value file); -1 also
// when the file holds no number.
int HAL_GPIO_GetBitVal(int line, int* value);
int HAL_GPIO_SetBitVal(int line, int value);
