// The demonstration both deliverables run: the chip's settings and the console
// lines, which reach both consoles as the same bytes.
#pragma once

#include <cstdint>

#include "PCF8563.h"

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
