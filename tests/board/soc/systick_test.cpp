// SysTick against the programming manual: ticks, reloads and COUNTFLAG.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "model_harness.hpp"
#include "soc/rcc.hpp"
#include "soc/systick.hpp"

using boardtest::Harness;

namespace {

using namespace board::rcc;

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

}  // namespace
