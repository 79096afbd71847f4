// veskel-fw: programs the PCF8563 and reports time, date, alarm and timer
// events on the USART2 console, about once a second.
#include "main.h"

#include <cstdint>
#include <cstdio>

#include "PCF8563.h"
#include "demo.h"
#include "gpio.h"
#include "i2c.h"
#include "usart.h"

namespace {

// Pause after each report; with the pass's own transfers a pass takes about a second.
constexpr std::uint32_t kPassPauseMs = 994;

// Masks interrupts and stops for ever. Always inlined, so that a stop shows in
// the function that failed: SystemClock_Config runs before USART2 is set up,
// and where the CPU stands (debugger, emulator stop line) is the only sign of
// a missing crystal.
[[noreturn, gnu::always_inline]] inline void stop_here() {
    __disable_irq();
    for (;;) {}
}

}  // namespace

int main(void) {
    std::uint8_t buf[10];  // 0-2: second, minute, hour; 3-6: day, month, year, century

    HAL_Init();
    SystemClock_Config();

    MX_GPIO_Init();
    MX_I2C1_Init();
    MX_USART2_UART_Init();

    DEMO_Program_Chip();

    for (;;) {
        DEMO_Read_Clock(buf);
        printf(DEMO_REPORT_FORMAT, buf[6], buf[5], buf[4], buf[3], buf[2], buf[1], buf[0]);
        HAL_Delay(kPassPauseMs);

        // INT is open-drain and active low: high means no event pending.
        if (HAL_GPIO_ReadPin(RTC_INT_GPIO_Port, RTC_INT_Pin) != GPIO_PIN_RESET) continue;

        // Each test reads the flags afresh, so a flag raised meanwhile counts.
        if (PCF8563_Get_Flag() == DEMO_FLAG_ALARM) {
            printf(DEMO_ALARM_LINE "\n");
            PCF8563_Cleare_AF_Flag();
        } else if (PCF8563_Get_Flag() == DEMO_FLAG_TIMER) {
            printf(DEMO_TIMER_LINE "\n");
            PCF8563_Cleare_TF_Flag();
        } else if (PCF8563_Get_Flag() == DEMO_FLAG_BOTH) {
            printf(DEMO_TIMER_AND_ALARM_LINE "\n");
            PCF8563_Cleare_TF_Flag();
            PCF8563_Cleare_AF_Flag();
        }
    }
}

// Kept out of line: a board without a crystal parks here, and the stop shows
// where (debugger, emulator stop line); it is smaller this way too.
__attribute__((noinline)) void SystemClock_Config(void) {
    RCC_OscInitTypeDef RCC_OscInitStruct = {};
    RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

    // 8 MHz crystal, undivided into the PLL, x9 = 72 MHz.
    RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    RCC_OscInitStruct.HSEState = RCC_HSE_ON;
    RCC_OscInitStruct.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
    RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    RCC_OscInitStruct.PLL.PLLMUL = RCC_PLL_MUL9;
    if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) stop_here();  // here, not in Error_Handler: see stop_here

    // SYSCLK from the PLL; HCLK 72 MHz, APB1 36 MHz (its limit), APB2 72 MHz.
    RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
    RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;
    RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_2) != HAL_OK) stop_here();
}

void Error_Handler(void) { stop_here(); }

// Every stream goes to the USART2 console, one byte at a time. Kept out of
// line: printf's one character hook, where a debugger breaks.
[[gnu::noinline]] int fputc(int ch, FILE* f) {
    (void)f;
    std::uint8_t byte = static_cast<std::uint8_t>(ch);
    HAL_UART_Transmit(&huart2, &byte, 1, 0xFFFF);
    return ch;
}
