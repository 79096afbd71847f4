// Register set-ups the reference manual forbids, and accesses to registers that
// are not there: a trace line each, and a bus error under --strict.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "board/board.hpp"
#include "board_bench.hpp"
#include "test_files.hpp"

namespace {

using namespace board;

using namespace board::map::periph;

using Bench = boardtest::BoardBench;

Board::Config config(bool strict) {
    Board::Config c;
    c.strict = strict;
    return c;
}

struct Case {
    const char* name;
    std::function<void(Bench&)> run;
    std::string line;       // the trace line after the time; empty: none
    std::uint32_t address;  // of the bus error under --strict
    bool is_write;
};

// PCLK1 is the 8 MHz HSI: FREQ 8, CCR 40 (100 kHz), TRISE 8 + 1 in standard mode.
void i2c_set_up(Bench& t, std::uint32_t ccr, std::uint32_t trise) {
    t.wr(kI2c1 + i2c::CR2, 8);
    t.wr(kI2c1 + i2c::CCR, ccr);
    t.wr(kI2c1 + i2c::TRISE, trise);
    t.wr(kI2c1 + i2c::CR1, i2c::CR1_PE);
}
void i2c_enabled(Bench& t) { i2c_set_up(t, 40, 9); }

// The clock set-up is looked at when a START puts SCL on the bus (twice: once).
void i2c_start(Bench& t, std::uint32_t ccr, std::uint32_t trise) {
    i2c_set_up(t, ccr, trise);
    for (int i = 0; i < 2; ++i) {
        t.wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_START);
        t.wait_us(200);
        t.wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_STOP);
        t.wait_us(200);
    }
}

void usart_on(Bench& t, std::uint32_t brr) {
    t.wr(kUsart2 + usart::CR1, usart::CR1_UE);
    t.wr(kUsart2 + usart::BRR, brr);
    t.wr(kUsart2 + usart::CR1, usart::CR1_UE | usart::CR1_TE);
}

const Case kCases[] = {
    {.name = "CCR, TRISE and CR1 in the manual's order",
     .run = [](Bench& t) { i2c_enabled(t); },
     .line = "",
     .address = 0,
     .is_write = false},
    {.name = "CCR written while PE=1",
     .run =
         [](Bench& t) {
             i2c_enabled(t);
             t.wr(kI2c1 + i2c::CCR, 180);
         },
     .line = "WARN I2C1 CCR written while PE=1",
     .address = 0x4000541C,
     .is_write = true},
    {.name = "TRISE written while PE=1",
     .run =
         [](Bench& t) {
             i2c_enabled(t);
             t.wr(kI2c1 + i2c::TRISE, 37);
         },
     .line = "WARN I2C1 TRISE written while PE=1",
     .address = 0x40005420,
     .is_write = true},
    {.name = "CR1 written while a STOP is pending",
     .run =
         [](Bench& t) {
             i2c_enabled(t);
             t.wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_START);
             t.wait_us(20);  // SB
             t.wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_STOP);
             t.wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_STOP | i2c::CR1_ACK);
         },
     .line = "WARN I2C1 CR1 written while a STOP is pending",
     .address = 0x40005400,
     .is_write = true},
    // RM0008 26.6.8: standard mode up to 100 kHz; 26.6.9: TRISE the mode's maximum rise time.
    {.name = "SCL at 200 kHz in standard mode",
     .run = [](Bench& t) { i2c_start(t, 20, 9); },
     .line = "WARN I2C1 SCL 200000 Hz above 100 kHz in standard mode",
     .address = 0x40005400,
     .is_write = true},
    {.name = "standard mode at 100 kHz",
     .run = [](Bench& t) { i2c_start(t, 40, 9); },
     .line = "",
     .address = 0,
     .is_write = false},
    {.name = "fast mode below 400 kHz, TRISE for 300 ns",
     .run = [](Bench& t) { i2c_start(t, i2c::CCR_FS | 7, 3); },  // 8 MHz / (3 x 7) = 381 kHz
     .line = "",
     .address = 0,
     .is_write = false},
    {.name = "fast mode above 400 kHz",
     .run = [](Bench& t) { i2c_start(t, i2c::CCR_FS | 6, 3); },
     .line = "WARN I2C1 SCL 444444 Hz above 400 kHz in fast mode",
     .address = 0x40005400,
     .is_write = true},
    {.name = "TRISE of fast mode in standard mode",
     .run = [](Bench& t) { i2c_start(t, 40, 3); },
     .line = "WARN I2C1 TRISE 3 where standard mode at FREQ 8 MHz wants 9",
     .address = 0x40005400,
     .is_write = true},
    {.name = "a bad clock set-up not started",
     .run = [](Bench& t) { i2c_set_up(t, 20, 3); },
     .line = "",
     .address = 0,
     .is_write = false},
    // RM0008 27.3.4: USARTDIV below 1 leaves no room for 16x oversampling.
    {.name = "USART BRR below 16",
     .run = [](Bench& t) { usart_on(t, 0x0F); },
     .line = "WARN USART2 BRR 0x000f: USARTDIV below 1, too fast for 16x oversampling",
     .address = 0x4000440C,
     .is_write = true},
    {.name = "USART at fPCLK / 16, the fastest",
     .run = [](Bench& t) { usart_on(t, 0x10); },
     .line = "",
     .address = 0,
     .is_write = false},
    {.name = "APB1 at 64 MHz (HSI/2 x16, APB1 /1)",
     .run =
         [](Bench& t) {
             t.wr(kRcc + rcc::CFGR, 0xEu << rcc::CFGR_PLLMUL_SHIFT);
             t.wr(kRcc + rcc::CR, t.rd(kRcc + rcc::CR) | rcc::CR_PLLON);
             t.wait_us(300);
             t.wr(kRcc + rcc::CFGR, (0xEu << rcc::CFGR_PLLMUL_SHIFT) | rcc::SW_PLL);
             t.wait_us(10);
         },
     .line = "WARN RCC APB1 clock 64000000 Hz above 36 MHz",
     .address = 0x40021000,
     .is_write = false},  // the switch, in time
    {.name = "APB1 at 32 MHz (HSI/2 x16, APB1 /2)",
     .run =
         [](Bench& t) {
             t.wr(kRcc + rcc::CFGR, (0xEu << rcc::CFGR_PLLMUL_SHIFT) | (4u << rcc::CFGR_PPRE1_SHIFT));
             t.wr(kRcc + rcc::CR, t.rd(kRcc + rcc::CR) | rcc::CR_PLLON);
             t.wait_us(300);
             t.wr(kRcc + rcc::CFGR, (0xEu << rcc::CFGR_PLLMUL_SHIFT) | (4u << rcc::CFGR_PPRE1_SHIFT) | rcc::SW_PLL);
             t.wait_us(10);
         },
     .line = "",
     .address = 0,
     .is_write = false},
    {.name = "a block nobody models (I2C2)",
     .run = [](Bench& t) { (void)t.rd(0x5800); },
     .line = "UNMAPPED R 0x40005800",
     .address = 0x40005800,
     .is_write = false},
    {.name = "past I2C1's last register",
     .run = [](Bench& t) { t.wr(kI2c1 + 0x24, 1); },
     .line = "UNMAPPED W 0x40005424",
     .address = 0x40005424,
     .is_write = true},
    {.name = "a reserved FLASH offset",
     .run = [](Bench& t) { (void)t.rd(kFlash + 0x18); },
     .line = "UNMAPPED R 0x40022018",
     .address = 0x40022018,
     .is_write = false},
    {.name = "an unclocked block's register reads 0, nothing more",
     .run = [](Bench& t) { (void)t.rd(0x4400); },
     .line = "",
     .address = 0,
     .is_write = false},
};

TEST(RegisterRules, EachForbiddenSetUpAndUnmappedAccessIsTracedAndFaultsUnderStrict) {
    for (const Case& c : kCases) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (strict ? ", --strict" : ""));
            testsupport::TempDir dir;
            std::uint32_t address = 0;
            bool is_write = false, pending = false;
            {
                Bench bench(config(strict), dir.file("trace"));
                bench.wr(kRcc + rcc::APB1ENR, rcc::APB1_I2C1 | rcc::APB1_USART2);
                c.run(bench);
                pending = bench.b.take_bus_error(address, is_write);
            }
            const std::string trace = testsupport::read_file(dir.file("trace"));
            if (c.line.empty()) {
                EXPECT_EQ(trace, "");
                EXPECT_FALSE(pending);
                continue;
            }
            const auto blank = trace.find(' ');
            ASSERT_NE(blank, std::string::npos) << trace;
            EXPECT_EQ(trace.substr(blank + 1), c.line + "\n");
            EXPECT_EQ(pending, strict);
            if (!strict) continue;
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(is_write, c.is_write);
        }
    }
}

}  // namespace
