// The Linux build refuses a day the month cannot have (29 February only in
// Gregorian leap years) before any bus access and then waits for Ctrl+C;
// the firmware build writes any day 0 to 31. 29 February of a year the driver
// does not write (outside 1900-2999) would land on whatever year the chip holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "PCF8563.h"
#include "driver_test_support.hpp"

#if PCF8563_BUILD_LINUX
#include "set_days_child.hpp"
#endif

using namespace drivertest;

namespace {

struct Case {
    int year, months, days;
    bool linux_refuses;
    std::optional<std::uint8_t> day_written;   // when the call goes through
    std::optional<std::uint8_t> year_written;  // none: the year is outside 1900-2999
};

const Case kCases[] = {
    {2024, 2, 29, false, 0x29, 0x24},         {2000, 2, 29, false, 0x29, 0x00},
    {2021, 2, 28, false, 0x28, 0x21},         {2021, 1, 31, false, 0x31, 0x21},
    {2021, 4, 30, false, 0x30, 0x21},         {2021, 12, 31, false, 0x31, 0x21},
    {2021, 2, -3, false, std::nullopt, 0x21}, {2021, 2, 29, true, 0x29, 0x21},
    {2100, 2, 29, true, 0x29, 0x00},          {1900, 2, 29, true, 0x29, 0x00},
    {2024, 2, 30, true, 0x30, 0x24},          {2021, 2, 30, true, 0x30, 0x21},
    {2021, 2, 40, true, std::nullopt, 0x21},  // the test looks at the raw day
    {2021, 4, 31, true, 0x31, 0x21},          {2021, 6, 31, true, 0x31, 0x21},
    {2021, 9, 31, true, 0x31, 0x21},          {2021, 11, 31, true, 0x31, 0x21},
    {0, 2, 29, true, 0x29, std::nullopt},     {-4, 2, 29, true, 0x29, std::nullopt},
    {3004, 2, 29, true, 0x29, std::nullopt},  {1904, 2, 29, false, 0x29, 0x04},
    {2996, 2, 29, false, 0x29, 0x96},         {3004, 2, 28, false, 0x28, std::nullopt},
};

void expect_written_through(const Case& c, const Log& log, const std::string& console) {
    EXPECT_EQ(console, "");
    const auto day = std::find_if(log.begin(), log.end(), [](const Access& a) { return a.where == 0x05; });
    if (c.day_written) {
        ASSERT_NE(day, log.end());
        EXPECT_EQ(*day, W(0x05, *c.day_written));
    } else {
        EXPECT_EQ(day, log.end());
    }
    const auto year = std::find_if(log.begin(), log.end(), [](const Access& a) { return a.where == 0x08; });
    if (c.year_written) {
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), W(0x08, *c.year_written));
    } else {
        EXPECT_EQ(year, log.end());
    }
}

#if PCF8563_BUILD_LINUX
// Every case runs in a child, so that a date wrongly refused cannot hang the test.
void expect_in_child(const Case& c) {
    const std::string refused = "Error setting!!\nctrl + c!!\n";
    const auto linger = std::chrono::milliseconds(c.linux_refuses ? 200 : 20);
    const ChildReport child =
        run_set_days_in_child(c.year, c.months, c.days, c.linux_refuses ? refused.size() : 0, linger);
    EXPECT_TRUE(child.exited);
    if (!c.linux_refuses) {
        EXPECT_EQ(child.exit_status, kChildReturnedStatus) << "Set_Days did not return";
        expect_written_through(c, child.bus, child.console);
        return;
    }
    EXPECT_EQ(child.console, refused);
    EXPECT_EQ(child.bus, Log{});
    EXPECT_TRUE(child.waiting_after_linger) << "Set_Days returned or the child died";
    EXPECT_LT(child.cpu, std::chrono::milliseconds(50)) << "the wait burns CPU";
    EXPECT_EQ(child.exit_status, kChildSigintStatus) << "SIGINT did not end the wait through the handler";
}
#endif

TEST(DriverMonthLength, RefusesImpossibleDaysOnLinuxOnly) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.months << "-" << c.days);
#if PCF8563_BUILD_LINUX
        expect_in_child(c);
#else
        const Outcome out = run_on(ScriptedRegisters{}, [&] { PCF8563_Set_Days(c.year, c.months, c.days); });
        expect_written_through(c, out.log, out.console);
#endif
    }
}

}  // namespace
