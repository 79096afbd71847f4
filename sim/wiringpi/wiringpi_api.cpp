// Every C symbol this library gives the program: the wiringPi subset, and
// open() for the simulated Pi's /etc/issue. The program calls open() itself
// and knows nothing of the simulator, so open is defined here, in the object
// that every wiringPi user links, where it takes precedence over the C
// library's (and a sanitizer's) definition. Only the path /etc/issue is
// served by the simulator; every other path goes to the kernel unchanged.
// glibc may route open() to open64 or, with _FORTIFY_SOURCE, to __open_2 and
// __open64_2: all four are here. fopen() and openat() are not interposed.

// Fortified headers make open() an inline wrapper, which this file defines.
#undef _FORTIFY_SOURCE

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simulated_pi.hpp"
#include "system_open.hpp"
#include "wiringPi.h"
#include "wiringPiI2C.h"

using wiringpisim::SigintHold;
using wiringpisim::SimulatedPi;

namespace {

constexpr const char* kIssuePath = "/etc/issue";

std::uint8_t low_byte(int value) { return static_cast<std::uint8_t>(value & 0xFF); }

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// A new descriptor takes the lowest free number: a parked handle's, if it is.
int open_path(const char* path, int flags, mode_t mode) {
    if (SimulatedPi* pi = SimulatedPi::existing()) {
        SigintHold hold;
        pi->release_parked();
    }
    if (path != nullptr && std::strcmp(path, kIssuePath) == 0) {
        SigintHold hold;
        return SimulatedPi::enter(hold).open_issue(flags);
    }
    return wiringpisim::system_open(path, flags, mode);
}

// wiringPi 3.x on a failure it calls "almost fatal": the message on standard
// error and the end of the process, unless WIRINGPI_CODES is set in the
// environment; then the call returns -1 and the caller decides.
int almost_fatal(const char* message, int err) {
    if (std::getenv("WIRINGPI_CODES") != nullptr) {
        errno = err;
        return -1;
    }
    std::fprintf(stderr, message, std::strerror(err));
    std::exit(EXIT_FAILURE);
}

mode_t mode_argument(int flags, va_list args) { return takes_mode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0; }

}  // namespace

extern "C" {

// ---------------------------------------------------------------- wiringPi

int wiringPiSetupGpio(void) {
    SigintHold hold;
    return SimulatedPi::enter(hold).setup_gpio();
}

void pinMode(int pin, int mode) {
    SigintHold hold;
    SimulatedPi::enter(hold).pin_mode(pin, mode);
}

void pullUpDnControl(int pin, int pud) {
    SigintHold hold;
    SimulatedPi::enter(hold).pull_up_down(pin, pud);
}

int digitalRead(int pin) {
    SigintHold hold;
    return SimulatedPi::enter(hold).digital_read(pin);
}

void digitalWrite(int pin, int value) {
    SigintHold hold;
    SimulatedPi::enter(hold).digital_write(pin, value);
}

void delay(unsigned int howLong) {
    SigintHold hold;
    SimulatedPi::enter(hold).delay_ms(howLong, hold);
}

// ---------------------------------------------------------------- wiringPi I2C

int wiringPiI2CSetup(const int devId) {
    SigintHold hold;
    wiringpisim::I2cSetupStep failed{};
    const int fd = SimulatedPi::enter(hold).i2c_setup(devId, failed);
    if (fd >= 0) return fd;
    return almost_fatal(failed == wiringpisim::I2cSetupStep::Open ? "Unable to open I2C device: %s\n"
                                                                  : "Unable to select I2C device: %s\n",
                        errno);
}

int wiringPiI2CWriteReg8(int fd, int reg, int data) {
    SigintHold hold;
    const std::array<std::uint8_t, 2> out{low_byte(reg), low_byte(data)};
    return SimulatedPi::enter(hold).i2c_transfer(fd, out, {}, hold) ? 0 : -1;
}

int wiringPiI2CReadReg8(int fd, int reg) {
    SigintHold hold;
    const std::array<std::uint8_t, 1> out{low_byte(reg)};
    std::array<std::uint8_t, 1> in{};
    return SimulatedPi::enter(hold).i2c_transfer(fd, out, in, hold) ? in[0] : -1;
}

// SMBus word: the register's byte first, the next register's byte second.
int wiringPiI2CReadReg16(int fd, int reg) {
    SigintHold hold;
    const std::array<std::uint8_t, 1> out{low_byte(reg)};
    std::array<std::uint8_t, 2> in{};
    return SimulatedPi::enter(hold).i2c_transfer(fd, out, in, hold) ? in[0] | in[1] << 8 : -1;
}

int wiringPiI2CWrite(int fd, int data) {
    SigintHold hold;
    const std::array<std::uint8_t, 1> out{low_byte(data)};
    return SimulatedPi::enter(hold).i2c_transfer(fd, out, {}, hold) ? 0 : -1;
}

int wiringPiI2CRead(int fd) {
    SigintHold hold;
    std::array<std::uint8_t, 1> in{};
    return SimulatedPi::enter(hold).i2c_transfer(fd, {}, in, hold) ? in[0] : -1;
}

// ---------------------------------------------------------------- open

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_path(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_path(path, flags | O_LARGEFILE, mode);
}

int __open_2(const char* path, int flags);
int __open_2(const char* path, int flags) { return open_path(path, flags, 0); }

int __open64_2(const char* path, int flags);
int __open64_2(const char* path, int flags) { return open_path(path, flags | O_LARGEFILE, 0); }

}  // extern "C"
