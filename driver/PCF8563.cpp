// PCF8563 driver operations. Every access is one single-register transaction
// through the two bus primitives; read-modify-write cycles read afresh and
// change only the bits they name.
#include "PCF8563.h"

#include <cstdio>

#include "PCF8563_regs.h"

#if PCF8563_BUILD_LINUX
#include <unistd.h>

#include "DEV_Config.h"
#endif

using namespace pcf8563;

namespace {

#if PCF8563_BUILD_LINUX
#define PCF8563_CONSOLE_LINE(text) DEV_Console_Line(text)
#else
// The firmware's formatted output hands the whole line, CR LF included, to
// USART2 (its build keeps GCC from turning this printf into puts).
#define PCF8563_CONSOLE_LINE(text) std::printf(text "\n")
#endif

// The years Set_Days writes: the century bit set for 19xx, clear above.
constexpr int kFirstWritableYear = 1900;
constexpr int kLastWritableYear = 2999;

void modify(std::uint8_t reg, std::uint8_t and_mask, std::uint8_t or_mask) {
    const std::uint8_t value = PCF8563_IIC_Read(reg);
    PCF8563_IIC_Write(reg, static_cast<std::uint8_t>((value & and_mask) | or_mask));
}

void set_bits(std::uint8_t reg, std::uint8_t bits) { modify(reg, 0xFF, bits); }
void clear_bits(std::uint8_t reg, std::uint8_t bits) { modify(reg, static_cast<std::uint8_t>(~bits), 0x00); }

#if PCF8563_BUILD_LINUX
constexpr bool is_gregorian_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Outside the writable years the year register is left as it is, so the chip
// would get 29 February on whatever year it holds.
constexpr bool february_29_allowed(int year) {
    return year >= kFirstWritableYear && year <= kLastWritableYear && is_gregorian_leap_year(year);
}

// Refuses a day the month cannot have. The chip would count on from it, so
// the program stops here until Ctrl+C ends it through its handler.
void check_month_length(int year, int months, int days) {
    const bool february_too_long = months == 2 && days > 28 && !(days == 29 && february_29_allowed(year));
    const bool short_month_too_long = (months == 4 || months == 6 || months == 9 || months == 11) && days > 30;
    if (!february_too_long && !short_month_too_long) return;
    PCF8563_CONSOLE_LINE(PCF8563_MSG_DATE_ERROR);
    PCF8563_CONSOLE_LINE(PCF8563_MSG_DATE_INTERRUPT);
    for (;;) pause();
}
#endif

}  // namespace

void PCF8563_Init(void) {
#if PCF8563_BUILD_LINUX
    DEV_GPIO_Mode(static_cast<std::uint16_t>(INT_PIN), 0);  // INT line: input with pull-up
#endif
    PCF8563_IIC_Write(REG_CONTROL_STATUS_1, 0x00);  // clock running, test modes off
    PCF8563_IIC_Write(REG_CONTROL_STATUS_2, 0x00);  // enables, flags and TI_TP clear
    PCF8563_Timer_Disable();
    PCF8563_Alarm_Disable();
}

void PCF8563_Set_Time(int hour, int minute, int second) {
    // An hour above 23 is reduced modulo 24: register 0x04 only holds 0-23.
    if (hour >= 0) PCF8563_IIC_Write(REG_HOURS, bcd_encode(static_cast<unsigned>(hour % 24)));
    if (minute >= 0) PCF8563_IIC_Write(REG_MINUTES, bcd_encode(static_cast<unsigned>(minute % 60)));
    // VL is written as 0 with the seconds.
    if (second >= 0) PCF8563_IIC_Write(REG_SECONDS, bcd_encode(static_cast<unsigned>(second % 60)));
}

void PCF8563_Get_Time(std::uint8_t* buf) {
    buf[0] = bcd_decode(PCF8563_IIC_Read(REG_SECONDS), MASK_SECONDS);
    buf[1] = bcd_decode(PCF8563_IIC_Read(REG_MINUTES), MASK_MINUTES);
    buf[2] = bcd_decode(PCF8563_IIC_Read(REG_HOURS), MASK_HOURS);
}

void PCF8563_Set_Days(int year, int months, int days) {
#if PCF8563_BUILD_LINUX
    check_month_length(year, months, days);
#endif
    if (days >= 0 && days <= 31) PCF8563_IIC_Write(REG_DAYS, bcd_encode(static_cast<unsigned>(days)));
    if (months >= 0 && months <= 12) modify(REG_CENTURY_MONTHS, CENTURY, bcd_encode(static_cast<unsigned>(months)));
    // Century bit: set means 19xx, clear means 20xx.
    if (year >= kFirstWritableYear && year <= 1999) {
        set_bits(REG_CENTURY_MONTHS, CENTURY);
    } else if (year >= 2000 && year <= kLastWritableYear) {
        clear_bits(REG_CENTURY_MONTHS, CENTURY);
    } else {
        return;
    }
    PCF8563_IIC_Write(REG_YEARS, bcd_encode(static_cast<unsigned>(year % 100)));
}

void PCF8563_Get_Days(std::uint8_t* buf) {
    buf[0] = bcd_decode(PCF8563_IIC_Read(REG_DAYS), MASK_DAYS);
    buf[1] = bcd_decode(PCF8563_IIC_Read(REG_CENTURY_MONTHS), MASK_MONTHS);
    buf[2] = bcd_decode(PCF8563_IIC_Read(REG_YEARS), 0xFF);
    buf[3] = (PCF8563_IIC_Read(REG_CENTURY_MONTHS) & CENTURY) ? 19 : 20;
}

#if PCF8563_BUILD_LINUX
void PCF8563_Set_WeekData(int WeekData) {
    // Signed comparison: negative values pass and are written as their low byte.
    if (WeekData <= 7) PCF8563_IIC_Write(REG_WEEKDAYS, static_cast<std::uint8_t>(WeekData));
}
#endif

void PCF8563_Set_Alarm(int hour, int minute) {
    // BCD below 80 has AE clear, so a written field takes part in the comparison at once.
    if (minute >= 0) PCF8563_IIC_Write(REG_MINUTE_ALARM, bcd_encode(static_cast<unsigned>(minute)));
    if (hour >= 0) PCF8563_IIC_Write(REG_HOUR_ALARM, bcd_encode(static_cast<unsigned>(hour)));
}

void PCF8563_Alarm_Enable(void) {
    set_bits(REG_CONTROL_STATUS_2, AIE);
    clear_bits(REG_MINUTE_ALARM, AE);
    clear_bits(REG_HOUR_ALARM, AE);
    PCF8563_IIC_Write(REG_DAY_ALARM, AE);  // day and weekday never take part
    PCF8563_IIC_Write(REG_WEEKDAY_ALARM, AE);
}

void PCF8563_Alarm_Disable(void) {
    clear_bits(REG_CONTROL_STATUS_2, AIE);
    set_bits(REG_MINUTE_ALARM, AE);  // the alarm time itself is kept
    set_bits(REG_HOUR_ALARM, AE);
    PCF8563_IIC_Write(REG_DAY_ALARM, AE);
    PCF8563_IIC_Write(REG_WEEKDAY_ALARM, AE);
}

void PCF8563_Set_Timer(int Timer_Frequency, std::uint8_t Value) {
    PCF8563_IIC_Write(REG_TIMER, Value);
    switch (Timer_Frequency) {
    case 4096: modify(REG_TIMER_CONTROL, static_cast<std::uint8_t>(~FREQ_SELECT), TD_4096HZ); break;
    case 64: modify(REG_TIMER_CONTROL, static_cast<std::uint8_t>(~FREQ_SELECT), TD_64HZ); break;
    case 1: modify(REG_TIMER_CONTROL, static_cast<std::uint8_t>(~FREQ_SELECT), TD_1HZ); break;
    case 0: set_bits(REG_TIMER_CONTROL, TD_1_60HZ); break;
    default: PCF8563_CONSOLE_LINE(PCF8563_MSG_SET_TIMER_ERROR); break;
    }
}

void PCF8563_Timer_Enable(void) {
    set_bits(REG_CONTROL_STATUS_2, TIE);
    set_bits(REG_TIMER_CONTROL, TE);
}

void PCF8563_Timer_Disable(void) {
    clear_bits(REG_CONTROL_STATUS_2, TIE);
    clear_bits(REG_TIMER_CONTROL, TE);
}

std::uint8_t PCF8563_Get_Flag(void) {
    std::uint8_t flags = 0;
    if (PCF8563_IIC_Read(REG_CONTROL_STATUS_2) & AF) flags |= 0x01;
    if (PCF8563_IIC_Read(REG_CONTROL_STATUS_2) & TF) flags |= 0x02;
    return flags;
}

// Writing 0 clears a flag and writing 1 leaves it as it is. The other flag is
// written as 1, not as read: one the chip raises between the read and the
// write would otherwise be cleared unseen.
void PCF8563_Cleare_AF_Flag(void) { modify(REG_CONTROL_STATUS_2, static_cast<std::uint8_t>(~AF), TF); }
void PCF8563_Cleare_TF_Flag(void) { modify(REG_CONTROL_STATUS_2, static_cast<std::uint8_t>(~TF), AF); }

void PCF8563_CLKOUT_FrequencyHZ(std::uint16_t Frequency) {
    switch (Frequency) {
    case 32768: modify(REG_CLKOUT_CONTROL, static_cast<std::uint8_t>(~FREQ_SELECT), FD_32768HZ); break;
    case 1024: modify(REG_CLKOUT_CONTROL, static_cast<std::uint8_t>(~FREQ_SELECT), FD_1024HZ); break;
    case 32: modify(REG_CLKOUT_CONTROL, static_cast<std::uint8_t>(~FREQ_SELECT), FD_32HZ); break;
    case 1: set_bits(REG_CLKOUT_CONTROL, FD_1HZ); break;
    default: PCF8563_CONSOLE_LINE(PCF8563_MSG_CLKOUT_ERROR); break;
    }
}

void PCF8563_CLKOUT_Enable(void) { set_bits(REG_CLKOUT_CONTROL, FE); }

#if PCF8563_BUILD_LINUX
void PCF8563_CLKOUT_Disable(void) { clear_bits(REG_CLKOUT_CONTROL, FE); }
#endif
