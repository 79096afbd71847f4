// One I2C bus through a Linux i2c-dev device file (/dev/i2c-N), without wiringPi.
// Order: begin, setSlaveAddress, any number of transfers (the address may be
// set again between them), end. Opening or addressing failures end the process
// with status 1.
#pragma once

#include <cstdint>

struct HARDWARE_I2C {
    int fd;  // descriptor of the open device, -1 while none is open
};

extern HARDWARE_I2C hardware_i2c;

void DEV_HARDWARE_I2C_begin(const char* i2c_device);
void DEV_HARDWARE_I2C_end(void);
void DEV_HARDWARE_I2C_setSlaveAddress(std::uint8_t addr);  // 7-bit address

// Each returns 0. i2c-dev makes every write and every read a transfer of its
// own (START .. STOP); failures and short transfers are not reported.
std::uint8_t DEV_HARDWARE_I2C_write(const char* buf, std::uint32_t len);
// The register number in one transfer, then len bytes in the next.
std::uint8_t DEV_HARDWARE_I2C_read(std::uint8_t reg, char* buf, std::uint32_t len);
// len bytes from the current register, no register number first.
std::uint8_t DEV_HARDWARE_I2C_read_NB(char* buf, std::uint32_t len);
