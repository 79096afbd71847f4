// The NVIC and SCB against the programming manual: priorities, grouping, masks, active priority.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/nvic.hpp"

namespace {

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

}  // namespace
