// RCC, SysTick, NVIC and GPIO models against the reference and programming manuals, and the
// memory that exception frames live in.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "board.hpp"
#include "frame_memory.hpp"
#include "gpio.hpp"
#include "model_harness.hpp"
#include "nvic.hpp"
#include "rcc.hpp"
#include "systick.hpp"

using boardtest::Harness;

namespace {

using namespace board::rcc;

TEST(RccModel, ClockTreeUpTo72MHzWithRealisticDelays) {
    board::BusTime time;
    board::Rcc rcc(time, true);
    Harness h(rcc, time);
    EXPECT_EQ(h.read(CR) & 0xFF, 0x83u);
    EXPECT_EQ(rcc.hclk_hz(), 8'000'000u);
    h.set(CR, CR_HSEON);
    EXPECT_FALSE(h.read(CR) & CR_HSERDY);
    h.advance_ns(kHseStartupNs - 1);
    EXPECT_FALSE(h.read(CR) & CR_HSERDY);
    h.advance_ns(1);
    EXPECT_TRUE(h.read(CR) & CR_HSERDY);
    h.write(CFGR, 0x001D0400);  // PLL: HSE x9, APB1 /2
    h.set(CR, CR_PLLON);
    h.write(CFGR, 0x00050400);  // PLL fields are locked while the PLL runs
    EXPECT_EQ(h.read(CFGR), 0x001D0400u);
    h.set(CFGR, SW_PLL);  // not locked yet: the switch waits
    h.advance_ns(kPllLockNs / 2);
    EXPECT_EQ(h.read(CFGR) & 0xC, 0u);
    EXPECT_TRUE(h.poll(CR, CR_PLLRDY));
    h.advance_ns(kSwitchNs);
    EXPECT_EQ(h.read(CFGR), 0x001D040Au);
    EXPECT_EQ(rcc.sysclk_hz(), 72'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 36'000'000u);
    h.clear(CR, CR_PLLON);  // cannot stop the PLL that drives SYSCLK
    EXPECT_TRUE(h.read(CR) & CR_PLLON);
}

TEST(RccModel, WithoutACrystalHseNeverStarts) {
    board::BusTime time;
    board::Rcc rcc(time, false);
    Harness h(rcc, time);
    h.set(CR, CR_HSEON);
    EXPECT_FALSE(h.poll(CR, CR_HSERDY, 500'000'000));
}

TEST(SysTickModel, OneMillisecondTicksAt72MHzAndCountflag) {
    board::BusTime time;
    boardtest::FixedClocks clocks;
    board::SysTick st(time, clocks);
    Harness h(st, time);
    std::vector<std::int64_t> ticks;
    st.on_tick = [&] { ticks.push_back(time.ns); };
    h.write(board::systick::LOAD, 71'999);
    h.write(board::systick::VAL, 0);
    h.write(board::systick::CTRL, 7);
    h.advance_ns(3'000'000);
    EXPECT_EQ(ticks, (std::vector<std::int64_t>{1'000'000, 2'000'000, 3'000'000}));
    EXPECT_TRUE(h.read(board::systick::CTRL) & board::systick::CTRL_COUNTFLAG);
    EXPECT_FALSE(h.read(board::systick::CTRL) & board::systick::CTRL_COUNTFLAG) << "the read clears it";
    h.advance_ns(500'000);
    EXPECT_EQ(h.read(board::systick::VAL), 36'000u);
}

TEST(NvicModel, FourPriorityBitsGroupingAndMasks) {
    board::Nvic nvic;
    nvic.write(0x41C, 0xFF000000, 0xFF000000);  // IPR byte of IRQ 31
    EXPECT_EQ(nvic.read(0x41C), 0xF0000000u) << "bits [3:0] are not implemented";
    nvic.write(0xD0C, 0x05FA0300, 0xFFFFFFFF);
    EXPECT_EQ(nvic.read(0xD0C), 0xFA050300u);
    nvic.write(0xD0C, 0x12340700, 0xFFFFFFFF);  // no VECTKEY: ignored
    EXPECT_EQ(nvic.read(0xD0C), 0xFA050300u);

    nvic.write(0x100, 1u << 31, 0xFFFFFFFF);  // enable I2C1_EV (IRQ 31)
    nvic.set_irq_level(31, true);
    board::Masks masked;
    masked.primask = true;
    EXPECT_EQ(nvic.exception_to_take(masked), 0);
    EXPECT_TRUE(nvic.pending_held_by_masks(masked));
    EXPECT_EQ(nvic.exception_to_take({}), 16 + 31);
    nvic.activate(16 + 31);
    // SysTick at the same group priority does not pre-empt; at a higher one it does.
    nvic.write(0xD20, 0xF0000000, 0xFF000000);
    nvic.set_pending(board::exc::SysTick);
    EXPECT_EQ(nvic.exception_to_take({}), 0);
    nvic.write(0xD20, 0x00000000, 0xFF000000);
    nvic.write(0x41C, 0x10000000, 0xFF000000);
    EXPECT_EQ(nvic.exception_to_take({}), board::exc::SysTick);
    // A level request still asserted pends again at exception return.
    EXPECT_EQ(nvic.deactivate_current(), 16 + 31);
    EXPECT_TRUE(nvic.is_pending(16 + 31));
}

// The priority the active exceptions hold the core at is kept between
// entries and returns: a priority byte or PRIGROUP written while they are
// active, and a return, must each move it.
TEST(NvicModel, ActivePriorityFollowsWritesWhileActiveAndReturns) {
    using board::exc::PendSV;
    using board::exc::SysTick;
    board::Nvic nvic;
    nvic.write(0x100, 0x3, 0xFFFFFFFF);         // IRQ 0 and 1 enabled
    nvic.write(0x400, 0x00007040, 0x0000FFFF);  // IRQ 0 at 0x40, IRQ 1 at 0x70
    nvic.write(0xD20, 0x60600000, 0xFFFF0000);  // PendSV and SysTick at 0x60
    nvic.activate(board::exc::Irq0 + 1);
    nvic.set_pending(PendSV);
    EXPECT_EQ(nvic.exception_to_take({}), PendSV);
    nvic.write(0x400, 0x00002000, 0x0000FF00);  // the active IRQ 1 raised to 0x20
    EXPECT_EQ(nvic.exception_to_take({}), 0);
    nvic.write(0x400, 0x00007000, 0x0000FF00);  // and back to 0x70
    EXPECT_EQ(nvic.exception_to_take({}), PendSV);
    nvic.write(0xD0C, 0x05FA0400, 0xFFFFFFFF);  // PRIGROUP 4: 0x60 and 0x70 share group 0x60
    EXPECT_EQ(nvic.exception_to_take({}), 0);
    nvic.write(0xD0C, 0x05FA0000, 0xFFFFFFFF);
    ASSERT_EQ(nvic.exception_to_take({}), PendSV);
    nvic.activate(PendSV);
    nvic.set_pending(SysTick);
    EXPECT_EQ(nvic.exception_to_take({}), 0) << "SysTick is at PendSV's priority";
    EXPECT_EQ(nvic.deactivate_current(), PendSV);
    EXPECT_EQ(nvic.exception_to_take({}), SysTick) << "IRQ 1 alone holds the core at 0x70";
    board::Masks basepri;
    basepri.basepri = 0x50;
    EXPECT_EQ(nvic.exception_to_take(basepri), 0);
    EXPECT_EQ(nvic.deactivate_current(), board::exc::Irq0 + 1);
    nvic.set_pending(board::exc::Irq0 + 1);
    EXPECT_EQ(nvic.exception_to_take({}), SysTick) << "the highest priority first";
    nvic.activate(SysTick);
    EXPECT_EQ(nvic.exception_to_take({}), 0);
    nvic.write(0x400, 0x00000000, 0x000000FF);  // IRQ 0 at 0, active
    nvic.activate(board::exc::Irq0);
    nvic.reset();
    nvic.write(0x100, 0x2, 0xFFFFFFFF);
    nvic.set_pending(board::exc::Irq0 + 1);
    EXPECT_EQ(nvic.exception_to_take({}), board::exc::Irq0 + 1) << "reset leaves nothing active";
}

TEST(GpioModel, InputLevelsThroughPullsAndTheOutsideWorld) {
    struct Case {
        const char* name;
        std::uint32_t nibble;
        bool odr, driven_low, external_pull_up, expected;
    };
    const Case cases[] = {
        {"pull-up, line released", 0x8, true, false, false, true},
        {"pull-up, chip pulls low", 0x8, true, true, false, false},
        {"pull-down, line released", 0x8, false, false, false, false},
        {"floating, nothing outside", 0x4, true, false, false, false},
        {"floating, board pull-up", 0x4, false, false, true, true},
        {"open-drain output released", 0x7, true, false, true, true},
        {"open-drain output low", 0x7, false, false, true, false},
        {"analog", 0x0, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board::GpioPort port;
        port.environment = [&](unsigned) { return board::PinEnvironment{c.driven_low, c.external_pull_up}; };
        port.write(board::gpio::CRH, (board::gpio::kResetCr & ~0xF0u) | (c.nibble << 4));  // pin 9
        port.write(board::gpio::BSRR, c.odr ? (1u << 9) : (1u << 25));
        EXPECT_EQ((port.read(board::gpio::IDR) >> 9) & 1, c.expected ? 1u : 0u);
    }
}

// Frames wholly in SRAM move in one copy: the same words and the same answer
// as word by word, also where a frame leaves SRAM (a stacking error stores what
// fits) or wraps at 2^32 (below a stack pointer of 0).
TEST(FrameMemory, FramesMoveAsWordByWord) {
    using namespace board::map;
    std::vector<std::uint8_t> flash(kFlashSize), sram_fast(kSramSize);
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < sram_fast.size(); ++i) sram_fast[i] = static_cast<std::uint8_t>(i * 13);
    std::vector<std::uint8_t> sram_words = sram_fast;
    board::FrameMemory fast(flash, sram_fast), words(flash, sram_words);
    struct Case {
        const char* where;
        std::uint32_t address;
        bool written, read;  // whole frame
    };
    const Case cases[] = {
        {"inside SRAM", kSramBase + 0x1000, true, true},
        {"at the top of SRAM", kSramBase + kSramSize - 32, true, true},
        {"over the top of SRAM", kSramBase + kSramSize - 16, false, false},
        {"below SRAM", kSramBase - 16, false, false},
        {"wrapping at 2^32", 0xFFFFFFF0u, false, false},
        {"below a stack pointer of 0", 0xFFFFFFE0u, false, false},
        {"flash", kFlashBase + 0x100, false, true},
        {"the flash alias at 0", 0x100, false, true},
        {"peripherals", 0x40000000u, false, false},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::array<std::uint32_t, 8> frame{};
        for (auto& w : frame) w = seed++ * 0x01010101u;
        EXPECT_EQ(fast.write_frame(c.address, frame), c.written);
        EXPECT_EQ(words.StackMemory::write_frame(c.address, frame), c.written);
        EXPECT_EQ(sram_fast, sram_words);
        std::array<std::uint32_t, 8> by_copy{}, by_words{};
        EXPECT_EQ(fast.read_frame(c.address, by_copy), c.read);
        EXPECT_EQ(words.StackMemory::read_frame(c.address, by_words), c.read);
        EXPECT_EQ(by_copy, by_words);
        if (c.written) {
            EXPECT_EQ(by_copy, frame);
        }
        // A frame that leaves SRAM at one end: the words on the SRAM side are stored.
        std::uint32_t stored = 0;
        if (c.address == kSramBase + kSramSize - 16) {
            std::memcpy(&stored, sram_fast.data() + kSramSize - 16, 4);
            EXPECT_EQ(stored, frame[0]);
        }
        if (c.address == kSramBase - 16) {
            std::memcpy(&stored, sram_fast.data(), 4);
            EXPECT_EQ(stored, frame[4]);
        }
    }
}

}  // namespace
