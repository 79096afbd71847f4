// The input pin that watches the RTC's open-drain INT line (PC9, pull-up).
#pragma once

#include "stm32f1xx_hal.h"

void MX_GPIO_Init(void);
