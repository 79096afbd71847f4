// The RCC model against the reference manual: the clock tree and its delays, and no crystal.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "model_harness.hpp"
#include "soc/rcc.hpp"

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

}  // namespace
