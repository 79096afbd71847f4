// The PCF8563 chip model as the RTC module on the board, in emulated time.
#pragma once

#include <memory>
#include <string>

#include "board/rtc_module.hpp"
#include "pcf8563_model.hpp"
#include "soc/peripheral.hpp"
#include "state_file.hpp"

namespace board {
inline namespace wiring {

class BusClock final : public pcf8563sim::Clock {
public:
    explicit BusClock(const BusTime& time) : time_(time) {}
    std::int64_t now_ns() const override { return time_.ns; }

private:
    const BusTime& time_;
};

class ChipModule final : public RtcModule {
public:
    // state_file: locked for the run, loaded if it exists (the module kept
    // running on its battery), created otherwise; empty for a fresh chip at
    // power-on that is not kept. Throws pcf8563sim::StateFileError.
    ChipModule(const BusTime& time, const std::string& state_file);

    void start() override {
        if (!present_) return;
        in_transfer_ = true;
        chip_.i2c_start();
    }
    bool address(std::uint8_t a) override { return present_ && chip_.i2c_address(a); }
    bool write_byte(std::uint8_t b) override { return present_ && chip_.i2c_write_byte(b); }
    std::uint8_t read_byte(bool ack) override { return present_ ? chip_.i2c_read_byte(ack) : 0xFF; }
    void stop() override {
        if (!present_) return;
        chip_.i2c_stop();
        in_transfer_ = false;
    }
    std::optional<std::uint8_t> byte_on_sda() override;
    bool int_released() override { return !present_ || chip_.int_released(); }
    std::int64_t next_int_change_ns() override;
    veskel::vcd::ClkoutState clkout() override;
    std::string describe() override;

    // The state file: saved now (every stop), after a write (at most once per
    // StateFile::kSaveInterval of wall time), and when a write waits and the
    // bus is idle (called from the run loop).
    void save();
    void written();
    void save_if_due();

    // Fault injection. Off the bus the module answers nothing, releases INT
    // and drives no CLKOUT, and its chip keeps time on the battery; a
    // transfer it was in ends for it there. Whoever changes the chip itself
    // (a power cycle, its clock set) calls written() after.
    void set_present(bool present);
    bool present() const { return present_; }
    pcf8563sim::Chip& chip() { return chip_; }

    template <class Io>
    void state(Io& io) {
        io("chip", chip_), io("present", present_), io("in_transfer", in_transfer_);
        io("waiting_write", waiting_write_);
    }

private:
    BusClock clock_;
    pcf8563sim::Chip chip_;
    std::unique_ptr<pcf8563sim::StateFile> state_;
    bool present_ = true;
    bool in_transfer_ = false;    // a save waits for the STOP
    bool waiting_write_ = false;  // a write inside a transfer, not yet handed to the state file
};

}  // namespace wiring
}  // namespace board
