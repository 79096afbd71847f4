// The platform layer: a small register-level stand-in for the vendor's STM32F1
// HAL, with only the operations this firmware calls. Every wait is bounded by
// a time-out in 1 ms ticks of uwTick.
#pragma once

#include <cstdint>

#include "stm32f103xb.h"
#include "stm32f1xx_hal_conf.h"
#include "stm32f1xx_hal_constants.h"
#include "stm32f1xx_hal_cortex.h"
#include "stm32f1xx_hal_def.h"
#include "stm32f1xx_hal_gpio.h"
#include "stm32f1xx_hal_i2c.h"
#include "stm32f1xx_hal_rcc.h"
#include "stm32f1xx_hal_uart.h"

// Tick counter, raised by HAL_IncTick from SysTick_Handler.
extern volatile uint32_t uwTick;
// Ticks added per SysTick interrupt (1: a 1 kHz tick).
extern uint32_t uwTickFreq;

// Called back by HAL_Init for the global low-level set-up; defined by the firmware.
void HAL_MspInit(void);

// Prefetch on, priority grouping 3, SysTick 1 ms tick at TICK_INT_PRIORITY
// from SystemCoreClock, then HAL_MspInit.
HAL_StatusTypeDef HAL_Init(void);
// (Re-)arms SysTick for a 1 ms tick from SystemCoreClock with the given
// pre-emption priority. HAL_ERROR if the reload does not fit in 24 bits.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
// Busy-waits until the tick count has grown by Delay + 1 (so at least Delay
// whole ticks pass); HAL_MAX_DELAY gets no extra tick.
void HAL_Delay(uint32_t Delay);
