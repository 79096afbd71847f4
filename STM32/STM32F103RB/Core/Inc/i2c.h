// I2C1, the bus master that reaches the PCF8563 (SCL PB8, SDA PB9).
#pragma once

#include "stm32f1xx_hal.h"

extern I2C_HandleTypeDef hi2c1;

void MX_I2C1_Init(void);
