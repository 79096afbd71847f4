// Registers and the I2C target: power-on values, unused bits, the register
// pointer, address match and robustness against any call sequence.
#include <random>

#include "model_test_support.hpp"

namespace pcf8563sim::test {
namespace {

using Pcf8563ModelBus = ChipTest;

constexpr std::array<std::uint8_t, 16> kPowerOnImplemented = {0x08, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x01,
                                                              0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x03, 0x00};
// What each register reads with every x and N bit as one.
constexpr std::array<std::uint8_t, 16> kPowerOnUnusedOnes = {0x5F, 0xE0, 0x80, 0x80, 0xC0, 0xC1, 0xF8, 0x61,
                                                             0x00, 0x80, 0xC0, 0xC0, 0xF8, 0xFC, 0x7F, 0x00};

TEST(Pcf8563ModelPowerOn, RegistersOutputsAndPointer) {
    ManualClock clock;
    Chip ones(clock);
    Chip zeros(clock, UnusedBits::Zeros);
    EXPECT_EQ(ones.peek_all(), kPowerOnUnusedOnes);
    EXPECT_EQ(zeros.peek_all(), kPowerOnImplemented);
    EXPECT_TRUE(ones.int_released());
    EXPECT_EQ(ones.clkout_hz(), 32768u);
    EXPECT_EQ(ones.pointer(), 0);
    EXPECT_EQ(ones.next_int_change_ns(), INT64_MAX);

    // power_on() restores the same state after use.
    ones.write_register(0x01, 0x13);
    ones.write_register(0x0D, 0x00);
    ones.write_register(0x05, 0x17);
    ones.power_on();
    EXPECT_EQ(ones.peek_all(), kPowerOnUnusedOnes);
    EXPECT_EQ(ones.pointer(), 0);
}

TEST(Pcf8563ModelUnusedBits, OnlyImplementedBitsAreStored) {
    ManualClock clock;
    Chip zeros(clock, UnusedBits::Zeros);
    for (std::uint8_t r = 0; r < 16; ++r) zeros.write_register(r, 0xFF);
    // AF and TF cannot be set by a write; 0Fh reads the live count (timer
    // stopped: STOP is set, so it holds n = FFh).
    constexpr std::array<std::uint8_t, 16> kAllOnes = {0xA8, 0x13, 0xFF, 0x7F, 0x3F, 0x3F, 0x07, 0x9F,
                                                       0xFF, 0xFF, 0xBF, 0xBF, 0x87, 0x83, 0x83, 0xFF};
    EXPECT_EQ(zeros.peek_all(), kAllOnes);

    Chip ones(clock, UnusedBits::Ones);
    for (std::uint8_t r = 0; r < 16; ++r) ones.write_register(r, 0x00);
    constexpr std::array<std::uint8_t, 16> kAllZeros = {0x57, 0xE0, 0x00, 0x80, 0xC0, 0xC0, 0xF8, 0x60,
                                                        0x00, 0x00, 0x40, 0x40, 0x78, 0x7C, 0x7C, 0x00};
    EXPECT_EQ(ones.peek_all(), kAllZeros);
    EXPECT_EQ(ones.unused_bits(), UnusedBits::Ones);
}

TEST_F(Pcf8563ModelBus, WritingZeroClearsVl) {
    EXPECT_EQ(chip.peek(0x02) & 0x80, 0x80);
    chip.write_register(0x02, 0x45);
    EXPECT_EQ(chip.peek(0x02), 0x45);
}

TEST_F(Pcf8563ModelBus, PointerSurvivesStopAndAutoIncrements) {
    set_time({0x07, 0x06, 0x05, 0x04, 3, 0x02, 0x01});
    chip.write_register(0x09, 0x33);
    // S A2 02 P, then S A3 + 7 bytes P, then S A3 + 1 byte P.
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrWrite));
    ASSERT_TRUE(chip.i2c_write_byte(0x02));
    chip.i2c_stop();
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrRead));
    std::array<std::uint8_t, 7> b{};
    for (int i = 0; i < 7; ++i) b[i] = chip.i2c_read_byte(i < 6);
    chip.i2c_stop();
    EXPECT_EQ(b, (std::array<std::uint8_t, 7>{0x07, 0x86, 0xC5, 0xC4, 0xFB, 0x62, 0x01}));
    EXPECT_EQ(chip.pointer(), 0x09);
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrRead));
    EXPECT_EQ(chip.i2c_read_byte(false), 0x33);
    chip.i2c_stop();
}

TEST_F(Pcf8563ModelBus, PointerWrapsAfter0FAndIgnoresTheUpperNibble) {
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrWrite));
    ASSERT_TRUE(chip.i2c_write_byte(0xFE));  // register 0Eh
    ASSERT_TRUE(chip.i2c_write_byte(0x02));  // 0Eh: TD = 10
    ASSERT_TRUE(chip.i2c_write_byte(0x05));  // 0Fh: n = 5
    ASSERT_TRUE(chip.i2c_write_byte(0x00));  // 00h: TESTC cleared
    chip.i2c_stop();
    EXPECT_EQ(chip.peek(0x0E) & 0x83, 0x02);
    EXPECT_EQ(chip.peek(0x0F), 0x05);
    EXPECT_EQ(chip.peek(0x00) & 0xA8, 0x00);
    EXPECT_EQ(chip.pointer(), 0x01);
}

TEST_F(Pcf8563ModelBus, RegisterLevelAccessIsOneTransferThatMovesThePointer) {
    chip.write_register(0x19, 0x42);  // upper nibble ignored: 09h
    EXPECT_EQ(chip.peek(0x09), 0x42);
    EXPECT_EQ(chip.pointer(), 0x0A);
    EXPECT_EQ(chip.read_register(0x09), 0x42);
    EXPECT_EQ(chip.pointer(), 0x0A);
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrRead));
    EXPECT_EQ(chip.i2c_read_byte(false), chip.peek(0x0A));
    chip.i2c_stop();
}

TEST_F(Pcf8563ModelBus, OtherAddressesAreNotAnsweredAndChangeNothing) {
    const auto before = chip.peek_all();
    for (int a = 0; a < 256; ++a) {
        if (a == kAddrWrite || a == kAddrRead) continue;
        chip.i2c_start();
        EXPECT_FALSE(chip.i2c_address(static_cast<std::uint8_t>(a))) << a;
        EXPECT_FALSE(chip.i2c_write_byte(0x05));
        EXPECT_FALSE(chip.i2c_write_byte(0x17));
        EXPECT_EQ(chip.i2c_read_byte(true), 0xFF);
        chip.i2c_stop();
    }
    EXPECT_EQ(chip.peek_all(), before);
    EXPECT_EQ(chip.pointer(), 0);
    // A transfer to another device does not freeze the clock.
    chip.i2c_start();
    EXPECT_FALSE(chip.i2c_address(0xD0));
    run_s(1.5);
    EXPECT_EQ(chip.peek(0x02) & 0x7F, 0x01);
    chip.i2c_stop();
}

TEST_F(Pcf8563ModelBus, CallsOutOfOrderAreHarmless) {
    EXPECT_EQ(chip.i2c_read_byte(true), 0xFF);  // no START, no address
    EXPECT_FALSE(chip.i2c_write_byte(0x03));
    EXPECT_FALSE(chip.i2c_address(kAddrWrite));  // address without START
    chip.i2c_stop();
    chip.i2c_stop();
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrRead));
    EXPECT_FALSE(chip.i2c_write_byte(0x00)) << "a read transfer takes no data";
    EXPECT_FALSE(chip.i2c_address(kAddrWrite)) << "second address byte without START";
    chip.i2c_read_byte(false);
    EXPECT_EQ(chip.i2c_read_byte(true), 0xFF) << "after the master's NACK the target lets go";
    chip.i2c_stop();
    EXPECT_EQ(chip.pointer(), 1);
    EXPECT_EQ(chip.peek_all(), (std::array<std::uint8_t, 16>{0x5F, 0xE0, 0x80, 0x80, 0xC0, 0xC1, 0xF8, 0x61, 0x00, 0x80,
                                                             0xC0, 0xC0, 0xF8, 0xFC, 0x7F, 0x00}));
}

TEST(Pcf8563ModelRobustness, RandomCallSequencesKeepTheChipConsistent) {
    // Any sequence must be free of undefined behaviour (the sanitizers watch),
    // keep the pointer in range and store nothing outside the implemented bits.
    constexpr std::array<std::uint8_t, 16> kImplemented = {0xA8, 0x1F, 0xFF, 0x7F, 0x3F, 0x3F, 0x07, 0x9F,
                                                           0xFF, 0xFF, 0xBF, 0xBF, 0x87, 0x83, 0x83, 0xFF};
    ManualClock clock;
    Chip chip(clock, UnusedBits::Zeros);
    std::mt19937 rng(20240229);
    for (int i = 0; i < 20000; ++i) {
        const auto byte = static_cast<std::uint8_t>(rng());
        switch (rng() % 9) {
        case 0: chip.i2c_start(); break;
        case 1: chip.i2c_address(rng() % 2 ? byte : static_cast<std::uint8_t>(0xA2 | (byte & 1))); break;
        case 2: chip.i2c_write_byte(byte); break;
        case 3: chip.i2c_read_byte(byte & 1); break;
        case 4: chip.i2c_stop(); break;
        case 5: chip.write_register(byte, static_cast<std::uint8_t>(rng())); break;
        case 6: chip.read_register(byte); break;
        case 7: clock.advance_ns(static_cast<std::int64_t>(rng() % 3'000'000'000u)); break;
        default:
            EXPECT_GT(chip.next_int_change_ns(), clock.now_ns());
            chip.int_released();
            chip.clkout_hz();
            break;
        }
        ASSERT_LT(chip.pointer(), 16);
        if (i % 64 == 0) {
            const auto regs = chip.peek_all();
            for (int r = 0; r < 16; ++r) ASSERT_EQ(regs[r] & ~kImplemented[r], 0) << "register " << r;
        }
    }
}

}  // namespace
}  // namespace pcf8563sim::test
