// The PCF8563's bus primitives over I2C1. Neither reports failure: a lost
// write is dropped, a failed read gives 0.
#include <cstdint>

#include "PCF8563.h"
#include "i2c.h"

namespace {
constexpr std::uint16_t kWriteAddress = 0xA2;  // 0x51 << 1
constexpr std::uint16_t kReadAddress = 0xA3;   // 0x51 << 1 | 1
constexpr std::uint32_t kTransmitTimeoutMs = 100;
constexpr std::uint32_t kReceiveTimeoutMs = 1000;
constexpr std::uint32_t kWritePauseMs = 10;
}  // namespace

void PCF8563_IIC_Write(std::uint8_t reg, std::uint8_t data) {
    std::uint8_t buffer[2] = {reg, data};
    HAL_I2C_Master_Transmit(&hi2c1, kWriteAddress, buffer, 2, kTransmitTimeoutMs);
    HAL_Delay(kWritePauseMs);
}

// Two transfers with a STOP between them, not a repeated START.
std::uint8_t PCF8563_IIC_Read(std::uint8_t reg) {
    HAL_I2C_Master_Transmit(&hi2c1, kWriteAddress, &reg, 1, kTransmitTimeoutMs);
    std::uint8_t value = 0;  // stays 0 if nothing is received
    HAL_I2C_Master_Receive(&hi2c1, kReadAddress, &value, 1, kReceiveTimeoutMs);
    return value;
}
