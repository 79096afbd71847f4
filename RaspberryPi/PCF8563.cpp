// Bus primitives of the PCF8563 on the Pi's I2C bus. Each register access
// points the layer's handle at the chip afresh and waits 10 ms: after the
// transfer for a write, before it for a read.
#include <cstdint>

#include "DEV_Config.h"
#include "PCF8563.h"

namespace {

constexpr std::uint8_t kPcf8563Address = 0x51;  // 7-bit
constexpr std::uint32_t kAccessWaitMs = 10;

}  // namespace

void PCF8563_IIC_Write(std::uint8_t reg, std::uint8_t data) {
    I2C_SET_Addr(kPcf8563Address);
    I2C_Write_Byte(reg, data);
    DEV_Delay_ms(kAccessWaitMs);
}

// A failed read hands on the low byte of wiringPi's negative result.
std::uint8_t PCF8563_IIC_Read(std::uint8_t reg) {
    I2C_SET_Addr(kPcf8563Address);
    DEV_Delay_ms(kAccessWaitMs);
    return static_cast<std::uint8_t>(I2C_Read_Byte(reg) & 0xFF);
}
