// The NVIC and SCB against the programming manual: priorities, grouping, masks, active priority.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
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

// Reset from the register table: whatever software and the exception model did,
// every register reads its rule's reset value, and whatever reads other than 0
// has a rule. The state behind the registers goes with them.
TEST(NvicModel, EveryRegisterReadsItsRuleAfterReset) {
    using namespace board::scs;
    using board::exc::Irq0;
    constexpr std::uint32_t kAll = 0xFFFFFFFF;
    const board::RegisterTable table = board::Nvic::registers();
    const board::Nvic fresh;
    board::Nvic nvic;
    for (std::uint32_t word : {0u, 4u}) {
        nvic.write(ISER + word, kAll, kAll);
        nvic.write(ISPR + word, kAll, kAll);
    }
    for (std::uint32_t offset = IPR; offset < IPR + board::kIrqCount; offset += 4) nvic.write(offset, kAll, kAll);
    for (std::uint32_t offset : {SHPR1, SHPR2, SHPR3, VTOR, SCR, CCR, SHCSR}) nvic.write(offset, kAll, kAll);
    nvic.write(AIRCR, 0x05FA0700, kAll);
    nvic.write(ICSR, (1u << 31) | (1u << 28) | (1u << 26), kAll);  // NMI, PendSV, SysTick pended
    nvic.set_irq_level(5, true);
    nvic.activate(Irq0 + 3);              // IABR0
    nvic.activate(Irq0 + 40);             // IABR1, VECTACTIVE
    nvic.activate(board::exc::SysTick);   // SHCSR's active bits; group priority 0 under PRIGROUP 7
    nvic.record_fault(kAll, 0x20001234);  // CFSR, MMFAR, BFAR
    nvic.record_hardfault(HFSR_FORCED | HFSR_DEBUGEVT);

    const std::uint32_t kFixed[] = {ICTR, CPUID, STIR};
    for (const board::RegisterRule& r : table) {
        if (std::find(std::begin(kFixed), std::end(kFixed), r.offset) != std::end(kFixed)) continue;
        EXPECT_NE(nvic.read(r.offset), r.reset) << r.name << " was not moved away from its reset value";
    }
    for (std::uint32_t offset = 0; offset < 0x1000; offset += 4) {
        if (fresh.read(offset) != 0 || nvic.read(offset) != 0) {
            EXPECT_NE(board::find_register(table, offset), nullptr) << std::hex << offset << " has no rule";
        }
    }

    nvic.reset();
    for (const board::RegisterRule& r : table) EXPECT_EQ(nvic.read(r.offset), r.reset) << r.name;
    EXPECT_FALSE(nvic.take_pending_signal());
    nvic.write(ICPR, 1u << 5, kAll);
    EXPECT_FALSE(nvic.is_pending(Irq0 + 5)) << "a request asserted before reset pends again";
    nvic.write(ISER, 1, kAll);
    nvic.set_pending(Irq0);
    EXPECT_EQ(nvic.exception_to_take({}), Irq0) << "the exceptions active before reset hold the core";
}

}  // namespace
