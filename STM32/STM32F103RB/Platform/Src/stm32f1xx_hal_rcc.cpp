// Clock tree (RM0008 7.2, 7.3; flash wait states 3.3.3). After reset the
// internal 8 MHz RC oscillator (HSI) drives SYSCLK, the PLL is off and every
// prescaler is /1. HAL_RCC_OscConfig starts the crystal (HSE) and programs
// the PLL while it is off (PLLSRC, PLLXTPRE, PLLMUL), then starts it;
// HAL_RCC_ClockConfig raises the flash latency, sets the bus prescalers and
// switches SYSCLK. Every wait is bounded: a crystal that never starts gives
// HAL_TIMEOUT with SYSCLK still on HSI.
#include "stm32f1xx_hal.h"
#include "stm32f1xx_hal_internal.h"

namespace {

constexpr uint32_t kMaxPllHz = 72000000;
constexpr uint32_t kBusFields = RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2;

// Starts the crystal oscillator (or the external clock with HSEBYP).
// Switching a running oscillator off or between crystal and bypass is not
// supported (HAL_ERROR): it may be driving the system clock.
HAL_StatusTypeDef config_hse(uint32_t state) {
    if (state != RCC_HSE_ON && state != RCC_HSE_BYPASS) return HAL_ERROR;
    uint32_t cr = RCC->CR;
    if ((cr & (RCC_CR_HSEON | RCC_CR_HSEBYP)) != state) {
        if ((cr & RCC_CR_HSEON) != 0) return HAL_ERROR;
        // HSEBYP is writable only while the oscillator is off.
        if ((state & RCC_CR_HSEBYP) != 0) RCC->CR = cr | RCC_CR_HSEBYP;
        RCC->CR = RCC->CR | RCC_CR_HSEON;
    }
    return hal_wait_bits(RCC->CR, RCC_CR_HSERDY, RCC_CR_HSERDY, HAL_GetTick(), HSE_TIMEOUT_VALUE) ? HAL_OK
                                                                                                  : HAL_TIMEOUT;
}

HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& pll, uint32_t hse_prediv) {
    if (pll.PLLState == RCC_PLL_NONE) return HAL_OK;
    if (pll.PLLState != RCC_PLL_OFF && pll.PLLState != RCC_PLL_ON) return HAL_ERROR;
    // Its parameters are writable only while it is off. A PLL that runs
    // (perhaps driving SYSCLK) is left alone: the start-up only ever finds
    // it off, as after reset.
    if ((RCC->CR & (RCC_CR_PLLON | RCC_CR_PLLRDY)) != 0) return HAL_ERROR;
    if (pll.PLLState == RCC_PLL_OFF) return HAL_OK;

    // The output from the requested fields alone (CFGR's other bits play no part).
    if (stm32f1::rcc_pll_hz(stm32f1::rcc_cfgr_with_pll(0, pll.PLLSource, hse_prediv, pll.PLLMUL)) > kMaxPllHz) {
        return HAL_ERROR;
    }
    uint32_t cfgr = stm32f1::rcc_cfgr_with_pll(RCC->CFGR, pll.PLLSource, hse_prediv, pll.PLLMUL);

    RCC->CFGR = cfgr;
    RCC->CR = RCC->CR | RCC_CR_PLLON;
    return hal_wait_bits(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, HAL_GetTick(), PLL_TIMEOUT_VALUE) ? HAL_OK
                                                                                                  : HAL_TIMEOUT;
}

bool set_flash_latency(uint32_t latency) {
    FLASH->ACR = stm32f1::flash_acr_with_latency(FLASH->ACR, latency);
    return (FLASH->ACR & FLASH_ACR_LATENCY) == latency;
}

// Ready flags of the system clock sources, indexed by RCC_SYSCLKSOURCE_*.
constexpr uint32_t kSourceReady[] = {RCC_CR_HSIRDY, RCC_CR_HSERDY, RCC_CR_PLLRDY};
static_assert(RCC_SYSCLKSOURCE_HSI == 0 && RCC_SYSCLKSOURCE_HSE == 1 && RCC_SYSCLKSOURCE_PLLCLK == 2);

}  // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* osc) {
    if (osc == nullptr || (osc->OscillatorType & ~RCC_OSCILLATORTYPE_HSE) != 0) return HAL_ERROR;
    if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0) {
        HAL_StatusTypeDef status = config_hse(osc->HSEState);
        if (status != HAL_OK) return status;
    }
    return config_pll(osc->PLL, osc->HSEPredivValue);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* clk, uint32_t FLatency) {
    if (clk == nullptr || FLatency > FLASH_LATENCY_2) return HAL_ERROR;
    // More wait states before the clock goes up. They are never lowered: extra
    // wait states are always allowed, so a clock coming down needs none less.
    if (FLatency > (FLASH->ACR & FLASH_ACR_LATENCY) && !set_flash_latency(FLatency)) return HAL_ERROR;

    uint32_t type = clk->ClockType;
    uint32_t source = clk->SYSCLKSource;
    uint32_t cfgr = RCC->CFGR;
    uint32_t target = cfgr;
    if ((type & RCC_CLOCKTYPE_HCLK) != 0) target = stm32f1::rcc_cfgr_with_ahb(target, clk->AHBCLKDivider);
    if ((type & RCC_CLOCKTYPE_PCLK1) != 0) target = stm32f1::rcc_cfgr_with_apb1(target, clk->APB1CLKDivider);
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0) target = stm32f1::rcc_cfgr_with_apb2(target, clk->APB2CLKDivider);
    // Until the switch each bus divides by the larger of its old and new
    // divider, so no bus runs faster than allowed on the way.
    uint32_t interim = stm32f1::rcc_cfgr_slower_buses(cfgr, target);
    if (interim != cfgr) RCC->CFGR = interim;

    if ((type & RCC_CLOCKTYPE_SYSCLK) != 0) {
        if (source > RCC_SYSCLKSOURCE_PLLCLK || (RCC->CR & kSourceReady[source]) == 0) return HAL_ERROR;
        RCC->CFGR = stm32f1::rcc_cfgr_with_sysclk(RCC->CFGR, source);
        if (!hal_wait_bits(RCC->CFGR, RCC_CFGR_SWS, source << RCC_CFGR_SWS_Pos, HAL_GetTick(),
                           CLOCKSWITCH_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
    }
    if (interim != target) RCC->CFGR = (RCC->CFGR & ~kBusFields) | (target & kBusFields);

    cfgr = RCC->CFGR;
    // After a switch SWS shows the source asked for (the wait saw it).
    if ((type & RCC_CLOCKTYPE_SYSCLK) != 0) cfgr = (cfgr & ~RCC_CFGR_SWS) | source << RCC_CFGR_SWS_Pos;
    SystemCoreClock = stm32f1::rcc_sysclk_hz(cfgr) >> AHBPrescTable[(cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
    return hal_rearm_tick();
}

uint32_t hal_rcc_pclk1_hz() {
    return SystemCoreClock >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t hal_rcc_pclk2_hz() {
    return SystemCoreClock >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos];
}
