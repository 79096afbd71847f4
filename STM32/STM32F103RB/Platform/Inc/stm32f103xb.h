// STM32F103xB device definitions: register blocks, base addresses, bit names,
// interrupt numbers and the Cortex-M3 core registers and intrinsics used by
// this firmware (RM0008, PM0056). Only what the firmware and its platform
// layer touch is named here.
//
// The header also compiles on the host (g++ x86-64): the intrinsics turn into
// no-ops there, so host code can include the derived register constants.
#pragma once

#include <cstdint>

#include "system_stm32f1xx.h"

// ---- Register blocks (each register a 32-bit slot) ----------------------

struct RCC_TypeDef {
    volatile uint32_t CR;        // 0x00
    volatile uint32_t CFGR;      // 0x04
    volatile uint32_t CIR;       // 0x08
    volatile uint32_t APB2RSTR;  // 0x0C
    volatile uint32_t APB1RSTR;  // 0x10
    volatile uint32_t AHBENR;    // 0x14
    volatile uint32_t APB2ENR;   // 0x18
    volatile uint32_t APB1ENR;   // 0x1C
    volatile uint32_t BDCR;      // 0x20
    volatile uint32_t CSR;       // 0x24
};

struct FLASH_TypeDef {
    volatile uint32_t ACR;       // 0x00
    volatile uint32_t KEYR;      // 0x04
    volatile uint32_t OPTKEYR;   // 0x08
    volatile uint32_t SR;        // 0x0C
    volatile uint32_t CR;        // 0x10
    volatile uint32_t AR;        // 0x14
    volatile uint32_t RESERVED;  // 0x18
    volatile uint32_t OBR;       // 0x1C
    volatile uint32_t WRPR;      // 0x20
};

struct GPIO_TypeDef {
    volatile uint32_t CRL;   // 0x00 pins 0-7, one CNF:MODE nibble each
    volatile uint32_t CRH;   // 0x04 pins 8-15
    volatile uint32_t IDR;   // 0x08
    volatile uint32_t ODR;   // 0x0C
    volatile uint32_t BSRR;  // 0x10 write-only: set [15:0], reset [31:16]
    volatile uint32_t BRR;   // 0x14 write-only: reset [15:0]
    volatile uint32_t LCKR;  // 0x18
};

struct AFIO_TypeDef {
    volatile uint32_t EVCR;       // 0x00
    volatile uint32_t MAPR;       // 0x04
    volatile uint32_t EXTICR[4];  // 0x08..0x14
    volatile uint32_t RESERVED;   // 0x18
    volatile uint32_t MAPR2;      // 0x1C
};

struct I2C_TypeDef {
    volatile uint32_t CR1;    // 0x00
    volatile uint32_t CR2;    // 0x04
    volatile uint32_t OAR1;   // 0x08
    volatile uint32_t OAR2;   // 0x0C
    volatile uint32_t DR;     // 0x10
    volatile uint32_t SR1;    // 0x14
    volatile uint32_t SR2;    // 0x18
    volatile uint32_t CCR;    // 0x1C
    volatile uint32_t TRISE;  // 0x20
};

struct USART_TypeDef {
    volatile uint32_t SR;    // 0x00
    volatile uint32_t DR;    // 0x04
    volatile uint32_t BRR;   // 0x08
    volatile uint32_t CR1;   // 0x0C
    volatile uint32_t CR2;   // 0x10
    volatile uint32_t CR3;   // 0x14
    volatile uint32_t GTPR;  // 0x18
};

struct SysTick_Type {
    volatile uint32_t CTRL;         // 0xE000E010
    volatile uint32_t LOAD;         // 0xE000E014
    volatile uint32_t VAL;          // 0xE000E018
    volatile const uint32_t CALIB;  // 0xE000E01C
};

struct NVIC_Type {
    volatile uint32_t ISER[8];  // 0xE000E100
    uint32_t RESERVED0[24];
    volatile uint32_t ICER[8];  // 0xE000E180
    uint32_t RESERVED1[24];
    volatile uint32_t ISPR[8];  // 0xE000E200
    uint32_t RESERVED2[24];
    volatile uint32_t ICPR[8];  // 0xE000E280
    uint32_t RESERVED3[24];
    volatile uint32_t IABR[8];  // 0xE000E300
    uint32_t RESERVED4[56];
    volatile uint8_t IP[240];  // 0xE000E400, one priority byte per IRQ
    uint32_t RESERVED5[644];
    volatile uint32_t STIR;  // 0xE000EF00
};

struct SCB_Type {
    volatile const uint32_t CPUID;  // 0xE000ED00
    volatile uint32_t ICSR;         // 0xE000ED04
    volatile uint32_t VTOR;         // 0xE000ED08
    volatile uint32_t AIRCR;        // 0xE000ED0C
    volatile uint32_t SCR;          // 0xE000ED10
    volatile uint32_t CCR;          // 0xE000ED14
    volatile uint8_t SHP[12];       // 0xE000ED18, priority bytes of exceptions 4..15
    volatile uint32_t SHCSR;        // 0xE000ED24
    volatile uint32_t CFSR;         // 0xE000ED28
    volatile uint32_t HFSR;         // 0xE000ED2C
    volatile uint32_t DFSR;         // 0xE000ED30
    volatile uint32_t MMFAR;        // 0xE000ED34
    volatile uint32_t BFAR;         // 0xE000ED38
    volatile uint32_t AFSR;         // 0xE000ED3C
};

static_assert(sizeof(RCC_TypeDef) == 0x28 && sizeof(FLASH_TypeDef) == 0x24);
static_assert(sizeof(AFIO_TypeDef) == 0x20 && sizeof(I2C_TypeDef) == 0x24);
static_assert(sizeof(USART_TypeDef) == 0x1C && sizeof(GPIO_TypeDef) == 0x1C);
static_assert(__builtin_offsetof(NVIC_Type, IP) == 0x300 && __builtin_offsetof(NVIC_Type, STIR) == 0xE00);
static_assert(__builtin_offsetof(SCB_Type, SHP) == 0x18 && __builtin_offsetof(SCB_Type, SHCSR) == 0x24);

// ---- Base addresses (RM0008 memory map, PM0056 system control space) ----

inline constexpr uint32_t PERIPH_BASE = 0x40000000;
inline constexpr uint32_t USART2_BASE = 0x40004400;
inline constexpr uint32_t I2C1_BASE = 0x40005400;
inline constexpr uint32_t AFIO_BASE = 0x40010000;
inline constexpr uint32_t GPIOA_BASE = 0x40010800;
inline constexpr uint32_t GPIOB_BASE = 0x40010C00;
inline constexpr uint32_t GPIOC_BASE = 0x40011000;
inline constexpr uint32_t GPIOD_BASE = 0x40011400;
inline constexpr uint32_t USART1_BASE = 0x40013800;
inline constexpr uint32_t RCC_BASE = 0x40021000;
inline constexpr uint32_t FLASH_R_BASE = 0x40022000;
inline constexpr uint32_t SysTick_BASE = 0xE000E010;
inline constexpr uint32_t NVIC_BASE = 0xE000E100;
inline constexpr uint32_t SCB_BASE = 0xE000ED00;

#define USART1 (reinterpret_cast<USART_TypeDef*>(USART1_BASE))
#define USART2 (reinterpret_cast<USART_TypeDef*>(USART2_BASE))
#define I2C1 (reinterpret_cast<I2C_TypeDef*>(I2C1_BASE))
#define AFIO (reinterpret_cast<AFIO_TypeDef*>(AFIO_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef*>(GPIOD_BASE))
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))
#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))

// ---- Interrupt numbers: core exceptions negative, IRQ 0..42 -------------

enum IRQn_Type : int8_t {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMPER_IRQn = 2,
    RTC_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    USB_HP_CAN1_TX_IRQn = 19,
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_IRQn = 24,
    TIM1_UP_IRQn = 25,
    TIM1_TRG_COM_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    USBWakeUp_IRQn = 42,
};

// The STM32F1 implements priority bits [7:4] of each priority byte.
inline constexpr uint32_t __NVIC_PRIO_BITS = 4;

// ---- RCC (RM0008 7.3) ----------------------------------------------------

inline constexpr uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

inline constexpr uint32_t RCC_CFGR_SW = 0x3u << 0;
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0x0;
inline constexpr uint32_t RCC_CFGR_SW_HSE = 0x1;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 0x2;
inline constexpr uint32_t RCC_CFGR_SWS_Pos = 2;
inline constexpr uint32_t RCC_CFGR_SWS = 0x3u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_CFGR_SWS_HSI = 0x0u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_CFGR_SWS_HSE = 0x1u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_CFGR_SWS_PLL = 0x2u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr uint32_t RCC_CFGR_HPRE = 0xFu << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE1_Pos = 8;
inline constexpr uint32_t RCC_CFGR_PPRE1 = 0x7u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE2_Pos = 11;
inline constexpr uint32_t RCC_CFGR_PPRE2 = 0x7u << RCC_CFGR_PPRE2_Pos;
inline constexpr uint32_t RCC_CFGR_PLLSRC = 1u << 16;
inline constexpr uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;
inline constexpr uint32_t RCC_CFGR_PLLMULL_Pos = 18;
inline constexpr uint32_t RCC_CFGR_PLLMULL = 0xFu << RCC_CFGR_PLLMULL_Pos;

inline constexpr uint32_t RCC_APB2ENR_AFIOEN = 1u << 0;
inline constexpr uint32_t RCC_APB2ENR_IOPAEN = 1u << 2;
inline constexpr uint32_t RCC_APB2ENR_IOPBEN = 1u << 3;
inline constexpr uint32_t RCC_APB2ENR_IOPCEN = 1u << 4;
inline constexpr uint32_t RCC_APB2ENR_IOPDEN = 1u << 5;
inline constexpr uint32_t RCC_APB2ENR_USART1EN = 1u << 14;

inline constexpr uint32_t RCC_APB1ENR_USART2EN = 1u << 17;
inline constexpr uint32_t RCC_APB1ENR_I2C1EN = 1u << 21;
inline constexpr uint32_t RCC_APB1ENR_BKPEN = 1u << 27;
inline constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;

inline constexpr uint32_t RCC_APB1RSTR_USART2RST = 1u << 17;
inline constexpr uint32_t RCC_APB1RSTR_I2C1RST = 1u << 21;

// ---- FLASH_ACR (RM0008 3.3.3) ----------------------------------------------
// LATENCY is a 3-bit number of wait states (2 = two wait states, 48-72 MHz).
// No single-bit names for it on purpose: the bit called "_2" elsewhere is
// the value 4, an undefined latency code.

inline constexpr uint32_t FLASH_ACR_LATENCY = 0x7u << 0;
inline constexpr uint32_t FLASH_ACR_HLFCYA = 1u << 3;
inline constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;
inline constexpr uint32_t FLASH_ACR_PRFTBS = 1u << 5;

// ---- AFIO_MAPR (RM0008 9.4.2) ----------------------------------------------
// SWJ_CFG is write-only: it reads back undefined.

inline constexpr uint32_t AFIO_MAPR_I2C1_REMAP = 1u << 1;
inline constexpr uint32_t AFIO_MAPR_USART2_REMAP = 1u << 3;
inline constexpr uint32_t AFIO_MAPR_SWJ_CFG_Pos = 24;
inline constexpr uint32_t AFIO_MAPR_SWJ_CFG = 0x7u << AFIO_MAPR_SWJ_CFG_Pos;
inline constexpr uint32_t AFIO_MAPR_SWJ_CFG_RESET = 0x0u << AFIO_MAPR_SWJ_CFG_Pos;
inline constexpr uint32_t AFIO_MAPR_SWJ_CFG_NOJNTRST = 0x1u << AFIO_MAPR_SWJ_CFG_Pos;
inline constexpr uint32_t AFIO_MAPR_SWJ_CFG_JTAGDISABLE = 0x2u << AFIO_MAPR_SWJ_CFG_Pos;
inline constexpr uint32_t AFIO_MAPR_SWJ_CFG_DISABLE = 0x4u << AFIO_MAPR_SWJ_CFG_Pos;

// ---- I2C, the F1 "v1" block (RM0008 26.6) ----------------------------------

inline constexpr uint32_t I2C_CR1_PE = 1u << 0;
inline constexpr uint32_t I2C_CR1_SMBUS = 1u << 1;
inline constexpr uint32_t I2C_CR1_ENGC = 1u << 6;
inline constexpr uint32_t I2C_CR1_NOSTRETCH = 1u << 7;
inline constexpr uint32_t I2C_CR1_START = 1u << 8;
inline constexpr uint32_t I2C_CR1_STOP = 1u << 9;
inline constexpr uint32_t I2C_CR1_ACK = 1u << 10;
inline constexpr uint32_t I2C_CR1_POS = 1u << 11;
inline constexpr uint32_t I2C_CR1_SWRST = 1u << 15;

inline constexpr uint32_t I2C_CR2_FREQ = 0x3Fu << 0;
inline constexpr uint32_t I2C_CR2_ITERREN = 1u << 8;
inline constexpr uint32_t I2C_CR2_ITEVTEN = 1u << 9;
inline constexpr uint32_t I2C_CR2_ITBUFEN = 1u << 10;

inline constexpr uint32_t I2C_OAR1_ADD0 = 1u << 0;
inline constexpr uint32_t I2C_OAR1_ADD1_7 = 0x7Fu << 1;
inline constexpr uint32_t I2C_OAR1_ADD8_9 = 0x3u << 8;
inline constexpr uint32_t I2C_OAR1_BIT14 = 1u << 14;  // "must be kept at 1 by software"
inline constexpr uint32_t I2C_OAR1_ADDMODE = 1u << 15;

inline constexpr uint32_t I2C_OAR2_ENDUAL = 1u << 0;
inline constexpr uint32_t I2C_OAR2_ADD2 = 0x7Fu << 1;

inline constexpr uint32_t I2C_SR1_SB = 1u << 0;
inline constexpr uint32_t I2C_SR1_ADDR = 1u << 1;
inline constexpr uint32_t I2C_SR1_BTF = 1u << 2;
inline constexpr uint32_t I2C_SR1_STOPF = 1u << 4;
inline constexpr uint32_t I2C_SR1_RXNE = 1u << 6;
inline constexpr uint32_t I2C_SR1_TXE = 1u << 7;
inline constexpr uint32_t I2C_SR1_BERR = 1u << 8;
inline constexpr uint32_t I2C_SR1_ARLO = 1u << 9;
inline constexpr uint32_t I2C_SR1_AF = 1u << 10;
inline constexpr uint32_t I2C_SR1_OVR = 1u << 11;
inline constexpr uint32_t I2C_SR1_TIMEOUT = 1u << 14;

inline constexpr uint32_t I2C_SR2_MSL = 1u << 0;
inline constexpr uint32_t I2C_SR2_BUSY = 1u << 1;
inline constexpr uint32_t I2C_SR2_TRA = 1u << 2;

inline constexpr uint32_t I2C_CCR_CCR = 0xFFFu << 0;
inline constexpr uint32_t I2C_CCR_DUTY = 1u << 14;
inline constexpr uint32_t I2C_CCR_FS = 1u << 15;

inline constexpr uint32_t I2C_TRISE_TRISE = 0x3Fu << 0;

// ---- USART (RM0008 27.6) ---------------------------------------------------

inline constexpr uint32_t USART_SR_PE = 1u << 0;
inline constexpr uint32_t USART_SR_FE = 1u << 1;
inline constexpr uint32_t USART_SR_NE = 1u << 2;
inline constexpr uint32_t USART_SR_ORE = 1u << 3;
inline constexpr uint32_t USART_SR_RXNE = 1u << 5;
inline constexpr uint32_t USART_SR_TC = 1u << 6;
inline constexpr uint32_t USART_SR_TXE = 1u << 7;

inline constexpr uint32_t USART_BRR_DIV_Fraction = 0xFu << 0;
inline constexpr uint32_t USART_BRR_DIV_Mantissa = 0xFFFu << 4;

inline constexpr uint32_t USART_CR1_RE = 1u << 2;
inline constexpr uint32_t USART_CR1_TE = 1u << 3;
inline constexpr uint32_t USART_CR1_PS = 1u << 9;
inline constexpr uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr uint32_t USART_CR1_M = 1u << 12;
inline constexpr uint32_t USART_CR1_UE = 1u << 13;

inline constexpr uint32_t USART_CR2_CLKEN = 1u << 11;
inline constexpr uint32_t USART_CR2_STOP = 0x3u << 12;
inline constexpr uint32_t USART_CR2_LINEN = 1u << 14;

inline constexpr uint32_t USART_CR3_IREN = 1u << 1;
inline constexpr uint32_t USART_CR3_HDSEL = 1u << 3;
inline constexpr uint32_t USART_CR3_SCEN = 1u << 5;
inline constexpr uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1u << 9;

// ---- SysTick and SCB (PM0056 4.4, 4.5) -------------------------------------

inline constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1u << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1u << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1u << 2;  // 1 = HCLK, 0 = HCLK/8
inline constexpr uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1u << 16;
inline constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0xFFFFFFu;

inline constexpr uint32_t SCB_AIRCR_VECTKEY_Pos = 16;
inline constexpr uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFu << SCB_AIRCR_VECTKEY_Pos;
inline constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << SCB_AIRCR_VECTKEY_Pos;  // write key
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 0x7u << SCB_AIRCR_PRIGROUP_Pos;

// ---- Register access helpers ----------------------------------------------
// Spelled as plain assignments: C++20 deprecates compound assignment to
// volatile objects.

#define SET_BIT(REG, BIT) ((REG) = (REG) | (BIT))
#define CLEAR_BIT(REG, BIT) ((REG) = (REG) & ~(BIT))
#define READ_BIT(REG, BIT) ((REG) & (BIT))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG) ((REG))
#define MODIFY_REG(REG, CLEARMASK, SETMASK) ((REG) = ((REG) & ~(CLEARMASK)) | (SETMASK))

// ---- Core intrinsics -------------------------------------------------------

#if defined(__arm__)
[[gnu::always_inline]] inline void __enable_irq() { asm volatile("cpsie i" ::: "memory"); }
[[gnu::always_inline]] inline void __disable_irq() { asm volatile("cpsid i" ::: "memory"); }
[[gnu::always_inline]] inline uint32_t __get_PRIMASK() {
    uint32_t r;
    asm volatile("mrs %0, primask" : "=r"(r)::"memory");
    return r;
}
[[gnu::always_inline]] inline void __set_PRIMASK(uint32_t v) { asm volatile("msr primask, %0" ::"r"(v) : "memory"); }
[[gnu::always_inline]] inline void __NOP() { asm volatile("nop"); }
[[gnu::always_inline]] inline void __DSB() { asm volatile("dsb 0xF" ::: "memory"); }
[[gnu::always_inline]] inline void __ISB() { asm volatile("isb 0xF" ::: "memory"); }
#else
// Host build: there is no core to mask; these exist so the header compiles.
inline void __enable_irq() {}
inline void __disable_irq() {}
inline uint32_t __get_PRIMASK() { return 0; }
inline void __set_PRIMASK(uint32_t) {}
inline void __NOP() {}
inline void __DSB() {}
inline void __ISB() {}
#endif
