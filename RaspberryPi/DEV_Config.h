// Device layer of veskel-pi: wiringPi start-up, the Raspbian check, the RTC's
// interrupt line and the one I2C bus handle. Declarations only: this header
// does not pull in wiringPi, so the driver can include it anywhere.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

extern int INT_PIN;   // BCM GPIO of the RTC interrupt line, 4 once Raspbian is recognised

std::uint8_t DEV_ModuleInit(void);   // 0 success, 1 wiringPi cannot be set up
void DEV_ModuleExit(void);
void GPIO_Config(void);

void DEV_GPIO_Mode(std::uint16_t Pin, std::uint16_t Mode);   // 0 input + pull-up, else output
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

// Holds SIGINT back while the program writes to the console, so that the
// handler's own line output never enters stdio while the main line is inside it.
class DEV_Console_Hold {
public:
    DEV_Console_Hold() {
        sigset_t sigint;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        sigprocmask(SIG_BLOCK, &sigint, &saved_);
    }
    ~DEV_Console_Hold() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    DEV_Console_Hold(const DEV_Console_Hold&) = delete;
    DEV_Console_Hold& operator=(const DEV_Console_Hold&) = delete;

private:
    sigset_t saved_;
};

// The console's one line writer: the text and the LF of line output, with
// SIGINT held back while stdio runs.
inline void DEV_Console_Line(const char* text) {
    DEV_Console_Hold hold;
    std::puts(text);
}
