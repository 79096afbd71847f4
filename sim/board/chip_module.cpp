#include "chip_module.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>

namespace board {

ChipModule::ChipModule(const BusTime& time, std::string state_file)
    : clock_(time), chip_(clock_), state_file_(std::move(state_file)) {
    chip_.power_on();
    if (!state_file_.empty() && std::filesystem::exists(state_file_)) chip_.load(state_file_, true);
}

std::int64_t ChipModule::next_int_change_ns() {
    const std::int64_t t = chip_.next_int_change_ns();
    return t == std::numeric_limits<std::int64_t>::max() ? kNever : t;
}

veskel::vcd::ClkoutState ChipModule::clkout() {
    const pcf8563sim::Chip::ClkoutWave w = chip_.clkout_wave();
    return {w.enabled, w.hz, w.rising_ns};
}

std::optional<std::uint8_t> ChipModule::byte_on_sda() {
    if (!chip_.i2c_transmitting()) return std::nullopt;
    return chip_.peek(chip_.pointer());
}

void ChipModule::save() {
    if (!state_file_.empty()) chip_.save(state_file_);
}

}  // namespace board
