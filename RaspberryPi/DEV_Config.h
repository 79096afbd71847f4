// Device layer of veskel-pi: wiringPi start-up, the Raspbian check, the RTC's
// interrupt line and the one I2C bus handle. Declarations only: this header
// does not pull in wiringPi, so the driver can include it anywhere.
#pragma once

#include <cstdint>

#include "DEV_Console.h"  // the console every layer writes to

extern int INT_PIN;  // BCM GPIO of the RTC interrupt line, 4 once Raspbian is recognised

std::uint8_t DEV_ModuleInit(void);  // 0 success, 1 wiringPi cannot be set up
void DEV_ModuleExit(void);
void GPIO_Config(void);

void DEV_GPIO_Mode(std::uint16_t Pin, std::uint16_t Mode);  // 0 input + pull-up, else output
void DEV_Digital_Write(std::uint16_t Pin, std::uint8_t Value);
std::uint8_t DEV_Digital_Read(std::uint16_t Pin);
void DEV_Delay_ms(std::uint32_t xms);

void DEV_I2C_Init(std::uint8_t Add);
void I2C_SET_Addr(std::uint8_t Add);
void I2C_Write_Byte(std::uint8_t Cmd, std::uint8_t value);
int I2C_Read_Byte(std::uint8_t Cmd);
int I2C_Read_Word(std::uint8_t Cmd);
void I2C_Write_OnlyByte(std::uint8_t value);
std::uint8_t I2C_Read_OnlyByte(void);

void DEV_SPI_Init(void);
void DEV_SPI_WriteByte(std::uint8_t Value);
void DEV_SPI_Write_nByte(std::uint8_t* pData, std::uint32_t Len);
