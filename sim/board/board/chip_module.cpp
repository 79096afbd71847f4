#include "board/chip_module.hpp"

#include <cstdint>
#include <limits>

namespace board {
inline namespace wiring {

ChipModule::ChipModule(const BusTime& time, const std::string& state_file) : clock_(time), chip_(clock_) {
    chip_.power_on();
    if (!state_file.empty()) state_ = std::make_unique<pcf8563sim::StateFile>(state_file, chip_, true);
}

std::int64_t ChipModule::next_int_change_ns() {
    if (!present_) return kNever;
    const std::int64_t t = chip_.next_int_change_ns();
    return t == std::numeric_limits<std::int64_t>::max() ? kNever : t;
}

veskel::vcd::ClkoutState ChipModule::clkout() {
    if (!present_) return {};
    const pcf8563sim::Chip::ClkoutWave w = chip_.clkout_wave();
    return {w.enabled, w.hz, w.rising_ns};
}

std::optional<std::uint8_t> ChipModule::byte_on_sda() {
    if (!present_ || !chip_.i2c_transmitting()) return std::nullopt;
    return chip_.peek(chip_.pointer());
}

void ChipModule::set_present(bool present) {
    if (!present && in_transfer_) {
        chip_.i2c_stop();
        in_transfer_ = false;
    }
    present_ = present;
}

void ChipModule::save() {
    if (state_) state_->save(chip_);
}

// Writes arrive byte by byte inside a transfer: the save waits for its STOP.
void ChipModule::written() {
    if (state_ && !in_transfer_) state_->changed(chip_);
    if (state_ && in_transfer_) waiting_write_ = true;
}

void ChipModule::save_if_due() {
    if (!state_ || in_transfer_) return;
    if (waiting_write_) {
        waiting_write_ = false;
        state_->changed(chip_);
    } else {
        state_->save_if_due(chip_);
    }
}

}  // namespace wiring
}  // namespace board
