// Core clock bookkeeping shared by the firmware and its platform layer. The
// firmware's system_stm32f1xx.cpp defines these (include this header there,
// so the const tables get external linkage); the HAL reads them.
#pragma once

#include <cstdint>

// HCLK in Hz as the HAL computes with it (16 MHz until the clock tree is set up).
extern uint32_t SystemCoreClock;
// Right shift from SYSCLK to HCLK for each 4-bit AHB prescaler code (CFGR.HPRE).
extern const uint8_t AHBPrescTable[16];
// Right shift from HCLK to PCLK1/PCLK2 for each 3-bit APB prescaler code.
extern const uint8_t APBPrescTable[8];
