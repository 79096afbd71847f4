// Every driver operation against a scripted register file: the exact bus
// accesses in order, the bytes written and the console output.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <string>

#include "PCF8563.h"
#include "driver_test_support.hpp"

using namespace drivertest;

namespace {

const std::string kTimerError = "Set Timer Error\r\n";
const std::string kClkoutError = "Set CLKOUT requency Selection Error\r\n";

TEST(DriverSetTime, WritesHourMinuteSecondInOrderWithGuardsAndModulo) {
    struct Case {
        int hour, minute, second;
        Log expected;
    };
    const Case cases[] = {
        {23, 59, 58, {W(0x04, 0x23), W(0x03, 0x59), W(0x02, 0x58)}},
        {0, 0, 0, {W(0x04, 0x00), W(0x03, 0x00), W(0x02, 0x00)}},
        {-1, 75, -5, {W(0x03, 0x15)}},
        {7, 60, 60, {W(0x04, 0x07), W(0x03, 0x00), W(0x02, 0x00)}},
        {24, -1, -1, {W(0x04, 0x00)}},  // hour reduced modulo 24
        {47, 123, 119, {W(0x04, 0x23), W(0x03, 0x03), W(0x02, 0x59)}},
        {INT_MAX, INT_MAX, INT_MAX, {W(0x04, 0x07), W(0x03, 0x07), W(0x02, 0x07)}},
        {INT_MIN, -1, INT_MIN, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute << ":" << c.second);
        const Outcome out = run_on(ScriptedRegisters{}, [&] { PCF8563_Set_Time(c.hour, c.minute, c.second); });
        EXPECT_EQ(out.log, c.expected);
        EXPECT_EQ(out.console, "");
    }
}

TEST(DriverGetTime, ReadsSecondsMinutesHoursAndMasksVlAndUnusedBits) {
    struct Case {
        std::uint8_t sec, min, hour;
        std::array<std::uint8_t, 3> expected;
    };
    const Case cases[] = {
        {0xD9, 0x80, 0xE3, {59, 0, 23}},  // VL set, unused bits set
        {0x58, 0x59, 0x23, {58, 59, 23}},
        {0x00, 0x00, 0x3F, {0, 0, 45}},  // decoding does not validate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << +c.sec << " " << +c.min << " " << +c.hour);
        std::array<std::uint8_t, 4> buf{0xAA, 0xAA, 0xAA, 0xAA};
        const Outcome out = run_on(ScriptedRegisters{{0x02, c.sec}, {0x03, c.min}, {0x04, c.hour}},
                                   [&] { PCF8563_Get_Time(buf.data()); });
        EXPECT_EQ(out.log, (Log{R(0x02, c.sec), R(0x03, c.min), R(0x04, c.hour)}));
        EXPECT_EQ((std::array<std::uint8_t, 3>{buf[0], buf[1], buf[2]}), c.expected);
        EXPECT_EQ(buf[3], 0xAA) << "wrote past the Time array";
    }
}

TEST(DriverSetDays, WritesDayMonthCenturyAndYearWithinTheirRanges) {
    struct Case {
        int year, months, days;
        std::uint8_t reg07;
        Log expected;
    };
    const Case cases[] = {
        {2021, 9, 28, 0x80, {W(0x05, 0x28), R(0x07, 0x80), W(0x07, 0x89), R(0x07, 0x89), W(0x07, 0x09), W(0x08, 0x21)}},
        {1999,
         12,
         31,
         0x00,
         {W(0x05, 0x31), R(0x07, 0x00), W(0x07, 0x12), R(0x07, 0x12), W(0x07, 0x92), W(0x08, 0x99)}},
        {2005, 1, 1, 0x80, {W(0x05, 0x01), R(0x07, 0x80), W(0x07, 0x81), R(0x07, 0x81), W(0x07, 0x01), W(0x08, 0x05)}},
        {1900, -1, -1, 0x05, {R(0x07, 0x05), W(0x07, 0x85), W(0x08, 0x00)}},
        {2000, -1, -1, 0x85, {R(0x07, 0x85), W(0x07, 0x05), W(0x08, 0x00)}},
        {2999, -1, -1, 0xFF, {R(0x07, 0xFF), W(0x07, 0x7F), W(0x08, 0x99)}},
        // years out of range: day and month only, century bit and 0x08 untouched
        {1899, 5, 5, 0x80, {W(0x05, 0x05), R(0x07, 0x80), W(0x07, 0x85)}},
        {3000, 5, 5, 0x00, {W(0x05, 0x05), R(0x07, 0x00), W(0x07, 0x05)}},
        // month 0 keeps only the century bit; 13 and 32 are not written at all
        {2021, 0, 0, 0xFF, {W(0x05, 0x00), R(0x07, 0xFF), W(0x07, 0x80), R(0x07, 0x80), W(0x07, 0x00), W(0x08, 0x21)}},
        {2021, 13, 32, 0x89, {R(0x07, 0x89), W(0x07, 0x09), W(0x08, 0x21)}},
        {-5, -1, -1, 0x00, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.months << "-" << c.days);
        const Outcome out =
            run_on(ScriptedRegisters{{0x07, c.reg07}}, [&] { PCF8563_Set_Days(c.year, c.months, c.days); });
        EXPECT_EQ(out.log, c.expected);
        EXPECT_EQ(out.console, "");
    }
}

TEST(DriverGetDays, ReadsDayMonthYearThenCenturyAgain) {
    struct Case {
        std::uint8_t day, month, year;
        std::array<std::uint8_t, 4> expected;
    };
    const Case cases[] = {
        {0x28, 0x09, 0x21, {28, 9, 21, 20}},
        {0x31, 0x92, 0x99, {31, 12, 99, 19}},
        {0xC1, 0xE1, 0x00, {1, 1, 0, 19}},  // unused bits set in days and months
        {0x3F, 0x7F, 0xFF, {45, 25, 165, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << +c.day << " " << +c.month << " " << +c.year);
        std::array<std::uint8_t, 5> buf{0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        const Outcome out = run_on(ScriptedRegisters{{0x05, c.day}, {0x07, c.month}, {0x08, c.year}},
                                   [&] { PCF8563_Get_Days(buf.data()); });
        EXPECT_EQ(out.log, (Log{R(0x05, c.day), R(0x07, c.month), R(0x08, c.year), R(0x07, c.month)}));
        EXPECT_EQ((std::array<std::uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}), c.expected);
        EXPECT_EQ(buf[4], 0xAA) << "wrote past the Date array";
    }
}

TEST(DriverGetDays, TakesTheCenturyFromTheSecondRead) {
    ScriptedRegisters regs{{0x05, 0x01}, {0x07, 0x81}, {0x08, 0x00}};
    RecordingBus bus(regs);
    bus.after_read = [&](std::uint8_t reg, std::uint8_t) {
        if (reg == 0x08) regs.regs[0x07] = 0x01;
    };
    std::array<std::uint8_t, 4> buf{};
    PCF8563_Get_Days(buf.data());
    EXPECT_EQ(bus.log, (Log{R(0x05, 0x01), R(0x07, 0x81), R(0x08, 0x00), R(0x07, 0x01)}));
    EXPECT_EQ(buf[3], 20);
}

TEST(DriverSetAlarm, WritesMinuteBeforeHourWithoutReduction) {
    struct Case {
        int hour, minute;
        Log expected;
    };
    const Case cases[] = {
        {-1, 30, {W(0x09, 0x30)}},
        {0, 0, {W(0x09, 0x00), W(0x0A, 0x00)}},
        {7, 45, {W(0x09, 0x45), W(0x0A, 0x07)}},
        {30, 75, {W(0x09, 0x75), W(0x0A, 0x30)}},
        {12, -1, {W(0x0A, 0x12)}},
        {-1, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute);
        const Outcome out = run_on(ScriptedRegisters{}, [&] { PCF8563_Set_Alarm(c.hour, c.minute); });
        EXPECT_EQ(out.log, c.expected);
    }
}

TEST(DriverAlarmArming, DisableThenEnableKeepsTheAlarmTime) {
    ScriptedRegisters regs{{0x01, 0x1D}, {0x0B, 0x00}, {0x0C, 0x00}};
    const Outcome set = run_on(regs, [] { PCF8563_Set_Alarm(7, 45); });
    EXPECT_EQ(set.log, (Log{W(0x09, 0x45), W(0x0A, 0x07)}));

    const Outcome off = run_on(regs, [] { PCF8563_Alarm_Disable(); });
    EXPECT_EQ(off.log, (Log{R(0x01, 0x1D), W(0x01, 0x1D & 0xFD), R(0x09, 0x45), W(0x09, 0xC5), R(0x0A, 0x07),
                            W(0x0A, 0x87), W(0x0B, 0x80), W(0x0C, 0x80)}));

    const Outcome on = run_on(regs, [] { PCF8563_Alarm_Enable(); });
    EXPECT_EQ(on.log, (Log{R(0x01, 0x1D & 0xFD), W(0x01, 0x1F), R(0x09, 0xC5), W(0x09, 0x45), R(0x0A, 0x87),
                           W(0x0A, 0x07), W(0x0B, 0x80), W(0x0C, 0x80)}));
    EXPECT_EQ(regs.regs[0x09], 0x45);
    EXPECT_EQ(regs.regs[0x0A], 0x07);
}

TEST(DriverSetTimer, WritesTheValueFirstThenTheSourceOrReportsTheFrequency) {
    struct Case {
        int frequency;
        std::uint8_t value;
        std::uint8_t reg0e;
        Log expected;
        std::string console;
    };
    const Case cases[] = {
        {4096, 0x07, 0x83, {W(0x0F, 0x07), R(0x0E, 0x83), W(0x0E, 0x80)}, ""},
        {64, 0x01, 0x82, {W(0x0F, 0x01), R(0x0E, 0x82), W(0x0E, 0x81)}, ""},
        {1, 10, 0x81, {W(0x0F, 0x0A), R(0x0E, 0x81), W(0x0E, 0x82)}, ""},
        {1, 10, 0xFF, {W(0x0F, 0x0A), R(0x0E, 0xFF), W(0x0E, 0xFE)}, ""},
        {0, 0xFF, 0x80, {W(0x0F, 0xFF), R(0x0E, 0x80), W(0x0E, 0x83)}, ""},
        {0, 0x00, 0x7C, {W(0x0F, 0x00), R(0x0E, 0x7C), W(0x0E, 0x7F)}, ""},
        {100, 0x05, 0x82, {W(0x0F, 0x05)}, kTimerError},
        {-1, 0x05, 0x82, {W(0x0F, 0x05)}, kTimerError},
        {65536 + 1, 0x05, 0x82, {W(0x0F, 0x05)}, kTimerError},  // int: no 16-bit reduction here
        {4096 + 65536, 0x05, 0x82, {W(0x0F, 0x05)}, kTimerError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Set_Timer(" << c.frequency << ", " << +c.value << ")");
        const Outcome out =
            run_on(ScriptedRegisters{{0x0E, c.reg0e}}, [&] { PCF8563_Set_Timer(c.frequency, c.value); });
        EXPECT_EQ(out.log, c.expected);
        EXPECT_EQ(out.console, c.console);
    }
}

TEST(DriverTimerArming, EnableAndDisableTouchOnlyTieAndTe) {
    struct Case {
        const char* name;
        void (*op)();
        std::uint8_t reg01, reg0e;
        Log expected;
    };
    const Case cases[] = {
        {"enable", PCF8563_Timer_Enable, 0x1E, 0x02, {R(0x01, 0x1E), W(0x01, 0x1F), R(0x0E, 0x02), W(0x0E, 0x82)}},
        {"enable", PCF8563_Timer_Enable, 0x01, 0x83, {R(0x01, 0x01), W(0x01, 0x01), R(0x0E, 0x83), W(0x0E, 0x83)}},
        {"disable", PCF8563_Timer_Disable, 0xFF, 0xFF, {R(0x01, 0xFF), W(0x01, 0xFE), R(0x0E, 0xFF), W(0x0E, 0x7F)}},
        {"disable", PCF8563_Timer_Disable, 0x0C, 0x03, {R(0x01, 0x0C), W(0x01, 0x0C), R(0x0E, 0x03), W(0x0E, 0x03)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run_on(ScriptedRegisters{{0x01, c.reg01}, {0x0E, c.reg0e}}, c.op);
        EXPECT_EQ(out.log, c.expected);
    }
}

TEST(DriverGetFlag, ReadsAlarmThenTimerFlagFromTwoReads) {
    struct Case {
        std::uint8_t reg01;
        std::uint8_t expected;
    };
    const Case cases[] = {{0x08, 1}, {0x04, 2}, {0x0C, 3}, {0x03, 0}, {0xF3, 0}, {0xFF, 3}, {0x00, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "0x01 = 0x" << std::hex << +c.reg01);
        std::uint8_t flags = 0xFF;
        const Outcome out = run_on(ScriptedRegisters{{0x01, c.reg01}}, [&] { flags = PCF8563_Get_Flag(); });
        EXPECT_EQ(out.log, (Log{R(0x01, c.reg01), R(0x01, c.reg01)}));
        EXPECT_EQ(flags, c.expected);
    }
}

TEST(DriverGetFlag, EachFlagComesFromItsOwnRead) {
    // AF is seen only by the first read, TF only by the second.
    ScriptedRegisters regs{{0x01, 0x08}};
    RecordingBus bus(regs);
    bus.after_read = [&](std::uint8_t, std::uint8_t) { regs.regs[0x01] = 0x04; };
    EXPECT_EQ(PCF8563_Get_Flag(), 3);
}

TEST(DriverClearFlags, ClearOneFlagAndWriteTheOtherAsOne) {
    // Writing 1 to a flag leaves it as it is on the chip, so the other flag
    // is written as 1 whatever was read: see the race test on the model.
    struct Case {
        const char* name;
        void (*op)();
        std::uint8_t reg01, written;
    };
    const Case cases[] = {
        {"AF", PCF8563_Cleare_AF_Flag, 0x0E, 0x06}, {"AF", PCF8563_Cleare_AF_Flag, 0x0B, 0x07},
        {"AF", PCF8563_Cleare_AF_Flag, 0xFF, 0xF7}, {"TF", PCF8563_Cleare_TF_Flag, 0x0E, 0x0A},
        {"TF", PCF8563_Cleare_TF_Flag, 0x07, 0x0B}, {"TF", PCF8563_Cleare_TF_Flag, 0x13, 0x1B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " from 0x" << std::hex << +c.reg01);
        const Outcome out = run_on(ScriptedRegisters{{0x01, c.reg01}}, c.op);
        EXPECT_EQ(out.log, (Log{R(0x01, c.reg01), W(0x01, c.written)}));
    }
}

TEST(DriverClkoutFrequency, SetsFdOrReportsTheFrequency) {
    // `frequency` is an int passed to the uint16_t parameter: 65537 arrives as 1.
    struct Case {
        int frequency;
        std::uint8_t reg0d;
        Log expected;
        std::string console;
    };
    const Case cases[] = {
        {32768, 0x83, {R(0x0D, 0x83), W(0x0D, 0x80)}, ""},
        {1024, 0x80, {R(0x0D, 0x80), W(0x0D, 0x81)}, ""},
        {32, 0x7D, {R(0x0D, 0x7D), W(0x0D, 0x7E)}, ""},
        {1, 0x80, {R(0x0D, 0x80), W(0x0D, 0x83)}, ""},
        {65536 + 1, 0x00, {R(0x0D, 0x00), W(0x0D, 0x03)}, ""},
        {0, 0x80, {}, kClkoutError},
        {2, 0x80, {}, kClkoutError},
        {4096, 0x80, {}, kClkoutError},
        {65535, 0x80, {}, kClkoutError},
        {65536, 0x80, {}, kClkoutError},  // arrives as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CLKOUT_FrequencyHZ(" << c.frequency << ")");
        const Outcome out =
            run_on(ScriptedRegisters{{0x0D, c.reg0d}}, [&] { PCF8563_CLKOUT_FrequencyHZ(c.frequency); });
        EXPECT_EQ(out.log, c.expected);
        EXPECT_EQ(out.console, c.console);
    }
}

TEST(DriverClkoutGate, EnableSetsFeAndKeepsFd) {
    const Outcome out = run_on(ScriptedRegisters{{0x0D, 0x03}}, [] { PCF8563_CLKOUT_Enable(); });
    EXPECT_EQ(out.log, (Log{R(0x0D, 0x03), W(0x0D, 0x83)}));
#if PCF8563_BUILD_LINUX
    const Outcome off = run_on(ScriptedRegisters{{0x0D, 0xFE}}, [] { PCF8563_CLKOUT_Disable(); });
    EXPECT_EQ(off.log, (Log{R(0x0D, 0xFE), W(0x0D, 0x7E)}));
#endif
}

TEST(DriverInit, ClearsControlThenStopsTimerThenDisarmsAlarm) {
    ScriptedRegisters regs{{0x00, 0x08}, {0x01, 0x1F}, {0x09, 0x45}, {0x0A, 0x07}, {0x0D, 0x81}, {0x0E, 0x83}};
    const Outcome out = run_on(regs, [] { PCF8563_Init(); });
    Log expected;
    if (kLinuxBuild) expected.push_back(GpioMode(4, 0));
    const Log bus = {W(0x00, 0x00), W(0x01, 0x00), R(0x01, 0x00), W(0x01, 0x00), R(0x0E, 0x83),
                     W(0x0E, 0x03), R(0x01, 0x00), W(0x01, 0x00), R(0x09, 0x45), W(0x09, 0xC5),
                     R(0x0A, 0x07), W(0x0A, 0x87), W(0x0B, 0x80), W(0x0C, 0x80)};
    ASSERT_EQ(bus.size(), 14u);
    expected.insert(expected.end(), bus.begin(), bus.end());
    EXPECT_EQ(out.log, expected);
    EXPECT_EQ(out.console, "");
}

#if PCF8563_BUILD_LINUX
TEST(DriverSetWeekData, WritesValuesUpToSevenUnconverted) {
    struct Case {
        int weekday;
        Log expected;
    };
    const Case cases[] = {{7, {W(0x06, 0x07)}}, {8, {}},       {-1, {W(0x06, 0xFF)}},
                          {0, {W(0x06, 0x00)}}, {INT_MAX, {}}, {-256, {W(0x06, 0x00)}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weekday);
        const Outcome out = run_on(ScriptedRegisters{}, [&] { PCF8563_Set_WeekData(c.weekday); });
        EXPECT_EQ(out.log, c.expected);
    }
}
#endif

}  // namespace

#if !PCF8563_BUILD_LINUX
// Weak references: they stay null unless the firmware build of the driver
// defines the two Linux-only operations.
[[gnu::weak]] void PCF8563_Set_WeekData(int WeekData);
[[gnu::weak]] void PCF8563_CLKOUT_Disable(void);

TEST(DriverFirmwareBuild, DefinesNoLinuxOnlyOperations) {
    EXPECT_TRUE(PCF8563_Set_WeekData == nullptr);
    EXPECT_TRUE(PCF8563_CLKOUT_Disable == nullptr);
}
#endif
