// I2C bus master on the F1 "v1" I2C block: initialisation and blocking
// transfers with 7-bit addresses.
#pragma once

#include <cstdint>

#include "stm32f1xx_hal_def.h"

struct I2C_InitTypeDef {
    uint32_t ClockSpeed;       // SCL in Hz, up to 400000 (above 100000: fast mode)
    uint32_t DutyCycle;        // I2C_DUTYCYCLE_2 / _16_9 (fast mode)
    uint32_t OwnAddress1;      // 7-bit own address, shifted left by one
    uint32_t AddressingMode;   // I2C_ADDRESSINGMODE_7BIT
    uint32_t DualAddressMode;  // I2C_DUALADDRESS_DISABLE / _ENABLE
    uint32_t OwnAddress2;
    uint32_t GeneralCallMode;  // I2C_GENERALCALL_DISABLE / _ENABLE
    uint32_t NoStretchMode;    // I2C_NOSTRETCH_DISABLE / _ENABLE
};

enum HAL_I2C_StateTypeDef : uint8_t {
    HAL_I2C_STATE_RESET = 0x00,  // not initialised
    HAL_I2C_STATE_READY = 0x20,
    HAL_I2C_STATE_BUSY = 0x24,  // initialisation running
    HAL_I2C_STATE_BUSY_TX = 0x21,
    HAL_I2C_STATE_BUSY_RX = 0x22,
};

inline constexpr uint32_t HAL_I2C_ERROR_NONE = 0x00;
inline constexpr uint32_t HAL_I2C_ERROR_BERR = 0x01;
inline constexpr uint32_t HAL_I2C_ERROR_ARLO = 0x02;
inline constexpr uint32_t HAL_I2C_ERROR_AF = 0x04;  // not acknowledged
inline constexpr uint32_t HAL_I2C_ERROR_TIMEOUT = 0x20;

struct I2C_HandleTypeDef {
    I2C_TypeDef* Instance;
    I2C_InitTypeDef Init;
    HAL_I2C_StateTypeDef State;
    uint32_t ErrorCode;  // HAL_I2C_ERROR_* of the last transfer
};

inline constexpr uint32_t I2C_DUTYCYCLE_2 = 0x0;
inline constexpr uint32_t I2C_DUTYCYCLE_16_9 = I2C_CCR_DUTY;
inline constexpr uint32_t I2C_ADDRESSINGMODE_7BIT = I2C_OAR1_BIT14;
inline constexpr uint32_t I2C_ADDRESSINGMODE_10BIT = I2C_OAR1_ADDMODE | I2C_OAR1_BIT14;
inline constexpr uint32_t I2C_DUALADDRESS_DISABLE = 0x0;
inline constexpr uint32_t I2C_DUALADDRESS_ENABLE = I2C_OAR2_ENDUAL;
inline constexpr uint32_t I2C_GENERALCALL_DISABLE = 0x0;
inline constexpr uint32_t I2C_GENERALCALL_ENABLE = I2C_CR1_ENGC;
inline constexpr uint32_t I2C_NOSTRETCH_DISABLE = 0x0;
inline constexpr uint32_t I2C_NOSTRETCH_ENABLE = I2C_CR1_NOSTRETCH;

// Called back by HAL_I2C_Init while the handle is still in reset state
// (pins, clock, interrupt lines); defined by the firmware.
void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c);

// Programs the block from hi2c->Init, as it is when the call starts (read
// before HAL_I2C_MspInit), and the APB1 clock (software reset first).
// HAL_ERROR, with nothing touched, for a setting the block cannot take: SCL
// 0 or above 400 kHz, APB1 outside 2 (fast mode 4) to 36 MHz, a CCR that
// does not fit, 10-bit addressing.
HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c);
// START, DevAddress with bit 0 cleared, Size bytes, STOP. Timeout in ticks
// bounds the whole transfer. HAL_ERROR when a byte is not acknowledged,
// HAL_TIMEOUT when a step does not finish in time, HAL_BUSY when the bus
// stays busy or the handle is not ready. After a failure STOP is requested
// and the handle is ready again.
HAL_StatusTypeDef HAL_I2C_Master_Transmit(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, const uint8_t* pData,
                                          uint16_t Size, uint32_t Timeout);
// The same with bit 0 of the address set; pData receives only bytes that
// actually came in. Size must be at least 1.
HAL_StatusTypeDef HAL_I2C_Master_Receive(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint8_t* pData, uint16_t Size,
                                         uint32_t Timeout);
// I2C event interrupt. The transfers above poll and never enable it; if the
// line fires anyway, the block's interrupt enables are switched off so it
// cannot fire again. The status flags are left to the polling code.
void HAL_I2C_EV_IRQHandler(I2C_HandleTypeDef* hi2c);
