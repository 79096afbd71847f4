// The demonstration both deliverables run: the chip's settings and the console
// lines, which reach both consoles as the same bytes.
#pragma once

#include <cstdint>

#include "PCF8563.h"
#include "PCF8563_regs.h"

// Report line: century and two-digit year back to back, month, day, h:m:s.
#define DEMO_REPORT_FORMAT "%d%d Year %d Month %d Day %d:%d:%d\r\n"
// Event lines without their LF: Linux line output adds it, the firmware prints it.
#define DEMO_ALARM_LINE "Alarm !!!!!!!!!!!!!\r"
#define DEMO_TIMER_LINE "Timer !!!!!!!!!!!!!\r"
#define DEMO_TIMER_AND_ALARM_LINE "Timer and Alarm !!!!!!!!!!!!!\r"

// Flag codes of PCF8563_Get_Flag.
constexpr std::uint8_t DEMO_FLAG_ALARM = 1;
constexpr std::uint8_t DEMO_FLAG_TIMER = 2;
constexpr std::uint8_t DEMO_FLAG_BOTH = 3;

// 23:59:58 on 28 September 2021, a daily alarm at 00:00, a timer event every
// 10 s from the 1 Hz source, CLKOUT at 1 Hz. Each part is programmed before it
// is enabled.
inline void DEMO_Program_Chip(void) {
    PCF8563_Init();
    PCF8563_Set_Time(23, 59, 58);
    PCF8563_Set_Alarm(0, 0);
    PCF8563_Set_Days(2021, 9, 28);
    PCF8563_Set_Timer(1, 10);
    PCF8563_CLKOUT_FrequencyHZ(1);
    PCF8563_Alarm_Enable();
    PCF8563_Timer_Enable();
    PCF8563_CLKOUT_Enable();
}

// Time and date for one report line: buf 0-2 second, minute, hour; 3-6 day,
// month, year, century. Each register is its own transfer, so a carry can fall
// between two reads, and it can do so only when the seconds read 59. Only
// then are the seconds read once more after the date; if they turned over,
// time and date are read again, a whole second before the next carry. Every
// other pass makes the seven reads alone.
inline void DEMO_Read_Clock(std::uint8_t* buf) {
    constexpr std::uint8_t kLastSecond = 59;
    PCF8563_Get_Time(&buf[0]);
    PCF8563_Get_Days(&buf[3]);
    if (buf[0] != kLastSecond) return;
    const std::uint8_t seconds_now = pcf8563::bcd_decode(PCF8563_IIC_Read(pcf8563::REG_SECONDS), pcf8563::MASK_SECONDS);
    if (seconds_now == kLastSecond) return;
    PCF8563_Get_Time(&buf[0]);
    PCF8563_Get_Days(&buf[3]);
}
