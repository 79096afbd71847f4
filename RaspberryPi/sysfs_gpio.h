// GPIO lines through the kernel's sysfs GPIO files under /sys/class/gpio,
// without wiringPi. No state: every call opens and closes the file it needs.
// Results: 0 on success, -1 on failure; nothing is printed.
#pragma once

// Pin numbers are the kernel's GPIO numbers. Export and unexport take numbers
// whose decimal text has at most three characters (-99..999).
int SYSFS_GPIO_Export(int Pin);
int SYSFS_GPIO_Unexport(int Pin);
int SYSFS_GPIO_Direction(int Pin, int Dir);  // 0 input, otherwise output
int SYSFS_GPIO_Read(int Pin);                // 0 or 1, or -1
int SYSFS_GPIO_Write(int Pin, int value);    // 0 low, otherwise high
