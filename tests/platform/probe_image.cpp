// Probe image for the platform layer's register tests, run by the board
// emulator's core on the board's peripheral models: after reset it waits for
// a case number in mailbox_case, runs probe_entry(case) and counts the call
// in mailbox_done; the test reads the results from the globals below.
#include <cstddef>

#include "stm32f1xx_hal.h"

uint32_t SystemCoreClock = 16000000;
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

volatile uint32_t msp_calls, i2c_msp_calls, uart_msp_calls;
volatile uint32_t i2c_msp_state, uart_msp_state;  // handle state seen by the callback
volatile uint32_t msp_systick_ctrl;               // SysTick CTRL when HAL_MspInit ran
volatile uint32_t msp_changes_init;               // 1: the callbacks below rewrite the handle's Init
void HAL_MspInit() {
    msp_calls = msp_calls + 1;
    msp_systick_ctrl = SysTick->CTRL;
}
// The board's wiring, as the firmware's own callbacks set it up: I2C1 remapped
// to PB8/PB9 (AF open-drain), USART2 TX on PA2 (AF push-pull), clocks on.
void HAL_I2C_MspInit(I2C_HandleTypeDef* h) {
    i2c_msp_calls = i2c_msp_calls + 1;
    i2c_msp_state = h->State;
    if (msp_changes_init != 0) h->Init.OwnAddress1 = 0x42;
    __HAL_RCC_AFIO_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();
    GPIO_InitTypeDef g = {};
    g.Pin = GPIO_PIN_8 | GPIO_PIN_9;
    g.Mode = GPIO_MODE_AF_OD;
    g.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOB, &g);
    AFIO->MAPR = stm32f1::afio_mapr_i2c1_remapped(AFIO->MAPR);
    __HAL_RCC_I2C1_CLK_ENABLE();
}
void HAL_UART_MspInit(UART_HandleTypeDef* h) {
    uart_msp_calls = uart_msp_calls + 1;
    uart_msp_state = h->gState;
    if (msp_changes_init != 0) h->Init.StopBits = UART_STOPBITS_2;
    __HAL_RCC_USART2_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    GPIO_InitTypeDef g = {};
    g.Pin = GPIO_PIN_2;
    g.Mode = GPIO_MODE_AF_PP;
    g.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOA, &g);
}

I2C_HandleTypeDef hi2c;
UART_HandleTypeDef huart;
uint8_t buf[16];
volatile uint32_t out_i2c_state, out_i2c_error, out_clock;

volatile int32_t mailbox_case;  // case + 1; 0 while there is nothing to do
volatile int32_t mailbox_result;
volatile uint32_t mailbox_done, probe_ready;

extern "C" {
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
int probe_entry(int id);
void probe_reset();
void probe_systick() { HAL_IncTick(); }
void probe_fault() {
    for (;;) {}
}
// The probe links no C library.
void* memset(void* d, int c, size_t n) {
    auto* p = static_cast<volatile unsigned char*>(d);
    while (n-- != 0) *p++ = static_cast<unsigned char>(c);
    return d;
}
void* memcpy(void* d, const void* s, size_t n) {
    auto* p = static_cast<volatile unsigned char*>(d);
    const auto* q = static_cast<const unsigned char*>(s);
    while (n-- != 0) *p++ = *q++;
    return d;
}
}

// Reset, NMI, the four faults, SVC, debug monitor, PendSV, SysTick: the
// probe takes no peripheral interrupt.
struct VectorTable {
    const uint32_t* initial_sp;
    void (*handlers[15])();
};
__attribute__((section(".vectors"), used)) const VectorTable probe_vectors = {
    &_estack,
    {probe_reset, probe_fault, probe_fault, probe_fault, probe_fault, probe_fault, nullptr, nullptr, nullptr, nullptr,
     probe_fault, probe_fault, nullptr, probe_fault, probe_systick}};

void probe_reset() {
    const uint32_t* src = &_sidata;
    for (uint32_t* d = &_sdata; d < &_edata;) *d++ = *src++;
    for (uint32_t* d = &_sbss; d < &_ebss;) *d++ = 0;
    probe_ready = 1;
    for (;;) {
        const int32_t c = mailbox_case;
        if (c == 0) continue;
        mailbox_case = 0;
        mailbox_result = probe_entry(c - 1);
        mailbox_done = mailbox_done + 1;
    }
}

namespace {
void clear_buf() {
    for (auto& b : buf) b = 0xEE;
}
}  // namespace

// Case numbers: see platform_registers_test.cpp.
int probe_entry(int id) {
    HAL_StatusTypeDef s = HAL_OK;
    switch (id) {
    case 0: return 0;
    case 1: s = HAL_Init(); break;
    case 2: {  // the firmware's clock tree
        RCC_OscInitTypeDef osc = {};
        osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
        osc.HSEState = RCC_HSE_ON;
        osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
        osc.PLL.PLLState = RCC_PLL_ON;
        osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
        osc.PLL.PLLMUL = RCC_PLL_MUL9;
        s = HAL_RCC_OscConfig(&osc);
        if (s != HAL_OK) break;
        RCC_ClkInitTypeDef clk = {};
        clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
        clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
        clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
        clk.APB1CLKDivider = RCC_HCLK_DIV2;
        clk.APB2CLKDivider = RCC_HCLK_DIV1;
        s = HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2);
        out_clock = SystemCoreClock;
        break;
    }
    case 3:
        hi2c.Instance = I2C1;
        hi2c.Init.ClockSpeed = 100000;
        hi2c.Init.DutyCycle = I2C_DUTYCYCLE_2;
        hi2c.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
        s = HAL_I2C_Init(&hi2c);
        break;
    case 4: {
        const uint8_t d[2] = {0x04, 0x59};
        s = HAL_I2C_Master_Transmit(&hi2c, 0xA2, d, 2, 100);
        break;
    }
    case 5:
    case 6:
    case 7:
    case 8:  // receive 1, 2, 3, 5 bytes
        clear_buf();
        s = HAL_I2C_Master_Receive(&hi2c, 0xA3, buf, id == 8 ? 5 : id - 4, 1000);
        break;
    case 9: {
        const uint8_t d[1] = {0x02};
        s = HAL_I2C_Master_Transmit(&hi2c, 0xA4, d, 1, 100);
        break;
    }
    case 10:
        clear_buf();
        s = HAL_I2C_Master_Receive(&hi2c, 0xA5, buf, 1, 1000);
        break;
    case 11: {
        hi2c.State = HAL_I2C_STATE_BUSY_TX;
        const uint8_t d[1] = {1};
        s = HAL_I2C_Master_Transmit(&hi2c, 0xA2, d, 1, 100);
        break;
    }
    case 12: HAL_I2C_EV_IRQHandler(&hi2c); break;
    case 13:
        huart.Instance = USART2;
        huart.Init.BaudRate = 115200;
        huart.Init.WordLength = UART_WORDLENGTH_8B;
        huart.Init.StopBits = UART_STOPBITS_1;
        huart.Init.Parity = UART_PARITY_NONE;
        huart.Init.Mode = UART_MODE_TX_RX;
        s = HAL_UART_Init(&huart);
        break;
    case 14: {
        const uint8_t d[3] = {'h', 'i', '\n'};
        s = HAL_UART_Transmit(&huart, d, 3, 5);
        break;
    }
    case 15: {  // the board's pins, then PC9
        __HAL_RCC_GPIOA_CLK_ENABLE();
        __HAL_RCC_GPIOB_CLK_ENABLE();
        __HAL_RCC_GPIOC_CLK_ENABLE();
        GPIO_InitTypeDef g = {};
        g.Pin = GPIO_PIN_8 | GPIO_PIN_9;
        g.Mode = GPIO_MODE_AF_OD;
        g.Speed = GPIO_SPEED_FREQ_HIGH;
        HAL_GPIO_Init(GPIOB, &g);
        g = {};
        g.Pin = GPIO_PIN_9;
        g.Mode = GPIO_MODE_INPUT;
        g.Pull = GPIO_PULLUP;
        HAL_GPIO_Init(GPIOC, &g);
        g = {};
        g.Pin = GPIO_PIN_2;
        g.Mode = GPIO_MODE_AF_PP;
        g.Speed = GPIO_SPEED_FREQ_HIGH;
        HAL_GPIO_Init(GPIOA, &g);
        g = {};
        g.Pin = GPIO_PIN_3;
        g.Mode = GPIO_MODE_INPUT;
        HAL_GPIO_Init(GPIOA, &g);
        return HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_9);
    }
    case 16:
        HAL_NVIC_SetPriority(I2C1_EV_IRQn, 1, 0);
        HAL_NVIC_EnableIRQ(I2C1_EV_IRQn);
        HAL_NVIC_SetPriority(I2C1_ER_IRQn, 2, 0);
        HAL_NVIC_EnableIRQ(I2C1_ER_IRQn);
        HAL_NVIC_SetPriority(PendSV_IRQn, 15, 0);
        HAL_NVIC_SetPriority(HardFault_IRQn, 3, 0);  // fixed priority: nothing written
        break;
    case 17: {
        uint32_t start = HAL_GetTick();
        HAL_Delay(10);
        return static_cast<int>(HAL_GetTick() - start);
    }
    }
    out_i2c_state = hi2c.State;
    out_i2c_error = hi2c.ErrorCode;
    return s;
}
