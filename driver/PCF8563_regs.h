// PCF8563 register numbers and the bits the driver uses: the one home for them.
#pragma once

#include <cstdint>

namespace pcf8563 {

// Registers
constexpr std::uint8_t REG_CONTROL_STATUS_1 = 0x00;
constexpr std::uint8_t REG_CONTROL_STATUS_2 = 0x01;
constexpr std::uint8_t REG_SECONDS = 0x02;
constexpr std::uint8_t REG_MINUTES = 0x03;
constexpr std::uint8_t REG_HOURS = 0x04;
constexpr std::uint8_t REG_DAYS = 0x05;
constexpr std::uint8_t REG_WEEKDAYS = 0x06;
constexpr std::uint8_t REG_CENTURY_MONTHS = 0x07;
constexpr std::uint8_t REG_YEARS = 0x08;
constexpr std::uint8_t REG_MINUTE_ALARM = 0x09;
constexpr std::uint8_t REG_HOUR_ALARM = 0x0A;
constexpr std::uint8_t REG_DAY_ALARM = 0x0B;
constexpr std::uint8_t REG_WEEKDAY_ALARM = 0x0C;
constexpr std::uint8_t REG_CLKOUT_CONTROL = 0x0D;
constexpr std::uint8_t REG_TIMER_CONTROL = 0x0E;
constexpr std::uint8_t REG_TIMER = 0x0F;

// Control/status 2
constexpr std::uint8_t TIE = 0x01;
constexpr std::uint8_t AIE = 0x02;
constexpr std::uint8_t TF = 0x04;
constexpr std::uint8_t AF = 0x08;
constexpr std::uint8_t TI_TP = 0x10;

// Seconds, century/months, alarm, CLKOUT and timer control
constexpr std::uint8_t VL = 0x80;
constexpr std::uint8_t CENTURY = 0x80;
constexpr std::uint8_t AE = 0x80;           // alarm field switched out of the comparison
constexpr std::uint8_t FE = 0x80;           // CLKOUT enable
constexpr std::uint8_t TE = 0x80;           // timer enable
constexpr std::uint8_t FREQ_SELECT = 0x03;  // FD in 0x0D, TD in 0x0E

// Read masks of the BCD fields
constexpr std::uint8_t MASK_SECONDS = 0x7F;
constexpr std::uint8_t MASK_MINUTES = 0x7F;
constexpr std::uint8_t MASK_HOURS = 0x3F;
constexpr std::uint8_t MASK_DAYS = 0x3F;
constexpr std::uint8_t MASK_MONTHS = 0x1F;

// TD (timer source) and FD (CLKOUT frequency) codes
constexpr std::uint8_t TD_4096HZ = 0x00;
constexpr std::uint8_t TD_64HZ = 0x01;
constexpr std::uint8_t TD_1HZ = 0x02;
constexpr std::uint8_t TD_1_60HZ = 0x03;
constexpr std::uint8_t FD_32768HZ = 0x00;
constexpr std::uint8_t FD_1024HZ = 0x01;
constexpr std::uint8_t FD_32HZ = 0x02;
constexpr std::uint8_t FD_1HZ = 0x03;

// BCD: tens in the high nibble. Encoding truncates to 8 bits (123 -> 0xC3);
// decoding masks the field first and does not validate (0x3F -> 45).
// Always inlined: the callers pass constants, which then fold to the byte.
[[gnu::always_inline]] constexpr std::uint8_t bcd_encode(unsigned value) {
    return static_cast<std::uint8_t>((value / 10) * 16 + value % 10);
}
// Out of line: the time and date reads share one copy.
[[gnu::noinline]] constexpr std::uint8_t bcd_decode(std::uint8_t raw, std::uint8_t mask) {
    const unsigned field = raw & mask;
    return static_cast<std::uint8_t>((field >> 4) * 10 + (field & 0x0F));
}

static_assert(bcd_encode(59) == 0x59 && bcd_encode(75) == 0x75 && bcd_encode(123) == 0xC3);
static_assert(bcd_decode(0xD9, MASK_SECONDS) == 59 && bcd_decode(0xE3, MASK_HOURS) == 23);
static_assert(bcd_decode(0x3F, MASK_HOURS) == 45);

}  // namespace pcf8563
