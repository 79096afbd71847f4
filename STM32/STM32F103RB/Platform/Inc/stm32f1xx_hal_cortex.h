// Interrupt priorities and enables in the NVIC and the SCB. Priority
// grouping is 3 (PRIGROUP = 3): four pre-emption bits, no sub-priority.
#pragma once

#include <cstdint>

#include "stm32f1xx_hal_def.h"

// Stores the encoded priority in bits [7:4] of the line's priority byte
// (NVIC IPR for IRQs, SCB SHPR for the core exceptions 4..15).
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
// Enables an IRQ line (ISER); core exceptions (IRQn < 0) are left alone.
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
