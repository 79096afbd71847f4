// Start-up of the platform layer and the time base. SysTick counts HCLK
// (CLKSOURCE = 1) and interrupts once per tick; its handler, owned by the
// firmware, calls HAL_IncTick. Time-outs compare tick differences, so the
// counter's wrap-around after 49 days does no harm.
#include "stm32f1xx_hal.h"

#include "stm32f1xx_hal_internal.h"

volatile uint32_t uwTick;
uint32_t uwTickFreq = 1;

HAL_StatusTypeDef HAL_Init(void) {
    if constexpr (PREFETCH_ENABLE) FLASH->ACR = stm32f1::flash_acr_with_prefetch(FLASH->ACR);
    // AIRCR's other writable bits request resets and read as 0: nothing to keep.
    SCB->AIRCR = stm32f1::aircr_with_prigroup(0, stm32f1::kPriorityGroup);
    if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) return HAL_ERROR;
    HAL_MspInit();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    uint32_t reload = stm32f1::systick_reload(SystemCoreClock, 1000 / uwTickFreq);
    if (reload > SysTick_LOAD_RELOAD_Msk || TickPriority >= (1u << __NVIC_PRIO_BITS)) return HAL_ERROR;
    SysTick->LOAD = reload;
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0);
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return HAL_OK;
}

// For HAL_RCC_ClockConfig: the tick's priority is always HAL_Init's, as
// nothing else arms it.
HAL_StatusTypeDef hal_rearm_tick() { return HAL_InitTick(TICK_INT_PRIORITY); }

void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }

uint32_t HAL_GetTick(void) { return uwTick; }

// A real call (a debugger breaks on it); also 4 B smaller than inlined twice.
[[gnu::noinline]] void HAL_Delay(uint32_t Delay) {
    uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    // One more tick: the current one may be nearly over.
    if (wait < HAL_MAX_DELAY) wait += uwTickFreq;
    while (HAL_GetTick() - start < wait) {}
}

bool hal_wait_bits(const volatile uint32_t& reg, uint32_t mask, uint32_t expected, uint32_t tickstart,
                   uint32_t timeout) {
    while ((reg & mask) != expected) {
        if (HAL_GetTick() - tickstart > timeout) return false;
    }
    return true;
}
