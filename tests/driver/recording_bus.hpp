// A recording pair of bus primitives for the driver: every access is logged
// in order and answered by a register file (scripted, or the chip model).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <utility>
#include <vector>

namespace drivertest {

struct Access {
    enum class Kind : char { Read = 'R', Write = 'W', GpioMode = 'G' };
    Kind kind;
    std::uint16_t where;  // register, or GPIO pin
    std::uint16_t value;  // byte read or written, or GPIO mode
    friend bool operator==(const Access&, const Access&) = default;
};
std::ostream& operator<<(std::ostream& os, const Access& a);

constexpr Access R(std::uint8_t reg, std::uint8_t value) { return {Access::Kind::Read, reg, value}; }
constexpr Access W(std::uint8_t reg, std::uint8_t value) { return {Access::Kind::Write, reg, value}; }
constexpr Access GpioMode(std::uint16_t pin, std::uint16_t mode) { return {Access::Kind::GpioMode, pin, mode}; }

using Log = std::vector<Access>;

class RegisterFile {
public:
    virtual ~RegisterFile() = default;
    virtual std::uint8_t read(std::uint8_t reg) = 0;
    virtual void write(std::uint8_t reg, std::uint8_t value) = 0;
};

// Plain memory: a read answers what was scripted or last written.
class ScriptedRegisters final : public RegisterFile {
public:
    ScriptedRegisters() { regs.fill(0x00); }
    ScriptedRegisters(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> init) : ScriptedRegisters() {
        for (auto [reg, value] : init) regs.at(reg) = value;
    }
    std::uint8_t read(std::uint8_t reg) override { return regs.at(reg); }
    void write(std::uint8_t reg, std::uint8_t value) override { regs.at(reg) = value; }
    std::array<std::uint8_t, 16> regs;
};

// While alive, the primitives PCF8563_IIC_Read/Write (and the fake
// DEV_GPIO_Mode of the Linux build) log into this object and reach `file`.
class RecordingBus {
public:
    explicit RecordingBus(RegisterFile& file);
    ~RecordingBus();
    RecordingBus(const RecordingBus&) = delete;
    RecordingBus& operator=(const RecordingBus&) = delete;

    static RecordingBus* active();

    std::uint8_t read(std::uint8_t reg);
    void write(std::uint8_t reg, std::uint8_t value);
    void gpio_mode(std::uint16_t pin, std::uint16_t mode) { log.push_back(GpioMode(pin, mode)); }

    Log log;
    // Runs after the register file answered a read and before the driver
    // gets the byte: lets a test move the chip on inside a read-modify-write.
    std::function<void(std::uint8_t reg, std::uint8_t value)> after_read;

private:
    RegisterFile& file_;
};

// In a forked child: every bus access is also reported on this descriptor
// with write(2), three bytes: kind ('R'/'W'), register, value. -1 (the
// default) reports nothing.
void report_accesses_to(int fd);

}  // namespace drivertest
