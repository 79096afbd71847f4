// Core exception handlers and the I2C1 event interrupt.
#include "stm32f1xx_it.h"

#include "i2c.h"
#include "stm32f1xx_hal.h"

// Nothing enables the separate fault handlers, so every fault ends in the
// hard fault's loop; the others stay as guards.
void NMI_Handler(void) {
    for (;;) {}
}

void HardFault_Handler(void) {
    for (;;) {}
}

void MemManage_Handler(void) {
    for (;;) {}
}

void BusFault_Handler(void) {
    for (;;) {}
}

void UsageFault_Handler(void) {
    for (;;) {}
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

// The 1 ms system tick.
void SysTick_Handler(void) { HAL_IncTick(); }

// The transfers are blocking and never enable the event interrupt, so this
// does not run in normal operation.
void I2C1_EV_IRQHandler(void) { HAL_I2C_EV_IRQHandler(&hi2c1); }
