// Shared inside the platform layer only.
#pragma once

#include <cstdint>

#include "stm32f1xx_hal_def.h"

// Polls until (reg & mask) == expected. False once more than timeout ticks
// have passed since tickstart without it (HAL_MAX_DELAY never expires).
bool hal_wait_bits(const volatile uint32_t& reg, uint32_t mask, uint32_t expected, uint32_t tickstart,
                   uint32_t timeout);

// Bus clocks from SystemCoreClock, the CFGR prescalers and APBPrescTable.
uint32_t hal_rcc_pclk1_hz();
uint32_t hal_rcc_pclk2_hz();

// HAL_InitTick at TICK_INT_PRIORITY (after a clock change).
HAL_StatusTypeDef hal_rearm_tick();
