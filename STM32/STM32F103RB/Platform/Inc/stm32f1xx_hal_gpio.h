// GPIO ports, F1 style: each pin has a 4-bit CNF:MODE field in CRL (pins 0-7)
// or CRH (pins 8-15); in input mode with pull the ODR bit picks up (1) or
// down (0).
#pragma once

#include <cstdint>

#include "stm32f1xx_hal_def.h"

struct GPIO_InitTypeDef {
    uint32_t Pin;    // GPIO_PIN_* mask
    uint32_t Mode;   // GPIO_MODE_*
    uint32_t Pull;   // GPIO_NOPULL / _PULLUP / _PULLDOWN (inputs)
    uint32_t Speed;  // GPIO_SPEED_FREQ_* (outputs)
};

enum GPIO_PinState {
    GPIO_PIN_RESET = 0,
    GPIO_PIN_SET = 1,
};

inline constexpr uint16_t GPIO_PIN_0 = 0x0001;
inline constexpr uint16_t GPIO_PIN_1 = 0x0002;
inline constexpr uint16_t GPIO_PIN_2 = 0x0004;
inline constexpr uint16_t GPIO_PIN_3 = 0x0008;
inline constexpr uint16_t GPIO_PIN_4 = 0x0010;
inline constexpr uint16_t GPIO_PIN_5 = 0x0020;
inline constexpr uint16_t GPIO_PIN_6 = 0x0040;
inline constexpr uint16_t GPIO_PIN_7 = 0x0080;
inline constexpr uint16_t GPIO_PIN_8 = 0x0100;
inline constexpr uint16_t GPIO_PIN_9 = 0x0200;
inline constexpr uint16_t GPIO_PIN_10 = 0x0400;
inline constexpr uint16_t GPIO_PIN_11 = 0x0800;
inline constexpr uint16_t GPIO_PIN_12 = 0x1000;
inline constexpr uint16_t GPIO_PIN_13 = 0x2000;
inline constexpr uint16_t GPIO_PIN_14 = 0x4000;
inline constexpr uint16_t GPIO_PIN_15 = 0x8000;
inline constexpr uint16_t GPIO_PIN_All = 0xFFFF;

// Modes. External-interrupt modes are not provided; a mode not listed here
// leaves the pin unchanged.
inline constexpr uint32_t GPIO_MODE_INPUT = 0x00;
inline constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x01;
inline constexpr uint32_t GPIO_MODE_OUTPUT_OD = 0x11;
inline constexpr uint32_t GPIO_MODE_AF_PP = 0x02;
inline constexpr uint32_t GPIO_MODE_AF_OD = 0x12;
inline constexpr uint32_t GPIO_MODE_AF_INPUT = GPIO_MODE_INPUT;
inline constexpr uint32_t GPIO_MODE_ANALOG = 0x03;

inline constexpr uint32_t GPIO_NOPULL = 0x0;
inline constexpr uint32_t GPIO_PULLUP = 0x1;
inline constexpr uint32_t GPIO_PULLDOWN = 0x2;

// Output speeds are the MODE bits of the pin's field.
inline constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0x2;     // 2 MHz
inline constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x1;  // 10 MHz
inline constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 0x3;    // 50 MHz

// Gives the pins of init->Pin the mode, pull and speed of init.
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* init);
// GPIO_PIN_SET if any of the pins reads high.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
