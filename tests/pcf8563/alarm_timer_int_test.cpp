// Alarm, countdown timer, AF/TF write rules, the INT line in level and pulse
// mode, and next_int_change_ns as a sleep hint that is never late.
#include "model_test_support.hpp"

namespace pcf8563sim::test {
namespace {

using Pcf8563ModelAlarm = ChipTest;
using Pcf8563ModelTimer = ChipTest;
using Pcf8563ModelInt = ChipTest;

constexpr std::uint8_t kOff = 0x80;  // AE: field not compared

void set_alarm(Chip& chip, std::uint8_t min, std::uint8_t hour, std::uint8_t day, std::uint8_t weekday) {
    chip.write_register(0x09, min);
    chip.write_register(0x0A, hour);
    chip.write_register(0x0B, day);
    chip.write_register(0x0C, weekday);
}

TEST_F(Pcf8563ModelAlarm, SetOnTheStepIntoAMatchAndRearmedAfterClearing) {
    set_alarm(chip, 0x30, kOff, kOff, kOff);
    chip.write_register(0x01, 0x02);  // AIE
    set_time({0x58, 0x29, 0x10, 0x01, 0, 0x01, 0x24});
    const std::int64_t match_at = clock.now_ns() + 2 * kNsPerSecond;
    EXPECT_LE(chip.next_int_change_ns(), match_at);
    clock.set_ns(match_at - 1);
    EXPECT_TRUE(chip.int_released());
    EXPECT_EQ(control2() & 0x08, 0);
    clock.set_ns(match_at);
    EXPECT_FALSE(chip.int_released());
    EXPECT_EQ(control2() & 0x08, 0x08);

    run_s(10);
    chip.write_register(0x01, 0x02 | 0x04);  // AF = 0 clears it; TF = 1 leaves TF alone
    EXPECT_TRUE(chip.int_released());
    run_s(49.5);  // 10:30:59.5: still the matching minute, no new step into it
    EXPECT_EQ(control2() & 0x08, 0);
    run_s(3600 - 60);
    EXPECT_EQ(control2() & 0x08, 0) << "11:29:59.5";
    run_s(0.5);
    EXPECT_EQ(control2() & 0x08, 0x08) << "11:30:00";
    EXPECT_FALSE(chip.int_released());
}

TEST_F(Pcf8563ModelAlarm, WritesThatMakeTheTimeMatchSetNothing) {
    set_alarm(chip, 0x30, 0x10, kOff, kOff);
    set_time({0x05, 0x30, 0x10, 0x01, 0, 0x01, 0x24});
    run_s(20);
    EXPECT_EQ(control2() & 0x08, 0) << "time written into the match";
    set_time({0x05, 0x45, 0x08, 0x01, 0, 0x01, 0x24});
    set_alarm(chip, 0x45, 0x08, kOff, kOff);
    run_s(20);
    EXPECT_EQ(control2() & 0x08, 0) << "alarm written onto the current time";
}

TEST_F(Pcf8563ModelAlarm, LongJumpsThatPassTheMatchSetAf) {
    // The model skips whole minutes at once between accesses; a skipped
    // match must still be seen, and only once it has really been reached.
    set_alarm(chip, 0x45, 0x11, kOff, kOff);
    set_time({0x30, 0x00, 0x10, 0x01, 0, 0x01, 0x24});
    run_s(40 * 60);  // 10:40:30
    EXPECT_EQ(control2() & 0x08, 0);
    run_s(3600);  // 11:40:30
    EXPECT_EQ(control2() & 0x08, 0) << "minute passed in the wrong hour";
    run_s(5 * 60);  // 11:45:30
    EXPECT_EQ(control2() & 0x08, 0x08);
    chip.write_register(0x01, 0x00);
    run_s(23 * 3600 + 59 * 60 + 29.5);  // 11:44:59.5 next day
    EXPECT_EQ(control2() & 0x08, 0);
    run_s(10 * 3600);
    EXPECT_EQ(control2() & 0x08, 0x08);
    EXPECT_EQ(get_time(), (Bcd{0x59, 0x44, 0x21, 0x02, 1, 0x01, 0x24}));
}

struct AlarmCase {
    const char* name;
    std::uint8_t min, hour, day, weekday;  // alarm registers
    Bcd start;
    int days;  // how long to run
    int expected_fires;
    Bcd first_fire;
};

void PrintTo(const AlarmCase& c, std::ostream* os) { *os << c.name; }

class Pcf8563ModelAlarmFields : public ChipTest, public ::testing::WithParamInterface<AlarmCase> {};

// Runs from one INT hint to the next, clearing AF at each alarm; also checks
// that the hint is never late.
TEST_P(Pcf8563ModelAlarmFields, FiresOnceForEachStepIntoAMatch) {
    const AlarmCase& c = GetParam();
    set_alarm(chip, c.min, c.hour, c.day, c.weekday);
    chip.write_register(0x01, 0x02);
    set_time(c.start);
    const std::int64_t end = clock.now_ns() + c.days * 86400 * kNsPerSecond;
    int fires = 0;
    Bcd first{};
    while (clock.now_ns() < end) {
        const std::int64_t next = chip.next_int_change_ns();
        if (next == INT64_MAX) break;
        ASSERT_GT(next, clock.now_ns());
        clock.set_ns(next - 1);
        ASSERT_TRUE(chip.int_released()) << "INT changed before the hint";
        clock.set_ns(next);
        if (!chip.int_released()) {
            if (fires++ == 0) first = get_time();
            chip.write_register(0x01, 0x02);
        }
    }
    EXPECT_EQ(fires, c.expected_fires);
    if (c.expected_fires > 0) {
        EXPECT_EQ(first, c.first_fire);
    }
}

INSTANTIATE_TEST_SUITE_P(
    /* no prefix */, Pcf8563ModelAlarmFields,
    ::testing::Values(
        AlarmCase{"MinuteOnlyHourly",
                  0x30,
                  kOff,
                  kOff,
                  kOff,
                  {0x00, 0x00, 0x00, 0x01, 1, 0x01, 0x24},
                  1,
                  24,
                  {0x00, 0x30, 0x00, 0x01, 1, 0x01, 0x24}},
        AlarmCase{"HourOnlyOncePerDay",
                  kOff,
                  0x05,
                  kOff,
                  kOff,
                  {0x00, 0x00, 0x00, 0x01, 1, 0x01, 0x24},
                  2,
                  2,
                  {0x00, 0x00, 0x05, 0x01, 1, 0x01, 0x24}},
        AlarmCase{"HourAndMinuteDaily",
                  0x15,
                  0x07,
                  kOff,
                  kOff,
                  {0x00, 0x00, 0x00, 0x01, 1, 0x01, 0x24},
                  3,
                  3,
                  {0x00, 0x15, 0x07, 0x01, 1, 0x01, 0x24}},
        AlarmCase{"WeekdayWeekly",
                  0x00,
                  0x00,
                  kOff,
                  3,
                  {0x00, 0x00, 0x00, 0x01, 1, 0x01, 0x24},
                  14,
                  2,
                  {0x00, 0x00, 0x00, 0x03, 3, 0x01, 0x24}},
        AlarmCase{"DayMonthly",
                  0x00,
                  0x12,
                  0x15,
                  kOff,
                  {0x00, 0x00, 0x00, 0x01, 1, 0x01, 0x24},
                  62,
                  2,
                  {0x00, 0x00, 0x12, 0x15, 1, 0x01, 0x24}},
        AlarmCase{"AllFieldsMustMatch", 0x00, 0x00, 0x10, 5, {0x00, 0x00, 0x00, 0x01, 1, 0x01, 0x24}, 62, 0, {}},
        AlarmCase{"AllAeSetIsOff", 0x80, 0x80, 0x80, 0x80, {0x50, 0x59, 0x23, 0x31, 1, 0x12, 0x24}, 2, 0, {}}),
    [](const ::testing::TestParamInfo<AlarmCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ timer

struct TimerCase {
    const char* name;
    std::uint8_t td;
    std::uint8_t n;
    std::int64_t source_cycles;  // 32.768 kHz cycles per source period
};

void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class Pcf8563ModelTimerSources : public ChipTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(Pcf8563ModelTimerSources, PeriodCountdownAndReload) {
    const TimerCase& c = GetParam();
    chip.write_register(0x01, 0x01);  // TIE, level mode
    chip.write_register(0x0F, c.n);
    chip.write_register(0x0E, static_cast<std::uint8_t>(0x80 | c.td));
    const std::int64_t start = clock.now_ns();  // cycle 0
    const std::int64_t period = c.n * c.source_cycles;
    EXPECT_LE(chip.next_int_change_ns(), start + cycles_ns(period));

    // Live count: n after the start, n - 1 one source period later.
    clock.set_ns(start + cycles_ns(c.source_cycles / 2));
    EXPECT_EQ(chip.peek(0x0F), c.n);
    clock.set_ns(start + cycles_ns(c.source_cycles + c.source_cycles / 2));
    EXPECT_EQ(chip.peek(0x0F), c.n - 1);

    clock.set_ns(start + cycles_ns(period) - 1);
    EXPECT_EQ(control2() & 0x04, 0);
    EXPECT_TRUE(chip.int_released());
    clock.set_ns(start + cycles_ns(period));
    EXPECT_EQ(control2() & 0x04, 0x04);
    EXPECT_FALSE(chip.int_released());
    EXPECT_EQ(chip.peek(0x0F), c.n) << "reloaded";

    chip.write_register(0x01, 0x01 | 0x08);  // TF = 0 clears; AF = 1 is no change
    EXPECT_TRUE(chip.int_released());
    EXPECT_LE(chip.next_int_change_ns(), start + cycles_ns(2 * period));
    clock.set_ns(start + cycles_ns(2 * period) - 1);
    EXPECT_EQ(control2() & 0x04, 0);
    clock.set_ns(start + cycles_ns(2 * period));
    EXPECT_EQ(control2() & 0x04, 0x04) << "second period after the automatic reload";
}

INSTANTIATE_TEST_SUITE_P(/* no prefix */, Pcf8563ModelTimerSources,
                         ::testing::Values(TimerCase{"Source4096Hz", 0x00, 40, 8},
                                           TimerCase{"Source64Hz", 0x01, 2, 512},
                                           TimerCase{"Source1Hz", 0x02, 3, 32768},
                                           TimerCase{"Source1Per60Hz", 0x03, 2, 60 * 32768}),
                         [](const ::testing::TestParamInfo<TimerCase>& info) { return std::string(info.param.name); });

TEST_F(Pcf8563ModelTimer, LiveCountReadsNDownToOneThenReloads) {
    chip.write_register(0x0F, 3);
    chip.write_register(0x0E, 0x82);  // 1 Hz
    run_s(0.5);
    std::vector<int> seen;
    for (int i = 0; i < 7; ++i) {
        seen.push_back(chip.read_register(0x0F));
        run_s(1);
    }
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1, 3, 2, 1, 3}));
}

TEST_F(Pcf8563ModelTimer, ZeroValueOrTeClearStopsIt) {
    chip.write_register(0x0F, 2);
    chip.write_register(0x0E, 0x02);  // TE = 0
    run_s(10);
    EXPECT_EQ(control2() & 0x04, 0);
    EXPECT_EQ(chip.peek(0x0F), 2);

    chip.write_register(0x0E, 0x82);
    run_s(2);
    EXPECT_EQ(control2() & 0x04, 0x04);
    chip.write_register(0x01, 0x00);
    chip.write_register(0x0F, 0);  // n = 0 stops a running timer
    run_s(10);
    EXPECT_EQ(control2() & 0x04, 0);
    EXPECT_EQ(chip.peek(0x0F), 0);
    EXPECT_EQ(chip.next_int_change_ns(), INT64_MAX);
}

TEST_F(Pcf8563ModelTimer, StopStallsTheTimer) {
    chip.write_register(0x0F, 2);
    chip.write_register(0x0E, 0x82);
    run_s(1.5);
    chip.write_register(0x00, 0x20);
    run_s(10);
    EXPECT_EQ(control2() & 0x04, 0);
    EXPECT_EQ(chip.peek(0x0F), 1);
    chip.write_register(0x00, 0x00);
    run_s(0.6);
    EXPECT_EQ(control2() & 0x04, 0x04);
}

// ------------------------------------------------------------------ AF/TF and INT

TEST_F(Pcf8563ModelInt, WritingOneNeverSetsAFlagAndZeroClearsOnlyItsOwn) {
    chip.write_register(0x01, 0x1F);
    EXPECT_EQ(control2(), 0x13);
    // Raise both flags: alarm on minute 01, timer at 4096 Hz with n = 1.
    set_alarm(chip, 0x01, kOff, kOff, kOff);
    set_time({0x59, 0x00, 0x00, 0x01, 0, 0x01, 0x24});
    chip.write_register(0x0F, 1);
    chip.write_register(0x0E, 0x80);
    run_s(1);
    chip.write_register(0x0E, 0x00);
    EXPECT_EQ(control2(), 0x1F);
    chip.write_register(0x01, 0x17);  // AF = 0
    EXPECT_EQ(control2(), 0x17);
    chip.write_register(0x01, 0x1B);  // TF = 0, AF = 1 does not set it back
    EXPECT_EQ(control2(), 0x13);
}

struct IntCase {
    const char* name;
    std::uint8_t control2;  // written with AF = TF = 1 set beforehand; 0 bits clear them
    bool low;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

class Pcf8563ModelIntLogic : public ChipTest, public ::testing::WithParamInterface<IntCase> {};

TEST_P(Pcf8563ModelIntLogic, FollowsEnablesAndFlags) {
    set_alarm(chip, 0x01, kOff, kOff, kOff);
    set_time({0x59, 0x00, 0x00, 0x01, 0, 0x01, 0x24});
    chip.write_register(0x0F, 1);
    chip.write_register(0x0E, 0x80);
    run_s(1);
    chip.write_register(0x0E, 0x00);  // timer off: TF stays as written from now on
    run_s(0.01);                      // and the last INT pulse is over
    ASSERT_EQ(control2() & 0x0C, 0x0C);
    chip.write_register(0x01, GetParam().control2);
    EXPECT_EQ(chip.int_released(), !GetParam().low);
}

// TI_TP 10, AF 08, TF 04, AIE 02, TIE 01
INSTANTIATE_TEST_SUITE_P(
    /* no prefix */, Pcf8563ModelIntLogic,
    ::testing::Values(IntCase{"FlagsWithoutEnables", 0x0C, false}, IntCase{"AlarmEnabled", 0x0E, true},
                      IntCase{"TimerEnabledLevel", 0x0D, true}, IntCase{"AlarmEnabledAfCleared", 0x06, false},
                      IntCase{"TimerEnabledTfCleared", 0x09, false}, IntCase{"BothEnabledBothCleared", 0x03, false},
                      IntCase{"BothEnabledOnlyTf", 0x07, true}, IntCase{"PulseModeAfterThePulse", 0x1D, false},
                      IntCase{"PulseModeAlarmHoldsIt", 0x1F, true}),
    [](const ::testing::TestParamInfo<IntCase>& info) { return std::string(info.param.name); });

struct PulseCase {
    const char* name;
    std::uint8_t td, n;
    std::int64_t period_cycles, low_cycles;
};

void PrintTo(const PulseCase& c, std::ostream* os) { *os << c.name; }

class Pcf8563ModelIntPulse : public ChipTest, public ::testing::WithParamInterface<PulseCase> {};

TEST_P(Pcf8563ModelIntPulse, LowForTheTableWidthEachPeriodWhileTfStaysSet) {
    const PulseCase& c = GetParam();
    chip.write_register(0x01, 0x11);  // TI_TP, TIE
    chip.write_register(0x0F, c.n);
    chip.write_register(0x0E, static_cast<std::uint8_t>(0x80 | c.td));
    for (int k = 1; k <= 2; ++k) {
        const std::int64_t end = k * c.period_cycles;
        clock.set_ns(cycles_ns(end) - 1);
        EXPECT_TRUE(chip.int_released()) << "period " << k;
        clock.set_ns(cycles_ns(end));
        EXPECT_FALSE(chip.int_released()) << "period " << k;
        EXPECT_EQ(chip.next_int_change_ns(), cycles_ns(end + c.low_cycles));
        clock.set_ns(cycles_ns(end + c.low_cycles) - 1);
        EXPECT_FALSE(chip.int_released()) << "period " << k;
        clock.set_ns(cycles_ns(end + c.low_cycles));
        EXPECT_TRUE(chip.int_released()) << "period " << k;
        EXPECT_EQ(control2() & 0x04, 0x04) << "TF is not cleared by the pulse";
    }
}

INSTANTIATE_TEST_SUITE_P(/* no prefix */, Pcf8563ModelIntPulse,
                         ::testing::Values(PulseCase{"Source4096HzN1", 0x00, 1, 8, 4},
                                           PulseCase{"Source4096HzN5", 0x00, 5, 40, 8},
                                           PulseCase{"Source64HzN1", 0x01, 1, 512, 256},
                                           PulseCase{"Source64HzN3", 0x01, 3, 1536, 512},
                                           PulseCase{"Source1HzN1", 0x02, 1, 32768, 512},
                                           PulseCase{"Source1Per60HzN1", 0x03, 1, 60 * 32768, 512}),
                         [](const ::testing::TestParamInfo<PulseCase>& info) { return std::string(info.param.name); });

TEST_F(Pcf8563ModelInt, ClearingTfEndsThePulse) {
    chip.write_register(0x01, 0x11);
    chip.write_register(0x0F, 1);
    chip.write_register(0x0E, 0x82);
    run_s(1.005);
    EXPECT_FALSE(chip.int_released());
    chip.write_register(0x01, 0x11 & ~0x04);
    EXPECT_TRUE(chip.int_released());
}

// Walks every crystal cycle and checks that INT never changes before the hint
// the model gave, and that the hints make progress through every edge.
void expect_hints_never_late(Chip& chip, ManualClock& clock, std::int64_t until_ns, int expected_edges) {
    int edges = 0;
    bool level = chip.int_released();
    while (clock.now_ns() < until_ns) {
        const std::int64_t hint = chip.next_int_change_ns();
        ASSERT_GT(hint, clock.now_ns());
        if (hint == INT64_MAX) break;
        const std::int64_t now_cycle = clock.now_ns() * 32768 / kNsPerSecond;
        for (std::int64_t c = now_cycle + 1; cycles_ns(c) < hint; ++c) {
            clock.set_ns(cycles_ns(c));
            ASSERT_EQ(chip.int_released(), level) << "INT changed at cycle " << c << " before the hint " << hint;
        }
        clock.set_ns(hint);
        if (chip.int_released() != level) ++edges;
        level = chip.int_released();
    }
    EXPECT_EQ(edges, expected_edges);
}

TEST_F(Pcf8563ModelInt, HintIsNeverLateInPulseMode) {
    chip.write_register(0x01, 0x11);
    chip.write_register(0x0F, 1);
    chip.write_register(0x0E, 0x81);  // 64 Hz: 1/128 s low every 1/64 s
    // Up to the end of the 128th pulse (2 s + 1/128 s).
    expect_hints_never_late(chip, clock, cycles_ns(128 * 512 + 256), 128 * 2);
}

TEST_F(Pcf8563ModelInt, HintIsNeverLateWithAlarmAndLevelTimer) {
    set_alarm(chip, 0x01, kOff, kOff, kOff);
    set_time({0x58, 0x00, 0x00, 0x01, 0, 0x01, 0x24});
    chip.write_register(0x01, 0x03);
    chip.write_register(0x0F, 100);
    chip.write_register(0x0E, 0x80);  // 4096 Hz, TF after 100/4096 s and then held
    expect_hints_never_late(chip, clock, 3 * kNsPerSecond, 1);
    EXPECT_FALSE(chip.int_released());
    EXPECT_EQ(chip.next_int_change_ns(), INT64_MAX) << "TF and AF hold INT low until the host clears them";
}

TEST_F(Pcf8563ModelInt, NoHintWhenNothingCanChange) {
    chip.write_register(0x01, 0x03);  // enables, but alarm all AE and timer off
    EXPECT_EQ(chip.next_int_change_ns(), INT64_MAX);
    set_alarm(chip, 0x05, kOff, kOff, kOff);
    EXPECT_NE(chip.next_int_change_ns(), INT64_MAX);
    chip.write_register(0x00, 0x20);  // STOP: time does not move
    EXPECT_EQ(chip.next_int_change_ns(), INT64_MAX);
}

TEST_F(Pcf8563ModelInt, ClkoutFollowsFeAndFd) {
    const std::uint32_t hz[] = {32768, 1024, 32, 1};
    for (std::uint8_t fd = 0; fd < 4; ++fd) {
        chip.write_register(0x0D, static_cast<std::uint8_t>(0x80 | fd));
        EXPECT_EQ(chip.clkout_hz(), hz[fd]);
        chip.write_register(0x0D, fd);
        EXPECT_EQ(chip.clkout_hz(), 0u);
    }
}

}  // namespace
}  // namespace pcf8563sim::test
