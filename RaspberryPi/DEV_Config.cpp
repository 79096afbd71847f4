// Device layer of veskel-pi over wiringPi: start-up with the Raspbian check,
// pins, delays and register transfers on the one I2C bus handle.
#include "DEV_Config.h"

#include <fcntl.h>
#include <unistd.h>
#include <wiringPi.h>
#include <wiringPiI2C.h>

int INT_PIN = 0;

namespace {

// Console lines. Line output adds the LF, so each one ends in CR LF.
constexpr const char* kMsgSetupFailed = "set wiringPi lib failed\t!!! \r";
constexpr const char* kMsgSetupSuccess = "set wiringPi lib success  !!! \r";
constexpr const char* kMsgEnvironment = "Current environment: ";  // the first word follows on the same line
constexpr const char* kMsgWordEnd = "\r";
constexpr const char* kMsgUnrecognizable = "Unrecognizable\r";
constexpr const char* kMsgPlatformFailed = "Device read failed or unrecognized!!!\r";
constexpr const char* kMsgI2cDevice = "WIRINGPI I2C Device\r";

constexpr const char* kIssuePath = "/etc/issue";
constexpr int kRaspbian = 82;                   // result of a successful platform check
constexpr int kRaspbianIntPin = 4;              // BCM GPIO of the RTC interrupt line
constexpr unsigned kWordCapacity = 20;          // bytes of the first word, the blank included
constexpr unsigned kShortestKnownWord = 5;      // shorter first words are reported as unrecognizable
constexpr unsigned kComparedLetters = 6;        // "Raspbi": Raspbian and its variants
constexpr std::uint8_t kFirstBusDevice = 0x3C;  // opened at start-up, never addressed
constexpr int kWriteAttempts = 4;               // one write and at most three repeats

int fd = -1;  // the one I2C bus handle; -1 = not open

void console_text(const char* text) { DEV_Console_Text(text); }
void console_char(char c) { DEV_Console_Char(c); }

// Waits for Ctrl+C without using the CPU; SIGINT's handler ends the process.
[[noreturn]] void wait_for_interrupt() {
    for (;;) pause();
}

// Reads the first word of /etc/issue, echoes it and compares it with "Raspbian".
// Never reads more than the word buffer holds: a file that ends before the
// first blank, or a first word that fills the buffer, fails the check.
int DEV_Equipment_Testing(void) {
    char word[kWordCapacity] = {};
    const char reference[10] = "Raspbian";

    const int issue = open(kIssuePath, O_RDONLY);
    console_text(kMsgEnvironment);
    if (issue < 0) return -1;

    int result = -1;
    for (unsigned n = 0; n < kWordCapacity; ++n) {
        if (read(issue, &word[n], 1) != 1) break;  // read error or end of file
        if (word[n] != ' ') {
            console_char(word[n]);
            continue;
        }
        DEV_Console_Line(kMsgWordEnd);
        if (n < kShortestKnownWord) {
            DEV_Console_Line(kMsgUnrecognizable);
            break;
        }
        result = kRaspbian;
        for (unsigned i = 0; i < kComparedLetters; ++i) {
            if (word[i] != reference[i]) result = -1;
        }
        break;
    }
    close(issue);
    return result;
}

}  // namespace

std::uint8_t DEV_ModuleInit(void) {
    if (wiringPiSetupGpio() < 0) {
        DEV_Console_Line(kMsgSetupFailed);
        return 1;
    }
    DEV_Console_Line(kMsgSetupSuccess);
    GPIO_Config();
    DEV_I2C_Init(kFirstBusDevice);
    return 0;
}

void DEV_ModuleExit(void) {}

void GPIO_Config(void) {
    if (DEV_Equipment_Testing() == kRaspbian) {
        INT_PIN = kRaspbianIntPin;
    } else {
        DEV_Console_Line(kMsgPlatformFailed);
        wait_for_interrupt();
    }
    DEV_GPIO_Mode(static_cast<std::uint16_t>(INT_PIN), 0);
}

void DEV_GPIO_Mode(std::uint16_t Pin, std::uint16_t Mode) {
    if (Mode == 0) {
        pinMode(Pin, INPUT);
        pullUpDnControl(Pin, PUD_UP);
    } else {
        pinMode(Pin, OUTPUT);
    }
}

void DEV_Digital_Write(std::uint16_t Pin, std::uint8_t Value) { digitalWrite(Pin, Value); }

std::uint8_t DEV_Digital_Read(std::uint16_t Pin) { return static_cast<std::uint8_t>(digitalRead(Pin)); }

void DEV_Delay_ms(std::uint32_t xms) { delay(xms); }

void DEV_I2C_Init(std::uint8_t Add) {
    DEV_Console_Line(kMsgI2cDevice);
    fd = wiringPiI2CSetup(Add);
}

void I2C_SET_Addr(std::uint8_t Add) {
    if (fd >= 0) close(fd);
    fd = wiringPiI2CSetup(Add);
}

// A failed write is repeated at once on the same handle; after the last
// attempt it is given up, silently: callers have no way to hear of it.
void I2C_Write_Byte(std::uint8_t Cmd, std::uint8_t value) {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (wiringPiI2CWriteReg8(fd, Cmd, value) == 0) return;
    }
}

int I2C_Read_Byte(std::uint8_t Cmd) { return wiringPiI2CReadReg8(fd, Cmd); }

int I2C_Read_Word(std::uint8_t Cmd) { return wiringPiI2CReadReg16(fd, Cmd); }

void I2C_Write_OnlyByte(std::uint8_t value) {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (wiringPiI2CWrite(fd, value) == 0) return;
    }
}

std::uint8_t I2C_Read_OnlyByte(void) { return static_cast<std::uint8_t>(wiringPiI2CRead(fd)); }

void DEV_SPI_Init(void) {}
void DEV_SPI_WriteByte(std::uint8_t Value) { (void)Value; }
void DEV_SPI_Write_nByte(std::uint8_t* pData, std::uint32_t Len) {
    (void)pData;
    (void)Len;
}
