// Board configuration of the platform layer: an 8 MHz crystal, a 1 kHz tick
// at the highest priority, prefetch on.
#pragma once

#include <cstdint>

inline constexpr uint32_t HSE_VALUE = 8000000;        // crystal on OSC_IN/OSC_OUT, Hz
inline constexpr uint32_t HSI_VALUE = 8000000;        // internal RC oscillator, Hz
inline constexpr uint32_t HSE_STARTUP_TIMEOUT = 100;  // crystal start-up bound, ticks
inline constexpr uint32_t TICK_INT_PRIORITY = 0;      // SysTick pre-emption priority
inline constexpr bool PREFETCH_ENABLE = true;
