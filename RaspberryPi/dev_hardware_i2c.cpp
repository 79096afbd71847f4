#include "dev_hardware_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>  // I2C_SLAVE
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "DEV_Console.h"

static_assert(sizeof(int) == 4, "the descriptor is a signed 32-bit value");

// No device is open until begin: a transfer or end before then must not reach
// descriptor 0, which is standard input.
HARDWARE_I2C hardware_i2c = {-1};

namespace {
bool device_open() { return hardware_i2c.fd >= 0; }

// The messages go out as every console line does; the exit then holds the
// stop signals back and writes out what the console still buffers.
[[noreturn]] void fail(const char* line) {
    DEV_Console_Line(line);
    DEV_Console_Exit(1);
}
}  // namespace

void DEV_HARDWARE_I2C_begin(const char* i2c_device) {
    hardware_i2c.fd = open(i2c_device, O_RDWR);
    if (hardware_i2c.fd < 0) {
        perror("Failed to open i2c device.\n");
        fail("Failed to open i2c device\r");
    }
}

void DEV_HARDWARE_I2C_end(void) {
    if (!device_open()) return;
    if (close(hardware_i2c.fd) != 0) perror("Failed to close i2c device.\n");
    // Closed either way (Linux frees the descriptor even when close reports an error).
    hardware_i2c.fd = -1;
}

void DEV_HARDWARE_I2C_setSlaveAddress(std::uint8_t addr) {
    if (ioctl(hardware_i2c.fd, I2C_SLAVE, static_cast<unsigned long>(addr)) < 0) {
        fail("Failed to access bus.");
    }
}

std::uint8_t DEV_HARDWARE_I2C_write(const char* buf, std::uint32_t len) {
    if (!device_open()) return 0;
    [[maybe_unused]] const ssize_t written = write(hardware_i2c.fd, buf, len);
    return 0;
}

std::uint8_t DEV_HARDWARE_I2C_read(std::uint8_t reg, char* buf, std::uint32_t len) {
    if (!device_open()) return 0;
    const char reg_byte = static_cast<char>(reg);
    [[maybe_unused]] const ssize_t written = write(hardware_i2c.fd, &reg_byte, 1);
    [[maybe_unused]] const ssize_t got = read(hardware_i2c.fd, buf, len);
    return 0;
}

std::uint8_t DEV_HARDWARE_I2C_read_NB(char* buf, std::uint32_t len) {
    if (!device_open()) return 0;
    [[maybe_unused]] const ssize_t got = read(hardware_i2c.fd, buf, len);
    return 0;
}
