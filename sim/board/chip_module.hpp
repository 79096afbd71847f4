// The PCF8563 chip model as the RTC module on the board, in emulated time.
#pragma once

#include <string>

#include "pcf8563_model.hpp"
#include "peripheral.hpp"
#include "rtc_module.hpp"

namespace board {

class BusClock final : public pcf8563sim::Clock {
public:
    explicit BusClock(const BusTime& time) : time_(time) {}
    std::int64_t now_ns() const override { return time_.ns; }

private:
    const BusTime& time_;
};

class ChipModule final : public RtcModule {
public:
    // state_file: loaded if it exists (the module kept running on its battery),
    // kept current by save(); empty for a fresh chip at power-on.
    ChipModule(const BusTime& time, std::string state_file);

    void start() override { chip_.i2c_start(); }
    bool address(std::uint8_t a) override { return chip_.i2c_address(a); }
    bool write_byte(std::uint8_t b) override { return chip_.i2c_write_byte(b); }
    std::uint8_t read_byte(bool ack) override { return chip_.i2c_read_byte(ack); }
    void stop() override { chip_.i2c_stop(); }
    std::optional<std::uint8_t> byte_on_sda() override;
    bool int_released() override { return chip_.int_released(); }
    std::int64_t next_int_change_ns() override;
    veskel::vcd::ClkoutState clkout() override;

    void save();

private:
    BusClock clock_;
    pcf8563sim::Chip chip_;
    std::string state_file_;
};

}  // namespace board
