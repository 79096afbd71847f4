// Global low-level set-up, called back by HAL_Init.
#include "stm32f1xx_hal.h"

void HAL_MspInit(void) {
    __HAL_RCC_AFIO_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();

    // JTAG off, serial-wire debug on: frees PA15, PB3 and PB4. The SWJ field
    // reads back undefined, so it is cleared before the new code goes in.
    AFIO->MAPR = stm32f1::afio_mapr_jtag_disabled(AFIO->MAPR);
}
