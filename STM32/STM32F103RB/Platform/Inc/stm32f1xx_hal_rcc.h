// Clock tree: crystal oscillator, PLL, bus prescalers, flash wait states,
// and the peripheral clock-enable macros (set the bit, read it back so the
// clock runs before the first register access).
#pragma once

#include <cstdint>

#include "stm32f1xx_hal_def.h"

struct RCC_PLLInitTypeDef {
    uint32_t PLLState;   // RCC_PLL_NONE / _OFF / _ON
    uint32_t PLLSource;  // RCC_PLLSOURCE_HSI_DIV2 / _HSE
    uint32_t PLLMUL;     // RCC_PLL_MUL2 .. RCC_PLL_MUL16
};

struct RCC_OscInitTypeDef {
    uint32_t OscillatorType;  // RCC_OSCILLATORTYPE_* to act on
    uint32_t HSEState;        // RCC_HSE_OFF / _ON / _BYPASS
    uint32_t HSEPredivValue;  // RCC_HSE_PREDIV_DIV1 / _DIV2 (PLL input)
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
    uint32_t ClockType;       // RCC_CLOCKTYPE_* to act on
    uint32_t SYSCLKSource;    // RCC_SYSCLKSOURCE_*
    uint32_t AHBCLKDivider;   // RCC_SYSCLK_DIV*
    uint32_t APB1CLKDivider;  // RCC_HCLK_DIV*
    uint32_t APB2CLKDivider;  // RCC_HCLK_DIV*
};

// Only the crystal oscillator and the PLL are handled; asking for another
// oscillator type is answered with HAL_ERROR.
inline constexpr uint32_t RCC_OSCILLATORTYPE_NONE = 0x0;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x1;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x2;
inline constexpr uint32_t RCC_OSCILLATORTYPE_LSE = 0x4;
inline constexpr uint32_t RCC_OSCILLATORTYPE_LSI = 0x8;

inline constexpr uint32_t RCC_HSE_OFF = 0x0;  // refused by HAL_RCC_OscConfig
inline constexpr uint32_t RCC_HSE_ON = RCC_CR_HSEON;
inline constexpr uint32_t RCC_HSE_BYPASS = RCC_CR_HSEBYP | RCC_CR_HSEON;

inline constexpr uint32_t RCC_HSE_PREDIV_DIV1 = 0x0;
inline constexpr uint32_t RCC_HSE_PREDIV_DIV2 = RCC_CFGR_PLLXTPRE;

inline constexpr uint32_t RCC_PLL_NONE = 0x0;
inline constexpr uint32_t RCC_PLL_OFF = 0x1;
inline constexpr uint32_t RCC_PLL_ON = 0x2;

inline constexpr uint32_t RCC_PLLSOURCE_HSI_DIV2 = 0x0;
inline constexpr uint32_t RCC_PLLSOURCE_HSE = RCC_CFGR_PLLSRC;

// PLLMUL field: code = factor - 2.
inline constexpr uint32_t RCC_PLL_MUL2 = 0x0u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL3 = 0x1u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL4 = 0x2u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL5 = 0x3u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL6 = 0x4u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL7 = 0x5u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL8 = 0x6u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL9 = 0x7u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL10 = 0x8u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL11 = 0x9u << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL12 = 0xAu << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL13 = 0xBu << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL14 = 0xCu << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL15 = 0xDu << RCC_CFGR_PLLMULL_Pos;
inline constexpr uint32_t RCC_PLL_MUL16 = 0xEu << RCC_CFGR_PLLMULL_Pos;

inline constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1;
inline constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8;

inline constexpr uint32_t RCC_SYSCLKSOURCE_HSI = RCC_CFGR_SW_HSI;
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSE = RCC_CFGR_SW_HSE;
inline constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = RCC_CFGR_SW_PLL;

// AHB prescaler, CFGR.HPRE field values.
inline constexpr uint32_t RCC_SYSCLK_DIV1 = 0x00;
inline constexpr uint32_t RCC_SYSCLK_DIV2 = 0x80;
inline constexpr uint32_t RCC_SYSCLK_DIV4 = 0x90;
inline constexpr uint32_t RCC_SYSCLK_DIV8 = 0xA0;
inline constexpr uint32_t RCC_SYSCLK_DIV16 = 0xB0;
inline constexpr uint32_t RCC_SYSCLK_DIV64 = 0xC0;
inline constexpr uint32_t RCC_SYSCLK_DIV128 = 0xD0;
inline constexpr uint32_t RCC_SYSCLK_DIV256 = 0xE0;
inline constexpr uint32_t RCC_SYSCLK_DIV512 = 0xF0;

// APB prescalers, given in the CFGR.PPRE1 position (PPRE2 sits 3 bits higher).
inline constexpr uint32_t RCC_HCLK_DIV1 = 0x000;
inline constexpr uint32_t RCC_HCLK_DIV2 = 0x400;
inline constexpr uint32_t RCC_HCLK_DIV4 = 0x500;
inline constexpr uint32_t RCC_HCLK_DIV8 = 0x600;
inline constexpr uint32_t RCC_HCLK_DIV16 = 0x700;

// Flash wait states (FLASH_ACR.LATENCY value).
inline constexpr uint32_t FLASH_LATENCY_0 = 0x0;  // SYSCLK up to 24 MHz
inline constexpr uint32_t FLASH_LATENCY_1 = 0x1;  // 24-48 MHz
inline constexpr uint32_t FLASH_LATENCY_2 = 0x2;  // 48-72 MHz

// Start-up bounds, in ticks.
inline constexpr uint32_t HSE_TIMEOUT_VALUE = HSE_STARTUP_TIMEOUT;
inline constexpr uint32_t PLL_TIMEOUT_VALUE = 2;  // lock takes at most 200 us (datasheet)
inline constexpr uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000;

// Clock-enable macros: set the bit, then read it back (the read delays the
// first access to the peripheral until its clock runs).
inline void hal_rcc_clock_enable(volatile uint32_t& enr, uint32_t bit) {
    enr = enr | bit;
    static_cast<void>(enr & bit);
}

#define __HAL_RCC_AFIO_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_AFIOEN)
#define __HAL_RCC_GPIOA_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_IOPAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_IOPBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_IOPCEN)
#define __HAL_RCC_GPIOD_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_IOPDEN)
#define __HAL_RCC_PWR_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_I2C1_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_I2C1EN)
#define __HAL_RCC_USART2_CLK_ENABLE() hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_USART2EN)

// Starts the crystal oscillator (RCC_HSE_ON, or RCC_HSE_BYPASS for an
// external clock) when osc->OscillatorType names it, then programs the PLL,
// which must be off, and starts it (RCC_PLL_ON; RCC_PLL_OFF leaves it off).
// Each wait is bounded: HSE_TIMEOUT_VALUE, PLL_TIMEOUT_VALUE ticks.
// HAL_TIMEOUT when a clock does not become ready (SYSCLK stays as it was);
// HAL_ERROR for what is not supported: another oscillator type, switching
// a running crystal oscillator off or over, a PLL that already runs, a PLL
// output above 72 MHz.
HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* osc);
// Raises the flash wait states to FLatency (0..2) first and never lowers
// them (more wait states than the clock needs are always allowed), sets the
// bus prescalers (until the switch each bus keeps the larger of its old and
// new divider), switches SYSCLK (the source must be ready;
// CLOCKSWITCH_TIMEOUT_VALUE bounds the wait), then sets SystemCoreClock from
// CFGR and AHBPrescTable and re-arms the 1 ms tick.
HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* clk, uint32_t FLatency);
