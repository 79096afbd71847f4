// Register set-ups the reference manual forbids, and accesses to registers that
// are not there: a trace line each, and a bus error under --strict.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "board.hpp"
#include "test_files.hpp"
#include "usart.hpp"

namespace {

using namespace board;

constexpr std::uint32_t kI2c1 = 0x5400, kUsart2 = 0x4400, kRcc = 0x21000, kFlash = 0x22000;

struct Bench {
    explicit Bench(bool strict, const std::string& trace_path) : trace(trace_path), b(config(strict), &trace) {
        wr(kRcc + rcc::APB1ENR, rcc::APB1_I2C1 | rcc::APB1_USART2);
    }
    static Board::Config config(bool strict) {
        Board::Config c;
        c.strict = strict;
        return c;
    }
    std::uint32_t rd(std::uint32_t offset) { return b.periph_read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t v) { b.periph_write(offset, 4, v); }
    void wait_us(int us) {
        for (int i = 0; i < us; ++i) {
            b.timebase().add_cycles(8);
            (void)rd(kRcc + rcc::CFGR);
        }
    }
    veskel::Trace trace;
    Board b;
};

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
void i2c_enabled(Bench& t) { i2c_set_up(t, 40, 9); }

void usart_on(Bench& t, std::uint32_t brr) {
    t.wr(kUsart2 + usart::CR1, usart::CR1_UE);
    t.wr(kUsart2 + usart::BRR, brr);
    t.wr(kUsart2 + usart::CR1, usart::CR1_UE | usart::CR1_TE);
}

const Case kCases[] = {
    {"CCR, TRISE and CR1 in the manual's order", [](Bench& t) { i2c_enabled(t); }, "", 0, false},
    {"CCR written while PE=1",
     [](Bench& t) {
         i2c_enabled(t);
         t.wr(kI2c1 + i2c::CCR, 180);
     },
     "WARN I2C1 CCR written while PE=1", 0x4000541C, true},
    {"TRISE written while PE=1",
     [](Bench& t) {
         i2c_enabled(t);
         t.wr(kI2c1 + i2c::TRISE, 37);
     },
     "WARN I2C1 TRISE written while PE=1", 0x40005420, true},
    {"CR1 written while a STOP is pending",
     [](Bench& t) {
         i2c_enabled(t);
         t.wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_START);
         t.wait_us(20);  // SB
         t.wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_STOP);
         t.wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_STOP | i2c::CR1_ACK);
     },
     "WARN I2C1 CR1 written while a STOP is pending", 0x40005400, true},
    // RM0008 26.6.8: standard mode up to 100 kHz; 26.6.9: TRISE the mode's maximum rise time.
    {"SCL at 200 kHz in standard mode", [](Bench& t) { i2c_start(t, 20, 9); },
     "WARN I2C1 SCL 200000 Hz above 100 kHz in standard mode", 0x40005400, true},
    {"standard mode at 100 kHz", [](Bench& t) { i2c_start(t, 40, 9); }, "", 0, false},
    {"fast mode below 400 kHz, TRISE for 300 ns",
     [](Bench& t) { i2c_start(t, i2c::CCR_FS | 7, 3); },  // 8 MHz / (3 x 7) = 381 kHz
     "", 0, false},
    {"fast mode above 400 kHz", [](Bench& t) { i2c_start(t, i2c::CCR_FS | 6, 3); },
     "WARN I2C1 SCL 444444 Hz above 400 kHz in fast mode", 0x40005400, true},
    {"TRISE of fast mode in standard mode", [](Bench& t) { i2c_start(t, 40, 3); },
     "WARN I2C1 TRISE 3 where standard mode at FREQ 8 MHz wants 9", 0x40005400, true},
    {"a bad clock set-up not started", [](Bench& t) { i2c_set_up(t, 20, 3); }, "", 0, false},
    // RM0008 27.3.4: USARTDIV below 1 leaves no room for 16x oversampling.
    {"USART BRR below 16", [](Bench& t) { usart_on(t, 0x0F); },
     "WARN USART2 BRR 0x000f: USARTDIV below 1, too fast for 16x oversampling", 0x4000440C, true},
    {"USART at fPCLK / 16, the fastest", [](Bench& t) { usart_on(t, 0x10); }, "", 0, false},
    {"APB1 at 64 MHz (HSI/2 x16, APB1 /1)",
     [](Bench& t) {
         t.wr(kRcc + rcc::CFGR, 0xEu << rcc::CFGR_PLLMUL_SHIFT);
         t.wr(kRcc + rcc::CR, t.rd(kRcc + rcc::CR) | rcc::CR_PLLON);
         t.wait_us(300);
         t.wr(kRcc + rcc::CFGR, (0xEu << rcc::CFGR_PLLMUL_SHIFT) | rcc::SW_PLL);
         t.wait_us(10);
     },
     "WARN RCC APB1 clock 64000000 Hz above 36 MHz", 0x40021000, false},  // the switch, in time
    {"APB1 at 32 MHz (HSI/2 x16, APB1 /2)",
     [](Bench& t) {
         t.wr(kRcc + rcc::CFGR, (0xEu << rcc::CFGR_PLLMUL_SHIFT) | (4u << rcc::CFGR_PPRE1_SHIFT));
         t.wr(kRcc + rcc::CR, t.rd(kRcc + rcc::CR) | rcc::CR_PLLON);
         t.wait_us(300);
         t.wr(kRcc + rcc::CFGR, (0xEu << rcc::CFGR_PLLMUL_SHIFT) | (4u << rcc::CFGR_PPRE1_SHIFT) | rcc::SW_PLL);
         t.wait_us(10);
     },
     "", 0, false},
    {"a block nobody models (I2C2)", [](Bench& t) { (void)t.rd(0x5800); }, "UNMAPPED R 0x40005800", 0x40005800, false},
    {"past I2C1's last register", [](Bench& t) { t.wr(kI2c1 + 0x24, 1); }, "UNMAPPED W 0x40005424", 0x40005424, true},
    {"a reserved FLASH offset", [](Bench& t) { (void)t.rd(kFlash + 0x18); }, "UNMAPPED R 0x40022018", 0x40022018,
     false},
    {"an unclocked block's register reads 0, nothing more", [](Bench& t) { (void)t.rd(0x4400); }, "", 0, false},
};

TEST(RegisterRules, EachForbiddenSetUpAndUnmappedAccessIsTracedAndFaultsUnderStrict) {
    for (const Case& c : kCases) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (strict ? ", --strict" : ""));
            testsupport::TempDir dir;
            std::uint32_t address = 0;
            bool is_write = false, pending = false;
            {
                Bench bench(strict, dir.file("trace"));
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
