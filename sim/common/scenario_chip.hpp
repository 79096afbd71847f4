// What a scenario does to the PCF8563 model, the same on both simulators.
#pragma once

#include <cstdint>

#include "pcf8563_model.hpp"
#include "registers.hpp"
#include "scenario_file.hpp"

namespace veskel::scenario {

// The calendar registers as a state file would set them, at the chip's
// current instant: BCD fields, the weekday of the date, the century bit set
// for 19xx and 21xx (it flips at every 99 -> 00). VL stays as it is.
inline void set_chip_calendar(pcf8563sim::Chip& chip, const ChipTime& t) {
    namespace reg = pcf8563sim::reg;
    const auto bcd = [](int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); };
    const bool century = (t.year / 100) % 2 == 1;
    chip.write_register(reg::kSeconds,
                        static_cast<std::uint8_t>((chip.peek(reg::kSeconds) & reg::kVl) | bcd(t.second)));
    chip.write_register(reg::kMinutes, bcd(t.minute));
    chip.write_register(reg::kHours, bcd(t.hour));
    chip.write_register(reg::kDays, bcd(t.day));
    chip.write_register(reg::kWeekdays, static_cast<std::uint8_t>(weekday(t.year, t.month, t.day)));
    chip.write_register(reg::kMonths, static_cast<std::uint8_t>((century ? reg::kCentury : 0) | bcd(t.month)));
    chip.write_register(reg::kYears, bcd(t.year % 100));
}

}  // namespace veskel::scenario
