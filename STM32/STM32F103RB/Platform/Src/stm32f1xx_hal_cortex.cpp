// NVIC and SCB priority bytes and IRQ enables (PM0056 4.3, 4.4). Priority
// bytes are written as bytes: IPR n for IRQ n, SHPR byte (exception - 4) for
// the core exceptions; the STM32F1 keeps bits [7:4] of each.
#include "stm32f1xx_hal.h"

// Priorities are encoded for the grouping HAL_Init sets (nothing here sets
// another one); every PRIGROUP from 0 to 3 splits the four bits alike.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    uint8_t byte = stm32f1::nvic_priority_byte(
        stm32f1::nvic_encode_priority(stm32f1::kPriorityGroup, PreemptPriority, SubPriority));
    int32_t n = IRQn;
    if (n >= 0) {
        NVIC->IP[n] = byte;
    } else {
        // Reset, NMI and HardFault (exceptions 1-3) have fixed priorities.
        uint32_t exception = static_cast<uint32_t>(n + 16);
        if (exception >= 4) SCB->SHP[exception - 4] = byte;
    }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    int32_t n = IRQn;
    if (n < 0) return;
    NVIC->ISER[static_cast<uint32_t>(n) >> 5] = 1u << (static_cast<uint32_t>(n) & 31);
}
