// Register values derived from settings: one home for each formula. The HAL
// computes its register values with these functions, and the static_asserts
// at the end pin them to the figures worked out from RM0008/PM0056 for this
// board (8 MHz crystal, PLL x9 = 72 MHz, APB1 36 MHz, I2C 100 kHz, console
// 115200 Bd). Compiles on the host as well as on the target.
#pragma once

#include <cstdint>

#include "stm32f103xb.h"
#include "stm32f1xx_hal_conf.h"
#include "stm32f1xx_hal_gpio.h"
#include "stm32f1xx_hal_i2c.h"
#include "stm32f1xx_hal_rcc.h"
#include "stm32f1xx_hal_uart.h"

namespace stm32f1 {

// ---- Flash interface -------------------------------------------------------

// FLASH_ACR with the prefetch buffer on; latency and half-cycle kept.
// PRFTBS is read-only and is not written back.
constexpr uint32_t flash_acr_with_prefetch(uint32_t acr) {
    return (acr & (FLASH_ACR_LATENCY | FLASH_ACR_HLFCYA)) | FLASH_ACR_PRFTBE;
}

// FLASH_ACR with a new number of wait states; prefetch and half-cycle kept.
constexpr uint32_t flash_acr_with_latency(uint32_t acr, uint32_t latency) {
    return (acr & (FLASH_ACR_HLFCYA | FLASH_ACR_PRFTBE)) | (latency & FLASH_ACR_LATENCY);
}

// ---- RCC -------------------------------------------------------------------

// CFGR with the PLL input and factor (write only while the PLL is off).
constexpr uint32_t rcc_cfgr_with_pll(uint32_t cfgr, uint32_t source, uint32_t hse_prediv, uint32_t mul) {
    return (cfgr & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) | (source & RCC_CFGR_PLLSRC) |
           (hse_prediv & RCC_CFGR_PLLXTPRE) | (mul & RCC_CFGR_PLLMULL);
}

// CFGR with one bus prescaler: ahb an RCC_SYSCLK_DIV* value, apb1 and apb2
// RCC_HCLK_DIV* values (given in the PPRE1 position).
constexpr uint32_t rcc_cfgr_with_ahb(uint32_t cfgr, uint32_t ahb) {
    return (cfgr & ~RCC_CFGR_HPRE) | (ahb & RCC_CFGR_HPRE);
}
constexpr uint32_t rcc_cfgr_with_apb1(uint32_t cfgr, uint32_t apb1) {
    return (cfgr & ~RCC_CFGR_PPRE1) | (apb1 & RCC_CFGR_PPRE1);
}
constexpr uint32_t rcc_cfgr_with_apb2(uint32_t cfgr, uint32_t apb2) {
    return (cfgr & ~RCC_CFGR_PPRE2) | ((apb2 << (RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos)) & RCC_CFGR_PPRE2);
}
constexpr uint32_t rcc_cfgr_with_buses(uint32_t cfgr, uint32_t ahb, uint32_t apb1, uint32_t apb2) {
    return rcc_cfgr_with_apb2(rcc_cfgr_with_apb1(rcc_cfgr_with_ahb(cfgr, ahb), apb1), apb2);
}

// Each prescaler field of a and b that divides more. Within a field a larger
// code never means a smaller divider, so the larger code is taken.
constexpr uint32_t rcc_cfgr_larger_field(uint32_t a, uint32_t b, uint32_t field) {
    return (a & field) > (b & field) ? (a & field) : (b & field);
}
constexpr uint32_t rcc_cfgr_slower_buses(uint32_t a, uint32_t b) {
    return (a & ~(RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2)) | rcc_cfgr_larger_field(a, b, RCC_CFGR_HPRE) |
           rcc_cfgr_larger_field(a, b, RCC_CFGR_PPRE1) | rcc_cfgr_larger_field(a, b, RCC_CFGR_PPRE2);
}

// CFGR asking for another system clock source (SW).
constexpr uint32_t rcc_cfgr_with_sysclk(uint32_t cfgr, uint32_t source) {
    return (cfgr & ~RCC_CFGR_SW) | (source & RCC_CFGR_SW);
}

// PLL output for the PLL fields of CFGR (factor code 15 is x16 as well).
// Always inlined: for a request's constant fields the check folds away.
[[gnu::always_inline]] constexpr uint32_t rcc_pll_hz(uint32_t cfgr) {
    uint32_t code = (cfgr & RCC_CFGR_PLLMULL) >> RCC_CFGR_PLLMULL_Pos;
    uint32_t mul = code < 15 ? code + 2 : 16;
    uint32_t in = (cfgr & RCC_CFGR_PLLSRC) == 0     ? HSI_VALUE / 2
                  : (cfgr & RCC_CFGR_PLLXTPRE) != 0 ? HSE_VALUE / 2
                                                    : HSE_VALUE;
    return in * mul;
}

// SYSCLK as the switch status (SWS) in CFGR reports it.
constexpr uint32_t rcc_sysclk_hz(uint32_t cfgr) {
    switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE: return HSE_VALUE;
    case RCC_CFGR_SWS_PLL: return rcc_pll_hz(cfgr);
    default: return HSI_VALUE;
    }
}

// ---- SysTick, NVIC, SCB ----------------------------------------------------

// SysTick reload for tick_hz ticks per second from the core clock. A result
// above SysTick_LOAD_RELOAD_Msk (also the wrapped value when the clock is
// slower than the tick) cannot be loaded.
constexpr uint32_t systick_reload(uint32_t hclk_hz, uint32_t tick_hz) { return hclk_hz / tick_hz - 1; }

// AIRCR write with a new PRIGROUP: key in, other fields kept.
constexpr uint32_t aircr_with_prigroup(uint32_t aircr, uint32_t prigroup) {
    return (aircr & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk)) | SCB_AIRCR_VECTKEY |
           ((prigroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP_Msk);
}

// Priority number (__NVIC_PRIO_BITS wide) from pre-emption and sub-priority
// under a PRIGROUP, as the Cortex-M3 splits the field.
constexpr uint32_t nvic_encode_priority(uint32_t prigroup, uint32_t preempt, uint32_t sub) {
    uint32_t group = prigroup & 7;
    uint32_t preempt_bits = 7 - group > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : 7 - group;
    uint32_t sub_bits = group + __NVIC_PRIO_BITS < 7 ? 0 : group + __NVIC_PRIO_BITS - 7;
    return ((preempt & ((1u << preempt_bits) - 1)) << sub_bits) | (sub & ((1u << sub_bits) - 1));
}

// The priority byte: the implemented bits are [7:4].
constexpr uint8_t nvic_priority_byte(uint32_t priority) {
    return static_cast<uint8_t>((priority << (8 - __NVIC_PRIO_BITS)) & 0xFF);
}

// Priority grouping of this firmware: four pre-emption bits, no sub-priority.
inline constexpr uint32_t kPriorityGroup = 3;

// ---- GPIO ------------------------------------------------------------------

// A CNF:MODE value above 0xF: the mode is not supported, leave the pin.
inline constexpr uint32_t kGpioModeUnsupported = 0x10;

// The 4-bit CNF:MODE field of a pin for a GPIO_InitTypeDef setting. The
// output and alternate-function modes give CNF (push-pull or open drain,
// general purpose or alternate function), the speed gives MODE.
constexpr uint32_t gpio_cr_field(uint32_t mode, uint32_t pull, uint32_t speed) {
    if (mode == GPIO_MODE_INPUT) return pull == GPIO_NOPULL ? 0x4 : 0x8;  // floating, or pull-up/down chosen by ODR
    uint32_t cnf;
    switch (mode) {
    case GPIO_MODE_ANALOG: return 0x0;
    case GPIO_MODE_OUTPUT_PP: cnf = 0x0; break;
    case GPIO_MODE_OUTPUT_OD: cnf = 0x4; break;
    case GPIO_MODE_AF_PP: cnf = 0x8; break;
    case GPIO_MODE_AF_OD: cnf = 0xC; break;
    default: return kGpioModeUnsupported;
    }
    return cnf | (speed & 0x3);
}

// ---- AFIO ------------------------------------------------------------------
// SWJ_CFG reads back undefined, so both steps write a fixed code into it.

// MAPR with the JTAG port off and serial-wire debug on.
constexpr uint32_t afio_mapr_jtag_disabled(uint32_t mapr) {
    return (mapr & ~AFIO_MAPR_SWJ_CFG) | AFIO_MAPR_SWJ_CFG_JTAGDISABLE;
}

// MAPR with I2C1 on PB8/PB9. SWJ_CFG gets all ones, a code the hardware
// ignores, so the debug-port set-up written earlier stands.
constexpr uint32_t afio_mapr_i2c1_remapped(uint32_t mapr) { return mapr | AFIO_MAPR_SWJ_CFG | AFIO_MAPR_I2C1_REMAP; }

// Whether a SWJ_CFG code written to MAPR changes the debug-port set-up
// (000, 001, 010 and 100 do; the others have no effect).
constexpr bool afio_swj_code_acts(uint32_t mapr) {
    uint32_t code = (mapr & AFIO_MAPR_SWJ_CFG) >> AFIO_MAPR_SWJ_CFG_Pos;
    return code == 0 || code == 1 || code == 2 || code == 4;
}

// ---- I2C -------------------------------------------------------------------

inline constexpr uint32_t kI2cStandardMaxHz = 100000;
inline constexpr uint32_t kI2cFastMaxHz = 400000;

// CR2.FREQ: the APB1 clock in MHz (2..36 allowed).
constexpr uint32_t i2c_freq_mhz(uint32_t pclk1_hz) { return pclk1_hz / 1000000; }

// CCR count: SCL periods in APB1 clocks (standard mode: 2 parts, fast mode:
// 3, or 25 with the 16/9 duty cycle), rounded up so SCL never runs faster
// than asked; standard mode at least 4. The field holds 12 bits.
constexpr uint32_t i2c_ccr_count(uint32_t pclk1_hz, uint32_t scl_hz, uint32_t duty) {
    uint32_t parts = scl_hz <= kI2cStandardMaxHz ? 2 : duty == I2C_DUTYCYCLE_16_9 ? 25 : 3;
    uint32_t count = (pclk1_hz - 1) / (parts * scl_hz) + 1;
    return scl_hz <= kI2cStandardMaxHz && count < 4 ? 4 : count;
}

// The CCR register value: the count, in fast mode with F/S and DUTY.
constexpr uint32_t i2c_ccr(uint32_t pclk1_hz, uint32_t scl_hz, uint32_t duty) {
    uint32_t count = i2c_ccr_count(pclk1_hz, scl_hz, duty) & I2C_CCR_CCR;
    return scl_hz <= kI2cStandardMaxHz ? count : I2C_CCR_FS | (duty & I2C_CCR_DUTY) | count;
}

// TRISE: the maximum SCL rise time (1000 ns standard, 300 ns fast) in APB1
// clocks, plus one.
constexpr uint32_t i2c_trise(uint32_t pclk1_hz, uint32_t scl_hz) {
    uint32_t mhz = i2c_freq_mhz(pclk1_hz);
    return scl_hz <= kI2cStandardMaxHz ? mhz + 1 : mhz * 300 / 1000 + 1;
}

// ---- USART -----------------------------------------------------------------

// BRR with 16x oversampling is fPCLK / baud (mantissa:fraction = 16 x
// USARTDIV). Rounded to the nearest code, an exact half rounded down: at
// 36 MHz / 115200 = 312.5 both 0x138 and 0x139 miss by 0.16 %; 0x138 is the
// value the usual 1/100-step formula also gives.
constexpr uint32_t uart_brr(uint32_t pclk_hz, uint32_t baud) { return (2 * pclk_hz + baud - 1) / (2 * baud); }

}  // namespace stm32f1

// ---- The figures for this board --------------------------------------------

namespace stm32f1::checks {

inline constexpr uint32_t kSysclk = 72000000;
inline constexpr uint32_t kPclk1 = 36000000;

// Clock tree: HSE undivided x9, AHB /1, APB1 /2, APB2 /1.
inline constexpr uint32_t kCfgrPll = rcc_cfgr_with_pll(0, RCC_PLLSOURCE_HSE, RCC_HSE_PREDIV_DIV1, RCC_PLL_MUL9);
inline constexpr uint32_t kCfgrTarget = rcc_cfgr_with_buses(kCfgrPll, RCC_SYSCLK_DIV1, RCC_HCLK_DIV2, RCC_HCLK_DIV1);
static_assert(kCfgrPll == 0x001D0000);
static_assert(kCfgrTarget == 0x001D0400);
static_assert(rcc_cfgr_slower_buses(kCfgrPll, kCfgrTarget) == kCfgrTarget);
static_assert(rcc_cfgr_with_sysclk(kCfgrTarget, RCC_SYSCLKSOURCE_PLLCLK) == 0x001D0402);
static_assert(rcc_sysclk_hz(0x001D040A) == kSysclk);    // SWS = PLL
static_assert(rcc_sysclk_hz(0x001D0402) == HSI_VALUE);  // switch not done yet
static_assert(rcc_cfgr_with_buses(0, 0, RCC_HCLK_DIV1, RCC_HCLK_DIV2) == 0x2000);
// Going back down (APB1 /2 -> /1): the interim value keeps /2.
static_assert(rcc_cfgr_slower_buses(0x0402, 0x0000) == 0x0402);

// Flash: two wait states with prefetch; the LATENCY field holds 2, not 4.
static_assert(flash_acr_with_latency(flash_acr_with_prefetch(0x30), FLASH_LATENCY_2) == 0x12);
static_assert((flash_acr_with_latency(0x30, FLASH_LATENCY_2) & FLASH_ACR_LATENCY) == 2);

// Tick: 1 ms at 72 MHz fits the 24-bit reload; 16 MHz is the start value.
static_assert(systick_reload(kSysclk, 1000) == 71999 && systick_reload(kSysclk, 1000) <= SysTick_LOAD_RELOAD_Msk);
static_assert(systick_reload(16000000, 1000) == 15999);
static_assert(systick_reload(500, 1000) > SysTick_LOAD_RELOAD_Msk);  // clock slower than the tick: refused

// Priorities under grouping 3: four pre-emption bits stored in [7:4].
static_assert(aircr_with_prigroup(0xFA050000, kPriorityGroup) == 0x05FA0300);
static_assert(nvic_priority_byte(nvic_encode_priority(kPriorityGroup, 0, 0)) == 0x00);
static_assert(nvic_priority_byte(nvic_encode_priority(kPriorityGroup, 1, 0)) == 0x10);
static_assert(nvic_priority_byte(nvic_encode_priority(kPriorityGroup, 15, 3)) == 0xF0);
static_assert(nvic_encode_priority(5, 1, 1) == 0x5);  // 2 pre-emption, 2 sub-priority bits
// HAL_NVIC_SetPriority encodes for group 3: groups 0 to 3 give the same bytes.
static_assert(nvic_encode_priority(0, 15, 3) == nvic_encode_priority(kPriorityGroup, 15, 3) &&
              nvic_encode_priority(2, 9, 1) == nvic_encode_priority(kPriorityGroup, 9, 1));

// Pins of this board.
static_assert(gpio_cr_field(GPIO_MODE_INPUT, GPIO_PULLUP, 0) == 0x8);                     // PC9
static_assert(gpio_cr_field(GPIO_MODE_AF_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH) == 0xF);  // PB8, PB9
static_assert(gpio_cr_field(GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH) == 0xB);  // PA2
static_assert(gpio_cr_field(GPIO_MODE_INPUT, GPIO_NOPULL, 0) == 0x4);                     // PA3
static_assert(gpio_cr_field(GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW) == 0x6);
static_assert(gpio_cr_field(GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_MEDIUM) == 0x1);
static_assert(gpio_cr_field(GPIO_MODE_AF_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW) == 0xE);
static_assert(gpio_cr_field(GPIO_MODE_INPUT, GPIO_PULLDOWN, 0) == 0x8 && gpio_cr_field(GPIO_MODE_ANALOG, 0, 3) == 0x0);
static_assert(gpio_cr_field(0x10, 0, 3) == kGpioModeUnsupported && gpio_cr_field(0x13, 0, 3) == kGpioModeUnsupported &&
              gpio_cr_field(0x10110000, 0, 0) == kGpioModeUnsupported);  // no external-interrupt modes

// AFIO: JTAG off / SW on, then the I2C1 remap; whatever SWJ_CFG read back.
static_assert(afio_mapr_jtag_disabled(0x00000000) == 0x02000000);
static_assert(afio_mapr_jtag_disabled(0x07000008) == 0x02000008);
static_assert(afio_mapr_i2c1_remapped(afio_mapr_jtag_disabled(0)) == 0x07000002);
static_assert(!afio_swj_code_acts(afio_mapr_i2c1_remapped(0x05000000)));
static_assert(afio_swj_code_acts(afio_mapr_jtag_disabled(0x07000000)));

// I2C1 at 100 kHz from 36 MHz.
static_assert(i2c_freq_mhz(kPclk1) == 36);
static_assert(i2c_ccr(kPclk1, 100000, I2C_DUTYCYCLE_2) == 180);
static_assert(i2c_ccr(kPclk1, 88000, I2C_DUTYCYCLE_2) == 205);  // 87.8 kHz, repeated-start erratum margin
static_assert(i2c_ccr(2000000, 100000, I2C_DUTYCYCLE_2) == 10 && i2c_ccr(8000000, 100000, 0) == 0x28);
static_assert(i2c_ccr(kPclk1, 400000, I2C_DUTYCYCLE_2) == (I2C_CCR_FS | 30));
static_assert(i2c_ccr_count(kPclk1, 4000, I2C_DUTYCYCLE_2) > I2C_CCR_CCR);  // too slow: refused
static_assert(i2c_trise(kPclk1, 100000) == 37);
static_assert(i2c_trise(kPclk1, 400000) == 11);

// USART2 at 115200 from 36 MHz: 312.5 -> 0x138 (mantissa 19, fraction 8).
static_assert(uart_brr(kPclk1, 115200) == 0x138);
static_assert(uart_brr(72000000, 115200) == 0x271);  // USART1 on APB2: exact
static_assert(uart_brr(kPclk1, 9600) == 0xEA6);      // 3750, exact
static_assert(uart_brr(8000000, 115200) == 69);      // 69.44 rounds down
static_assert(uart_brr(8000000, 38400) == 208);      // 208.33

}  // namespace stm32f1::checks
