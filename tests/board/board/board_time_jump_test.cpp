// A long jump of emulated time with SysTick running (interrupts masked for
// ever, say): every wrap on the way is taken in one step, since the pending
// bit and COUNTFLAG are set once however many wraps there were. The board's
// work must not grow with the length of the jump.
#include <gtest/gtest.h>

#include "board/board.hpp"

namespace {

using namespace board;

TEST(BoardTimeJump, AnHourOfSysTickWrapsIsOneStep) {
    Board b{Board::Config{}, nullptr};
    constexpr std::uint32_t kSysTick = map::kSysTickOffset;
    // 1 ms periods on the 8 MHz reset clock.
    b.scs_write(kSysTick + systick::LOAD, 4, 7999);
    b.scs_write(kSysTick + systick::VAL, 4, 0);
    b.scs_write(kSysTick + systick::CTRL, 4, systick::CTRL_ENABLE | systick::CTRL_TICKINT | systick::CTRL_CLKSOURCE);

    const std::uint64_t before = b.activity();
    b.timebase().add_cycles(8'000'000ull * 3600 + 2000);  // an hour and 250 us
    b.sync();
    EXPECT_LE(b.activity() - before, 2u) << "one step per wrap";
    EXPECT_TRUE(b.nvic().is_pending(exc::SysTick));
    EXPECT_TRUE(b.scs_read(kSysTick + systick::CTRL, 4) & systick::CTRL_COUNTFLAG);
    EXPECT_EQ(b.scs_read(kSysTick + systick::VAL, 4), 6000u) << "reloaded 3 600 000 times, then 2000 ticks down";

    // The next wrap is where the count says, not one the jump left behind.
    b.nvic().clear_pending(exc::SysTick);
    b.timebase().add_cycles(5999);
    b.sync();
    EXPECT_FALSE(b.nvic().is_pending(exc::SysTick));
    b.timebase().add_cycles(1);
    b.sync();
    EXPECT_TRUE(b.nvic().is_pending(exc::SysTick));
}

}  // namespace
