// veskel-fw: the demonstration's entry module.
#pragma once

#include "stm32f1xx_hal.h"

// Clock tree: 8 MHz crystal x 9 = 72 MHz core, APB1 36 MHz, APB2 72 MHz.
// Returns only when the clocks run; otherwise stops with interrupts masked.
void SystemClock_Config(void);

// Fatal-error stop: interrupts masked, endless loop.
[[noreturn]] void Error_Handler(void);
