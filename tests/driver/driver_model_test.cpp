// The driver against the chip model: what it sets comes back through real
// chip behaviour (counting, rollovers, alarm, timer, CLKOUT), and the flag
// clears keep a flag the chip raises in the middle of them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "PCF8563.h"
#include "clock.hpp"
#include "pcf8563_model.hpp"
#include "recording_bus.hpp"

using namespace drivertest;
using pcf8563sim::kNsPerMs;
using pcf8563sim::kNsPerSecond;

namespace {

class ModelRegisters final : public RegisterFile {
public:
    explicit ModelRegisters(pcf8563sim::Chip& chip) : chip_(chip) {}
    std::uint8_t read(std::uint8_t reg) override { return chip_.read_register(reg); }
    void write(std::uint8_t reg, std::uint8_t value) override { chip_.write_register(reg, value); }

private:
    pcf8563sim::Chip& chip_;
};

class DriverOnModel : public testing::Test {
protected:
    void SetUp() override { PCF8563_Init(); }

    void advance_ms(std::int64_t ms) { clock.advance_ns(ms * kNsPerMs); }
    std::array<std::uint8_t, 3> time() {
        std::array<std::uint8_t, 3> t{};
        PCF8563_Get_Time(t.data());
        return t;
    }
    std::array<std::uint8_t, 4> date() {
        std::array<std::uint8_t, 4> d{};
        PCF8563_Get_Days(d.data());
        return d;
    }
    std::uint8_t chip_flags() { return chip.peek(0x01) & 0x0C; }

    pcf8563sim::ManualClock clock;
    pcf8563sim::Chip chip{clock};  // unused bits read as ones: every read must be masked
    ModelRegisters registers{chip};
    RecordingBus bus{registers};
};

using Time = std::array<std::uint8_t, 3>;  // second, minute, hour
using Date = std::array<std::uint8_t, 4>;  // day, month, year, century

TEST_F(DriverOnModel, SetThenGetAcrossRollovers) {
    struct Case {
        int year, month, day, hour, minute, second;
        int advance_s;
        Time time_after;
        Date date_after;
    };
    const Case cases[] = {
        {2021, 9, 28, 23, 59, 58, 2, {0, 0, 0}, {29, 9, 21, 20}},
        {1999, 12, 31, 23, 59, 59, 1, {0, 0, 0}, {1, 1, 0, 20}},  // the chip toggles the century bit
        {2024, 2, 28, 23, 59, 59, 1, {0, 0, 0}, {29, 2, 24, 20}},
        {2024, 2, 29, 23, 59, 59, 1, {0, 0, 0}, {1, 3, 24, 20}},
        {2021, 2, 28, 23, 59, 59, 1, {0, 0, 0}, {1, 3, 21, 20}},
        {1987, 6, 30, 12, 34, 56, 3600 + 4, {0, 35, 13}, {30, 6, 87, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        PCF8563_Set_Time(c.hour, c.minute, c.second);
        PCF8563_Set_Days(c.year, c.month, c.day);
        EXPECT_EQ(time(), (Time{std::uint8_t(c.second), std::uint8_t(c.minute), std::uint8_t(c.hour)}));
        EXPECT_EQ(date(), (Date{std::uint8_t(c.day), std::uint8_t(c.month), std::uint8_t(c.year % 100),
                                std::uint8_t(c.year / 100)}));
        advance_ms(c.advance_s * 1000LL);
        EXPECT_EQ(time(), c.time_after);
        EXPECT_EQ(date(), c.date_after);
    }
}

TEST_F(DriverOnModel, AlarmFiresOnlyWhenArmedAndDisableKeepsItsTime) {
    PCF8563_Set_Alarm(7, 45);
    PCF8563_Alarm_Enable();
    PCF8563_Alarm_Disable();
    PCF8563_Set_Time(7, 44, 59);
    advance_ms(1000);
    EXPECT_EQ(PCF8563_Get_Flag(), 0) << "a disarmed alarm fired";
    EXPECT_TRUE(chip.int_released());

    PCF8563_Set_Time(7, 44, 59);
    PCF8563_Alarm_Enable();  // re-arms the stored 07:45
    advance_ms(1000);
    EXPECT_EQ(PCF8563_Get_Flag(), 1);
    EXPECT_FALSE(chip.int_released());
    PCF8563_Cleare_AF_Flag();
    EXPECT_EQ(PCF8563_Get_Flag(), 0);
    EXPECT_TRUE(chip.int_released());
}

TEST_F(DriverOnModel, TimerRaisesTfEveryTenSecondsAtOneHertz) {
    PCF8563_Set_Timer(1, 10);
    PCF8563_Timer_Enable();
    advance_ms(9500);
    EXPECT_EQ(PCF8563_Get_Flag(), 0);
    advance_ms(1000);
    EXPECT_EQ(PCF8563_Get_Flag(), 2);
    EXPECT_FALSE(chip.int_released());
    PCF8563_Cleare_TF_Flag();
    EXPECT_EQ(PCF8563_Get_Flag(), 0);
    EXPECT_TRUE(chip.int_released());
    advance_ms(10000);
    EXPECT_EQ(PCF8563_Get_Flag(), 2);
    PCF8563_Timer_Disable();
    EXPECT_TRUE(chip.int_released()) << "TIE clear must release INT";
}

TEST_F(DriverOnModel, ClkoutRunsAtTheChosenFrequencyWhenEnabled) {
    struct Case {
        std::uint16_t frequency;
        std::uint32_t hz;
    };
    const Case cases[] = {{1, 1}, {32, 32}, {1024, 1024}, {32768, 32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        PCF8563_CLKOUT_FrequencyHZ(c.frequency);
        PCF8563_CLKOUT_Enable();
        EXPECT_EQ(chip.clkout_hz(), c.hz);
#if PCF8563_BUILD_LINUX
        PCF8563_CLKOUT_Disable();
        EXPECT_EQ(chip.clkout_hz(), 0u);
#endif
    }
}

// The chip raises the other flag between the read and the write of a clear:
// it must still be set afterwards.
TEST_F(DriverOnModel, FlagClearKeepsAFlagRaisedDuringIt) {
    struct Case {
        const char* name;
        int second;                // start at 23:59:<second>, alarm at 00:00
        std::uint8_t timer_value;  // 1 Hz countdown
        int first_ms, race_ms;     // before the clear; inside its read
        std::uint8_t flag_before, flag_raised;
        void (*clear)();
    };
    const Case cases[] = {
        {"clear AF while TF rises", 59, 3, 1000, 3000, 0x08, 0x04, PCF8563_Cleare_AF_Flag},
        {"clear TF while AF rises", 57, 1, 1000, 2000, 0x04, 0x08, PCF8563_Cleare_TF_Flag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PCF8563_Init();
        PCF8563_Set_Time(23, 59, c.second);
        PCF8563_Set_Alarm(0, 0);
        PCF8563_Alarm_Enable();
        PCF8563_Set_Timer(1, c.timer_value);
        PCF8563_Timer_Enable();
        advance_ms(c.first_ms);
        ASSERT_EQ(chip_flags(), c.flag_before);

        bool raced = false;
        bus.after_read = [&](std::uint8_t reg, std::uint8_t value) {
            if (reg != 0x01 || raced) return;
            raced = true;
            EXPECT_EQ(value & 0x0C, c.flag_before);
            advance_ms(c.race_ms);
            EXPECT_EQ(chip_flags(), c.flag_before | c.flag_raised) << "the chip did not raise the flag";
        };
        c.clear();
        bus.after_read = nullptr;
        EXPECT_TRUE(raced);
        EXPECT_EQ(chip_flags(), c.flag_raised) << "the clear lost the flag raised during it";
    }
}

}  // namespace
