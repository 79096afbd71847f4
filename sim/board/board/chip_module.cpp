#include "board/chip_module.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "registers.hpp"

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

namespace {

// Two BCD digits of the bits in `mask`.
unsigned bcd(std::uint8_t v, std::uint8_t mask) { return ((v & mask) >> 4) * 10 + (v & mask & 0x0F); }

}  // namespace

std::string ChipModule::describe() {
    namespace r = pcf8563sim::reg;
    const auto v = chip_.peek_all();  // what reads would return now; no transfer, no freeze
    static const char* const kNames[pcf8563sim::kRegisterCount] = {
        "Control_status_1", "Control_status_2", "VL_seconds",    "Minutes",      "Century_hours", "Days",
        "Weekdays",         "Century_months",   "Years",         "Minute_alarm", "Hour_alarm",    "Day_alarm",
        "Weekday_alarm",    "CLKOUT_control",   "Timer_control", "Timer"};
    static const char* const kClkout[] = {"32768 Hz", "1024 Hz", "32 Hz", "1 Hz"};
    static const char* const kTimerSource[] = {"4096 Hz", "64 Hz", "1 Hz", "1/60 Hz"};
    auto alarm = [](std::uint8_t value, std::uint8_t field) {
        return (value & r::kAe) ? std::string("off (AE=1)") : "on at " + std::to_string(bcd(value, field));
    };
    std::string decoded[pcf8563sim::kRegisterCount];
    const std::uint8_t c1 = v[r::kControl1], c2 = v[r::kControl2];
    decoded[r::kControl1] = std::string("TEST1=") + ((c1 & r::kTest1) ? "1" : "0") +
                            " STOP=" + ((c1 & r::kStop) ? "1" : "0") + " TESTC=" + ((c1 & r::kTestC) ? "1" : "0");
    decoded[r::kControl2] = std::string("TI_TP=") + ((c2 & r::kTiTp) ? "1" : "0") +
                            " AF=" + ((c2 & r::kAf) ? "1" : "0") + " TF=" + ((c2 & r::kTf) ? "1" : "0") +
                            " AIE=" + ((c2 & r::kAie) ? "1" : "0") + " TIE=" + ((c2 & r::kTie) ? "1" : "0");
    decoded[r::kSeconds] = "seconds " + std::to_string(bcd(v[r::kSeconds], r::kSecondsField)) +
                           ((v[r::kSeconds] & r::kVl) ? ", VL=1 (clock integrity not guaranteed)" : ", VL=0");
    decoded[r::kMinutes] = "minutes " + std::to_string(bcd(v[r::kMinutes], r::kMinutesField));
    decoded[r::kHours] = "hours " + std::to_string(bcd(v[r::kHours], r::kHoursField));
    decoded[r::kDays] = "day " + std::to_string(bcd(v[r::kDays], r::kDaysField));
    decoded[r::kWeekdays] = "weekday " + std::to_string(v[r::kWeekdays] & r::kWeekdaysField);
    decoded[r::kMonths] = "month " + std::to_string(bcd(v[r::kMonths], r::kMonthsField)) +
                          ", C=" + ((v[r::kMonths] & r::kCentury) ? "1" : "0");
    decoded[r::kYears] = "year " + std::to_string(bcd(v[r::kYears], 0xFF));
    decoded[r::kMinuteAlarm] = "minute alarm " + alarm(v[r::kMinuteAlarm], r::kMinutesField);
    decoded[r::kHourAlarm] = "hour alarm " + alarm(v[r::kHourAlarm], r::kHoursField);
    decoded[r::kDayAlarm] = "day alarm " + alarm(v[r::kDayAlarm], r::kDaysField);
    decoded[r::kWeekdayAlarm] = "weekday alarm " + alarm(v[r::kWeekdayAlarm], r::kWeekdaysField);
    decoded[r::kClkoutControl] = std::string("CLKOUT ") + ((v[r::kClkoutControl] & r::kFe) ? "on" : "off") + " at " +
                                 kClkout[v[r::kClkoutControl] & r::kFreqSelect];
    decoded[r::kTimerControl] = std::string("timer ") + ((v[r::kTimerControl] & r::kTe) ? "on" : "off") + ", source " +
                                kTimerSource[v[r::kTimerControl] & r::kFreqSelect];
    decoded[r::kTimer] = "timer value " + std::to_string(v[r::kTimer]);
    char head[64];
    std::snprintf(head, sizeof head, "PCF8563 at I2C address 0x%02x, register pointer 0x%02x\n",
                  pcf8563sim::kI2cAddress, chip_.pointer());
    std::string text = head;
    for (int i = 0; i < pcf8563sim::kRegisterCount; ++i) {
        char line[48];
        std::snprintf(line, sizeof line, "%02xh %-16s 0x%02x  ", i, kNames[i], v[static_cast<std::size_t>(i)]);
        text += line + decoded[i] + "\n";
    }
    return text;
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
