// Core clock bookkeeping. The core starts on the internal 8 MHz RC
// oscillator; SystemCoreClock holds the value the HAL computes with until
// HAL_RCC_ClockConfig rewrites it (72 MHz once the PLL runs).
#include "system_stm32f1xx.h"

#include <cstdint>

uint32_t SystemCoreClock = 16000000;

// Right shift from SYSCLK to HCLK for each 4-bit AHB prescaler code.
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Right shift from HCLK to PCLK1/PCLK2 for each 3-bit APB prescaler code.
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Called by the reset entry before the C run-time start-up. Nothing to do:
// the clock tree is set up by main, and the vector table stays at the start
// of flash.
extern "C" void SystemInit(void) {}
