// The input pin that watches the RTC's open-drain INT line (PC9, pull-up).
#pragma once

#include <cstdint>

#include "stm32f1xx_hal.h"

// The RTC's INT line: PC9, low = event pending.
#define RTC_INT_GPIO_Port GPIOC
constexpr std::uint16_t RTC_INT_Pin = GPIO_PIN_9;

void MX_GPIO_Init(void);
