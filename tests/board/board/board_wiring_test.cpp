// The board around the models: clock gating, the I2C1 remap and pin rules on the
// way to the module, PC9 reading the module's INT line, flash wait states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.hpp"
#include "board_bench.hpp"
#include "model_harness.hpp"

namespace {

using namespace board;

using namespace board::map::periph;
using Bench = boardtest::BoardBench;

class FakeModule final : public RtcModule {
public:
    explicit FakeModule(bool int_released) : released_(int_released) {}
    boardtest::RecordingTarget target;
    void start() override { target.start(); }
    bool address(std::uint8_t a) override { return target.address(a); }
    bool write_byte(std::uint8_t b) override { return target.write_byte(b); }
    std::uint8_t read_byte(bool ack) override { return target.read_byte(ack); }
    void stop() override { target.stop(); }
    std::optional<std::uint8_t> byte_on_sda() override { return target.byte_on_sda(); }
    bool int_released() override { return released_; }
    std::int64_t next_int_change_ns() override { return kNever; }

private:
    bool released_;
};

TEST(Wiring, RegistersOfAnUnclockedPeripheralReadZeroAndIgnoreWrites) {
    Bench bench;
    auto wr = [&](std::uint32_t o, std::uint32_t v) { bench.wr(o, v); };
    auto rd = [&](std::uint32_t o) { return bench.rd(o); };
    wr(kI2c1 + i2c::CR2, 8);
    EXPECT_EQ(rd(kI2c1 + i2c::CR2), 0u);
    EXPECT_EQ(rd(kGpioB + gpio::CRH), 0u);
    bench.clocks_on();
    EXPECT_EQ(rd(kGpioB + gpio::CRH), gpio::kResetCr);
    wr(kI2c1 + i2c::CR2, 8);
    EXPECT_EQ(rd(kI2c1 + i2c::CR2), 8u);
}

// A line is low while anyone pulls it; observers hear each change of level once.
TEST(Wiring, ALineIsTheWiredAndOfItsDrivers) {
    I2cWire wire;
    std::vector<std::string> heard;
    wire.add_observer([&](WireLine line, bool high, std::int64_t t) {
        heard.push_back((line == WireLine::Scl ? "SCL " : "SDA ") + std::to_string(high) + " @" + std::to_string(t));
    });
    wire.drive(WireLine::Sda, WireDriver::Target, true, 1);
    wire.drive(WireLine::Sda, WireDriver::Controller, true, 2);  // already low: nothing to hear
    wire.drive(WireLine::Sda, WireDriver::Target, false, 3);     // the controller still pulls
    EXPECT_FALSE(wire.high(WireLine::Sda));
    EXPECT_TRUE(wire.low_apart_from(WireLine::Sda, WireDriver::Target));
    EXPECT_FALSE(wire.low_apart_from(WireLine::Sda, WireDriver::Controller));
    wire.drive(WireLine::Sda, WireDriver::Controller, false, 4);
    wire.drive(WireLine::Scl, WireDriver::Gpio, false, 5);  // released already
    EXPECT_TRUE(wire.high(WireLine::Sda));
    EXPECT_TRUE(wire.high(WireLine::Scl));
    EXPECT_EQ(heard, (std::vector<std::string>{"SDA 0 @1", "SDA 1 @4"}));
}

// The lines are the wired-AND of everyone on them; I2C1's inputs stay connected
// whatever the pins' mode, so SR2.BUSY follows the lines, and the block's START
// waits for a free bus.
TEST(Wiring, BusLinesAreWiredAndAndBusyFollowsThem) {
    using Outcome = Bench::Outcome;
    struct Case {
        const char* name;
        bool remap;
        std::uint32_t pb8_pb9_nibble;
        std::uint32_t odr;  // PB9:PB8 latch bits
        bool stuck;
        std::uint32_t idr;  // PB9:PB8 as read back
        bool busy;
        Outcome outcome;
    };
    const Case cases[] = {
        {"remapped, AF open-drain", true, 0xF, 0, false, 3, false, Outcome::Ack},
        {"not remapped (PB6/PB7)", false, 0xF, 0, false, 3, false, Outcome::Nack},
        {"AF push-pull", true, 0xB, 0, false, 3, false, Outcome::Nack},
        {"GP open-drain, latches 1", true, 0x7, 3, false, 3, false, Outcome::Nack},
        {"GP open-drain, latches 0", true, 0x7, 0, false, 0, true, Outcome::NoStart},
        {"GP open-drain, SDA latch 0", true, 0x7, 1, false, 1, true, Outcome::NoStart},
        {"GP open-drain low, not remapped", false, 0x7, 0, false, 0, false, Outcome::Nack},
        {"GP push-pull, latches 0", true, 0x3, 0, false, 0, true, Outcome::NoStart},
        {"floating inputs", true, 0x4, 0, false, 3, false, Outcome::Nack},
        {"stuck SDA, AF open-drain", true, 0xF, 0, true, 1, true, Outcome::NoStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board::Config config;
        config.i2c_stuck = c.stuck;
        Bench bench(config);
        FakeModule module(true);
        bench.b.attach_module(&module);
        bench.clocks_on();
        bench.wr(kGpioB + gpio::ODR, c.odr << 8);
        bench.wr(kGpioB + gpio::CRH, (gpio::kResetCr & ~0xFFu) | c.pb8_pb9_nibble * 0x11);
        bench.wr(kAfio + afio::MAPR, (2u << 24) | (c.remap ? afio::MAPR_I2C1_REMAP : 0));
        EXPECT_EQ(bench.rd(kAfio + afio::MAPR) >> 24, 0u) << "SWJ_CFG reads back as 000 here";
        EXPECT_EQ((bench.rd(kGpioB + gpio::IDR) >> 8) & 3, c.idr);
        EXPECT_EQ((bench.rd(kI2c1 + i2c::SR2) & i2c::SR2_BUSY) != 0, c.busy) << "with PE = 0";
        EXPECT_EQ(bench.address_byte(), c.outcome);
        EXPECT_EQ(module.target.log, c.outcome == Outcome::Ack ? "S A2" : "");
    }
}

// BUSY is cleared by a STOP on the lines, not by the lines merely going high.
TEST(Wiring, BusyClearsOnAStopSeenOnTheLinesOnly) {
    Bench bench;
    bench.clocks_on();
    bench.wr(kAfio + afio::MAPR, afio::MAPR_I2C1_REMAP);
    bench.wr(kGpioB + gpio::ODR, 0x300);
    bench.wr(kGpioB + gpio::CRH, (gpio::kResetCr & ~0xFFu) | 0x77);  // both GP open-drain, released
    auto busy = [&] { return (bench.rd(kI2c1 + i2c::SR2) & i2c::SR2_BUSY) != 0; };
    auto pin = [&](unsigned p, bool high) { bench.wr(kGpioB + gpio::BSRR, high ? 1u << p : 1u << (p + 16)); };
    EXPECT_FALSE(busy());
    pin(8, false);  // SCL low, then SDA low, SCL high, SDA high: no STOP
    pin(9, false);
    EXPECT_TRUE(busy());
    pin(9, true);
    pin(8, true);
    EXPECT_TRUE(busy()) << "SDA rose while SCL was low: no STOP";
    pin(9, false);  // a START
    pin(9, true);   // and a STOP
    EXPECT_FALSE(busy());
}

// A one-byte read that never clears ACK acknowledges its byte, so the module
// goes on to the next one and drives its MSB: a 0 there holds SDA low, no STOP
// reaches the wire and the bus stays busy until the lines are clocked free.
TEST(Wiring, ATargetHoldingSdaBlocksTheStop) {
    struct Case {
        const char* name;
        std::uint8_t next_byte;
        bool blocked;
    };
    for (const Case& c : {Case{"next MSB 0", 0x11, true}, Case{"next MSB 1", 0x91, false}}) {
        SCOPED_TRACE(c.name);
        Bench bench;
        FakeModule module(true);
        module.target.data = {0x58, c.next_byte};
        bench.b.attach_module(&module);
        bench.clocks_on();
        bench.wr(kGpioB + gpio::CRH, (gpio::kResetCr & ~0xFFu) | 0xFF);
        bench.wr(kAfio + afio::MAPR, afio::MAPR_I2C1_REMAP);
        ASSERT_EQ(bench.address_byte(0xA3), Bench::Outcome::Ack);
        (void)bench.rd(kI2c1 + i2c::SR2);  // ADDR cleared with ACK still set
        bench.wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_ACK | i2c::CR1_STOP);
        bench.wait_us(300);
        EXPECT_EQ(bench.rd(kI2c1 + i2c::DR), 0x58u);
        EXPECT_EQ(module.target.log, c.blocked ? "S A3 58" : "S A3 58 P");
        EXPECT_EQ((bench.rd(kI2c1 + i2c::CR1) & i2c::CR1_STOP) != 0, c.blocked) << "STOP cleared only when seen";
        EXPECT_EQ((bench.rd(kI2c1 + i2c::SR2) & (i2c::SR2_BUSY | i2c::SR2_MSL)) != 0, c.blocked);
        EXPECT_EQ((bench.rd(kGpioB + gpio::IDR) >> 8) & 3, c.blocked ? 1u : 3u) << "SCL high, SDA held low";
        if (!c.blocked) continue;

        // Recovery: SCL clocked as a GP open-drain output until the module lets
        // go at the NACK slot, then a START and a STOP by hand.
        bench.wr(kGpioB + gpio::ODR, 0x300);
        bench.wr(kGpioB + gpio::CRH, (gpio::kResetCr & ~0xFFu) | 0x77);
        auto pin = [&](unsigned p, bool high) { bench.wr(kGpioB + gpio::BSRR, high ? 1u << p : 1u << (p + 16)); };
        std::uint32_t sda_bits = 0;
        for (int clock = 0; clock < 9; ++clock) {
            pin(8, false);
            sda_bits = (sda_bits << 1) | ((bench.rd(kGpioB + gpio::IDR) >> 9) & 1);
            pin(8, true);
        }
        EXPECT_EQ(sda_bits, ((c.next_byte & 0x7Fu) << 2) | 3u) << "bits 6..0, then the released ACK slot";
        EXPECT_EQ(module.target.reads, 2) << "the NACKed byte was the module's last";
        pin(9, false);
        pin(9, true);
        EXPECT_EQ(bench.rd(kI2c1 + i2c::SR2) & i2c::SR2_BUSY, 0u);
        EXPECT_EQ(bench.rd(kI2c1 + i2c::CR1) & i2c::CR1_STOP, 0u) << "the STOP seen at last";
        bench.wr(kGpioB + gpio::CRH, (gpio::kResetCr & ~0xFFu) | 0xFF);
        EXPECT_EQ(bench.address_byte(0xA2), Bench::Outcome::Ack) << "the bus works again";
    }
}

TEST(Wiring, Pc9ReadsTheIntLineThroughTheInputsPull) {
    struct Case {
        const char* name;
        bool released, pull_up;
        std::uint32_t expected;
    };
    for (const Case& c : {Case{"pull-up, released", true, true, 1}, Case{"pull-up, pulled low", false, true, 0},
                          Case{"pull-down, released", true, false, 0}}) {
        SCOPED_TRACE(c.name);
        Bench bench;
        FakeModule module(c.released);
        bench.b.attach_module(&module);
        bench.clocks_on();
        bench.wr(kGpioC + gpio::CRH, (gpio::kResetCr & ~0xF0u) | 0x80u);  // PC9 input with pull
        bench.wr(kGpioC + gpio::BSRR, c.pull_up ? 1u << 9 : 1u << 25);
        EXPECT_EQ((bench.rd(kGpioC + gpio::IDR) >> 9) & 1, c.expected);
    }
}

TEST(FlashWaitStates, TooFewWaitStatesForSysclkAreFlagged) {
    struct Case {
        std::uint32_t acr, sysclk;
        bool too_slow;
    };
    for (const Case& c : {Case{0x30, 8'000'000, false}, Case{0x30, 72'000'000, true}, Case{0x31, 48'000'000, false},
                          Case{0x31, 72'000'000, true}, Case{0x32, 72'000'000, false},
                          Case{0x34, 72'000'000, true}}) {  // 100 is reserved, not "two"
        SCOPED_TRACE(c.acr);
        FlashInterface flash;
        flash.write(flash::ACR, c.acr);
        EXPECT_EQ(flash.too_slow_for(c.sysclk), c.too_slow);
    }
}

}  // namespace
