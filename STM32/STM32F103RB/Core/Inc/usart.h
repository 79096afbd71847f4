// USART2, the console: 115200 8N1, TX PA2, RX PA3.
#pragma once

#include "stm32f1xx_hal.h"

extern UART_HandleTypeDef huart2;

void MX_USART2_UART_Init(void);
