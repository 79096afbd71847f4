// The chip's register map as the datasheet gives it: addresses, bits and the
// bits each register implements. Kept apart from the driver's constants on
// purpose: the model is the reference the driver is tested against.
#pragma once

#include <array>
#include <cstdint>

namespace pcf8563sim::reg {

constexpr std::uint8_t kControl1 = 0x00;
constexpr std::uint8_t kControl2 = 0x01;
constexpr std::uint8_t kSeconds = 0x02;
constexpr std::uint8_t kMinutes = 0x03;
constexpr std::uint8_t kHours = 0x04;
constexpr std::uint8_t kDays = 0x05;
constexpr std::uint8_t kWeekdays = 0x06;
constexpr std::uint8_t kMonths = 0x07;
constexpr std::uint8_t kYears = 0x08;
constexpr std::uint8_t kMinuteAlarm = 0x09;
constexpr std::uint8_t kHourAlarm = 0x0A;
constexpr std::uint8_t kDayAlarm = 0x0B;
constexpr std::uint8_t kWeekdayAlarm = 0x0C;
constexpr std::uint8_t kClkoutControl = 0x0D;
constexpr std::uint8_t kTimerControl = 0x0E;
constexpr std::uint8_t kTimer = 0x0F;

// Control_status_1
constexpr std::uint8_t kTest1 = 0x80;
constexpr std::uint8_t kStop = 0x20;
constexpr std::uint8_t kTestC = 0x08;
// Control_status_2
constexpr std::uint8_t kTiTp = 0x10;
constexpr std::uint8_t kAf = 0x08;
constexpr std::uint8_t kTf = 0x04;
constexpr std::uint8_t kAie = 0x02;
constexpr std::uint8_t kTie = 0x01;
// Bit 7 of seconds, months, alarms, CLKOUT and timer control
constexpr std::uint8_t kVl = 0x80;
constexpr std::uint8_t kCentury = 0x80;
constexpr std::uint8_t kAe = 0x80;
constexpr std::uint8_t kFe = 0x80;
constexpr std::uint8_t kTe = 0x80;
constexpr std::uint8_t kFreqSelect = 0x03;  // FD in 0x0D, TD in 0x0E

// Value fields
constexpr std::uint8_t kSecondsField = 0x7F;
constexpr std::uint8_t kMinutesField = 0x7F;
constexpr std::uint8_t kHoursField = 0x3F;
constexpr std::uint8_t kDaysField = 0x3F;
constexpr std::uint8_t kWeekdaysField = 0x07;
constexpr std::uint8_t kMonthsField = 0x1F;

// Bits that hold state; the rest (x and N bits) are not stored.
constexpr std::array<std::uint8_t, 16> kImplemented = {
    0xA8, 0x1F, 0xFF, 0x7F, 0x3F, 0x3F, 0x07, 0x9F, 0xFF, 0xFF, 0xBF, 0xBF, 0x87, 0x83, 0x83, 0xFF,
};

}  // namespace pcf8563sim::reg
