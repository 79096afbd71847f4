// The 1 Hz time chain: BCD rollovers, leap years as the chip counts them, the
// century bit, exact lazy advancing, STOP and the per-transfer freeze.
#include <random>

#include "model_test_support.hpp"

namespace pcf8563sim::test {
namespace {

using Pcf8563ModelTimeChain = ChipTest;

struct Rollover {
    const char* name;
    Bcd before;
    bool century_before;
    Bcd after;  // one second later
    bool century_after;
};

void PrintTo(const Rollover& r, std::ostream* os) { *os << r.name; }

class Pcf8563ModelRollover : public ChipTest, public ::testing::WithParamInterface<Rollover> {};

TEST_P(Pcf8563ModelRollover, OneSecondLater) {
    const Rollover& r = GetParam();
    set_time(r.before, r.century_before);
    run_s(0.999);
    bool century = false;
    EXPECT_EQ(get_time(&century), r.before) << "ticked early";
    run_s(0.002);
    EXPECT_EQ(get_time(&century), r.after);
    EXPECT_EQ(century, r.century_after);
}

// {sec, min, hour, day, weekday, month, year}
INSTANTIATE_TEST_SUITE_P(
    /* no prefix */, Pcf8563ModelRollover,
    ::testing::Values(
        Rollover{
            "Seconds", {0x09, 0x00, 0x00, 0x01, 0, 0x01, 0x24}, false, {0x10, 0x00, 0x00, 0x01, 0, 0x01, 0x24}, false},
        Rollover{
            "Minute", {0x59, 0x09, 0x00, 0x01, 0, 0x01, 0x24}, false, {0x00, 0x10, 0x00, 0x01, 0, 0x01, 0x24}, false},
        Rollover{
            "Hour", {0x59, 0x59, 0x09, 0x01, 0, 0x01, 0x24}, false, {0x00, 0x00, 0x10, 0x01, 0, 0x01, 0x24}, false},
        Rollover{"DayAndWeekday6To0",
                 {0x59, 0x59, 0x23, 0x19, 6, 0x05, 0x24},
                 false,
                 {0x00, 0x00, 0x00, 0x20, 0, 0x05, 0x24},
                 false},
        Rollover{
            "Jan30", {0x59, 0x59, 0x23, 0x30, 2, 0x01, 0x24}, false, {0x00, 0x00, 0x00, 0x31, 3, 0x01, 0x24}, false},
        Rollover{
            "Jan31", {0x59, 0x59, 0x23, 0x31, 3, 0x01, 0x24}, false, {0x00, 0x00, 0x00, 0x01, 4, 0x02, 0x24}, false},
        Rollover{
            "Apr30", {0x59, 0x59, 0x23, 0x30, 2, 0x04, 0x24}, false, {0x00, 0x00, 0x00, 0x01, 3, 0x05, 0x24}, false},
        Rollover{"Sep30ToOct",
                 {0x59, 0x59, 0x23, 0x30, 1, 0x09, 0x24},
                 false,
                 {0x00, 0x00, 0x00, 0x01, 2, 0x10, 0x24},
                 false},
        Rollover{"Feb28Year23",
                 {0x59, 0x59, 0x23, 0x28, 2, 0x02, 0x23},
                 false,
                 {0x00, 0x00, 0x00, 0x01, 3, 0x03, 0x23},
                 false},
        Rollover{"Feb28Year24",
                 {0x59, 0x59, 0x23, 0x28, 3, 0x02, 0x24},
                 false,
                 {0x00, 0x00, 0x00, 0x29, 4, 0x02, 0x24},
                 false},
        Rollover{"Feb29Year24",
                 {0x59, 0x59, 0x23, 0x29, 4, 0x02, 0x24},
                 false,
                 {0x00, 0x00, 0x00, 0x01, 5, 0x03, 0x24},
                 false},
        Rollover{"Feb28Year00",
                 {0x59, 0x59, 0x23, 0x28, 1, 0x02, 0x00},
                 true,
                 {0x00, 0x00, 0x00, 0x29, 2, 0x02, 0x00},
                 true},
        // 0x10 and 0x12 catch a leap test on the raw byte instead of the BCD value.
        Rollover{"Feb28Year10",
                 {0x59, 0x59, 0x23, 0x28, 0, 0x02, 0x10},
                 false,
                 {0x00, 0x00, 0x00, 0x01, 1, 0x03, 0x10},
                 false},
        Rollover{"Feb28Year12",
                 {0x59, 0x59, 0x23, 0x28, 2, 0x02, 0x12},
                 false,
                 {0x00, 0x00, 0x00, 0x29, 3, 0x02, 0x12},
                 false},
        Rollover{"Dec31Year23",
                 {0x59, 0x59, 0x23, 0x31, 0, 0x12, 0x23},
                 false,
                 {0x00, 0x00, 0x00, 0x01, 1, 0x01, 0x24},
                 false},
        Rollover{"Year99CenturyToggles0To1",
                 {0x59, 0x59, 0x23, 0x31, 5, 0x12, 0x99},
                 false,
                 {0x00, 0x00, 0x00, 0x01, 6, 0x01, 0x00},
                 true},
        Rollover{"Year99CenturyToggles1To0",
                 {0x59, 0x59, 0x23, 0x31, 5, 0x12, 0x99},
                 true,
                 {0x00, 0x00, 0x00, 0x01, 6, 0x01, 0x00},
                 false}),
    [](const ::testing::TestParamInfo<Rollover>& info) { return std::string(info.param.name); });

TEST_F(Pcf8563ModelTimeChain, LongRunWithoutAccessesLandsOnTheExactSecond) {
    set_time({0x30, 0x15, 0x10, 0x27, 1, 0x02, 0x24});
    // 2 days, 13 h, 44 min, 29 s later.
    const std::int64_t span = ((2 * 24 + 13) * 3600 + 44 * 60 + 29) * kNsPerSecond;
    run_ns(span - 1);
    EXPECT_EQ(get_time(), (Bcd{0x58, 0x59, 0x23, 0x29, 3, 0x02, 0x24}));
    run_ns(1);
    EXPECT_EQ(get_time(), (Bcd{0x59, 0x59, 0x23, 0x29, 3, 0x02, 0x24}));
    run_s(1.0);
    EXPECT_EQ(get_time(), (Bcd{0x00, 0x00, 0x00, 0x01, 4, 0x03, 0x24}));
}

TEST_F(Pcf8563ModelTimeChain, ManySmallStepsDoNotDrift) {
    // Steps of a third of a second (not a whole number of crystal cycles).
    // A model that rounds each step to cycles drifts and misses the last tick.
    set_time({0x00, 0x00, 0x00, 0x01, 0, 0x01, 0x24});
    const std::int64_t start = clock.now_ns();
    for (std::int64_t k = 1; k <= 3 * 3600; ++k) {
        clock.set_ns(start + k * kNsPerSecond / 3 - (k == 3 * 3600 ? 1 : 0));
        chip.peek(0x02);
    }
    EXPECT_EQ(get_time().min, 0x59);
    run_ns(1);
    EXPECT_EQ(get_time(), (Bcd{0x00, 0x00, 0x01, 0x01, 0, 0x01, 0x24}));
}

TEST(Pcf8563ModelFastForward, LongJumpsEqualSecondBySecondStepping) {
    // The model skips runs of seconds and minutes at once; that must never
    // differ from stepping every second, for valid and invalid register
    // contents alike and with the alarm armed.
    std::mt19937 rng(31122099);
    for (int round = 0; round < 12; ++round) {
        ManualClock clock;
        Chip jumping(clock, UnusedBits::Zeros);
        std::array<std::uint8_t, 11> regs{};  // 02h..0Ch
        for (auto& r : regs) r = static_cast<std::uint8_t>(rng());
        if (round % 3 != 0) {  // mostly valid time and date
            regs = {static_cast<std::uint8_t>(0x50 + rng() % 10),
                    static_cast<std::uint8_t>(0x50 + rng() % 10),
                    0x23,
                    static_cast<std::uint8_t>(0x27 + rng() % 3),
                    static_cast<std::uint8_t>(rng() % 7),
                    static_cast<std::uint8_t>(rng() % 2 ? 0x02 : 0x12),
                    static_cast<std::uint8_t>(rng() % 2 ? 0x99 : 0x24),
                    static_cast<std::uint8_t>(rng() % 60 / 10 * 16 + rng() % 10),
                    static_cast<std::uint8_t>(0x80 | rng()),
                    0x80,
                    0x80};
        }
        for (int i = 0; i < 11; ++i) jumping.write_register(static_cast<std::uint8_t>(0x02 + i), regs[i]);
        Chip stepping = jumping;
        for (int chunk = 0; chunk < 6; ++chunk) {
            const int seconds = 1 + static_cast<int>(rng() % 15000);
            for (int s = 0; s < seconds; ++s) {
                clock.advance_ns(kNsPerSecond);
                stepping.peek(0x02);
            }
            ASSERT_EQ(jumping.peek_all(), stepping.peek_all()) << "round " << round << " chunk " << chunk;
            jumping.write_register(0x01, 0x00);
            stepping.write_register(0x01, 0x00);
        }
    }
}

TEST_F(Pcf8563ModelTimeChain, StopHoldsTimeAndRestartsAfterHalfASecond) {
    chip.write_register(0x0D, 0x83);  // CLKOUT 1 Hz
    chip.write_register(0x00, 0x20);  // STOP
    EXPECT_EQ(chip.clkout_hz(), 0u) << "1 Hz CLKOUT must stop with STOP";
    chip.write_register(0x0D, 0x80);
    EXPECT_EQ(chip.clkout_hz(), 32768u) << "32.768 kHz keeps running during STOP";
    set_time({0x00, 0x00, 0x12, 0x01, 0, 0x01, 0x24});
    run_s(10.3);
    EXPECT_EQ(get_time().sec, 0x00);
    chip.write_register(0x00, 0x00);
    run_s(0.5078);
    EXPECT_EQ(get_time().sec, 0x00);
    run_s(0.0002);  // 0.5080 s after release
    EXPECT_EQ(get_time().sec, 0x01);
    run_s(0.9997);
    EXPECT_EQ(get_time().sec, 0x01);
    run_s(0.0002);
    EXPECT_EQ(get_time().sec, 0x02);
}

TEST_F(Pcf8563ModelTimeChain, ReadTransferStraddlingATickSeesOneInstant) {
    set_time({0x59, 0x59, 0x23, 0x31, 5, 0x12, 0x99});
    run_s(0.9);
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrWrite));
    ASSERT_TRUE(chip.i2c_write_byte(0x02));
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrRead));
    std::array<std::uint8_t, 7> b{};
    for (int i = 0; i < 7; ++i) {
        run_s(0.05);  // the tick falls between two of these bytes
        b[i] = chip.i2c_read_byte(i < 6);
    }
    const std::array<std::uint8_t, 7> expected = {0x59, 0x59, 0x23, 0x31, 0x05, 0x12, 0x99};
    const std::array<std::uint8_t, 7> fields = {0x7F, 0x7F, 0x3F, 0x3F, 0x07, 0x9F, 0xFF};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(b[i] & fields[i], expected[i]) << "byte " << i;
    EXPECT_EQ(chip.peek(0x02) & 0x7F, 0x59) << "frozen until STOP";
    chip.i2c_stop();
    bool century = false;
    EXPECT_EQ(get_time(&century), (Bcd{0x00, 0x00, 0x00, 0x01, 6, 0x01, 0x00}));
    EXPECT_TRUE(century);
}

TEST_F(Pcf8563ModelTimeChain, TickDuringAWriteIsAppliedToTheNewTime) {
    set_time({0x00, 0x00, 0x08, 0x01, 0, 0x01, 0x24});
    run_s(0.95);
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrWrite));
    ASSERT_TRUE(chip.i2c_write_byte(0x02));
    for (std::uint8_t v : {0x00, 0x00, 0x12, 0x15, 0x03, 0x06, 0x24}) {
        run_s(0.01);
        ASSERT_TRUE(chip.i2c_write_byte(v));
    }
    chip.i2c_stop();
    EXPECT_EQ(get_time(), (Bcd{0x01, 0x00, 0x12, 0x15, 3, 0x06, 0x24}));
}

TEST_F(Pcf8563ModelTimeChain, TransferLongerThanASecondLosesTheSecondTick) {
    set_time({0x10, 0x00, 0x00, 0x01, 0, 0x01, 0x24});
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrRead));
    run_s(2.5);
    chip.i2c_read_byte(false);
    chip.i2c_stop();
    EXPECT_EQ(get_time().sec, 0x11);
    run_s(0.6);  // the divider kept its phase: the next tick is at 3.0 s
    EXPECT_EQ(get_time().sec, 0x12);
}

TEST_F(Pcf8563ModelTimeChain, TimerIsNotFrozenByATransfer) {
    chip.write_register(0x0F, 200);
    chip.write_register(0x0E, 0x80);  // 4096 Hz
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrWrite));
    ASSERT_TRUE(chip.i2c_write_byte(0x0F));
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrRead));
    const std::uint8_t first = chip.i2c_read_byte(false);
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrWrite));
    ASSERT_TRUE(chip.i2c_write_byte(0x0F));
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrRead));
    run_ns(cycles_ns(10 * 8));
    const std::uint8_t second = chip.i2c_read_byte(false);
    chip.i2c_stop();
    EXPECT_EQ(first - second, 10);
}

}  // namespace
}  // namespace pcf8563sim::test
