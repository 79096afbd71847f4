// PCF8563 real-time clock driver. One source for both deliverables; the Linux
// build is selected with PCF8563_BUILD_LINUX=1, the firmware build with 0.
// The driver keeps no state: everything lives in the chip's registers.
#pragma once

#include <cstdint>

#ifndef PCF8563_BUILD_LINUX
#error "define PCF8563_BUILD_LINUX to 1 (veskel-pi) or 0 (veskel-fw)"
#endif

// Bus primitives, defined by each deliverable for its own bus. Neither
// reports failure; a write has taken effect when it returns.
std::uint8_t PCF8563_IIC_Read(std::uint8_t reg);
void PCF8563_IIC_Write(std::uint8_t reg, std::uint8_t data);

void PCF8563_Init(void);
void PCF8563_Set_Time(int hour, int minute, int second);
// Get_Time and Get_Days stay real calls, so a debugger can break on them.
[[gnu::noinline]] void PCF8563_Get_Time(std::uint8_t* buf);  // second, minute, hour
void PCF8563_Set_Days(int year, int months, int days);
[[gnu::noinline]] void PCF8563_Get_Days(std::uint8_t* buf);  // day, month, year 0-99, century 19/20
void PCF8563_Set_Alarm(int hour, int minute);
void PCF8563_Alarm_Enable(void);
void PCF8563_Alarm_Disable(void);
void PCF8563_Set_Timer(int Timer_Frequency, std::uint8_t Value);
void PCF8563_Timer_Enable(void);
void PCF8563_Timer_Disable(void);
std::uint8_t PCF8563_Get_Flag(void);  // bit 0 alarm, bit 1 timer
void PCF8563_Cleare_AF_Flag(void);
void PCF8563_Cleare_TF_Flag(void);
void PCF8563_CLKOUT_FrequencyHZ(std::uint16_t Frequency);
void PCF8563_CLKOUT_Enable(void);
#if PCF8563_BUILD_LINUX
void PCF8563_Set_WeekData(int WeekData);
void PCF8563_CLKOUT_Disable(void);
#endif

// Console messages. Linux writes the text with line output (which adds the LF);
// the firmware prints the whole line, so both consoles get the same bytes.
#define PCF8563_MSG_SET_TIMER_ERROR "Set Timer Error\r"
#define PCF8563_MSG_CLKOUT_ERROR "Set CLKOUT requency Selection Error\r"
#define PCF8563_MSG_DATE_ERROR "Error setting!!"
#define PCF8563_MSG_DATE_INTERRUPT "ctrl + c!!"
