// GPIO (RM0008 9.1, 9.2). Pin n has the CNF:MODE nibble at bit 4*(n mod 8)
// of CRL (pins 0-7) or CRH (pins 8-15). An input with pull takes its
// direction from the ODR bit, which is set through BSRR/BRR before the pin
// changes mode, so no other pin's pull is disturbed and the pin never sees
// the wrong pull.
#include "stm32f1xx_hal.h"

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* init) {
    uint32_t field = stm32f1::gpio_cr_field(init->Mode, init->Pull, init->Speed);
    if (field == stm32f1::kGpioModeUnsupported) return;
    for (uint32_t pin = 0; pin < 16; ++pin) {
        uint32_t bit = 1u << pin;
        if ((init->Pin & bit) == 0) continue;
        if (init->Mode == GPIO_MODE_INPUT && init->Pull == GPIO_PULLUP) GPIOx->BSRR = bit;
        if (init->Mode == GPIO_MODE_INPUT && init->Pull == GPIO_PULLDOWN) GPIOx->BRR = bit;
        volatile uint32_t& cr = pin < 8 ? GPIOx->CRL : GPIOx->CRH;
        uint32_t shift = (pin & 7) * 4;
        cr = (cr & ~(0xFu << shift)) | (field << shift);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}
