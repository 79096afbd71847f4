// Exception return as ARMv7-M defines it: faults in a return, and the stack padding.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/exceptions.hpp"
#include "core/frame_memory.hpp"
#include "core/nvic.hpp"
#include "soc/memory_map.hpp"

namespace {

// Returns that fault (B1.5.8): the returning exception is deactivated first;
// an invalid EXC_RETURN takes UsageFault INVPC and a frame that cannot be read
// BusFault UNSTKERR, each on the frame where the return found it (a frame
// naming the other mode is popped and pushed back), LR the EXC_RETURN, and
// escalated by the priorities left once the returning exception is inactive.
TEST(ExceptionModel, FaultsInAReturnAreTakenOnTheFrameAsItIs) {
    using namespace board;
    using namespace board::scs;
    constexpr std::uint32_t kBad = 0x60000000u, kEnables = 0x7u << 16, kBusOnly = 1u << 17;
    constexpr std::uint32_t kThread = 0xFFFFFFF9u, kHandler = 0xFFFFFFF1u;
    struct Case {
        const char* what;
        int outer;      // the exception the returning one pre-empted, 0: Thread mode
        int returning;  // PendSV (0x40) or NMI
        std::uint32_t exc_return;
        bool bad_sp;  // the frame moved outside memory before the return
        std::uint32_t shcsr, ccr;
        std::uint8_t busfault_priority;
        bool faultmask;     // set in the returning handler
        bool thread_frame;  // the frame's stacked IPSR made 0 before the return
        int runs;           // after the return: the exception, 0 Thread mode, -1 lockup
        std::uint32_t cfsr, hfsr;
        bool popped;
    };
    constexpr int kPendSV = exc::PendSV, kIrq0 = exc::Irq0, kUsage = exc::UsageFault, kBus = exc::BusFault,
                  kHard = exc::HardFault;
    const Case cases[] = {
        {"valid, to Thread mode", 0, kPendSV, kThread, false, kEnables, 0, 0, false, false, 0, 0, 0, true},
        {"valid, to IRQ0", kIrq0, kPendSV, kHandler, false, kEnables, 0, 0, false, false, kIrq0, 0, 0, true},
        {"reserved EXC_RETURN[3:0]", 0, kPendSV, 0xFFFFFFF5u, false, kEnables, 0, 0, false, false, kUsage, INVPC, 0,
         false},
        {"even EXC_RETURN", 0, kPendSV, 0xFFFFFFF8u, false, kEnables, 0, 0, false, false, kUsage, INVPC, 0, false},
        {"EXC_RETURN[27:4] not all ones", 0, kPendSV, 0xFFFFFFE9u, false, kEnables, 0, 0, false, false, kUsage, INVPC,
         0, false},
        {"to Thread mode, IRQ0 active", kIrq0, kPendSV, kThread, false, kEnables, 0, 0, false, false, kUsage, INVPC, 0,
         false},
        {"to Thread mode, IRQ0 active, NONBASETHRDENA, IRQ0's frame", kIrq0, kPendSV, kThread, false, kEnables,
         CCR_NONBASETHRDENA, 0, false, false, kUsage, INVPC, 0, true},
        {"to Thread mode, IRQ0 active, NONBASETHRDENA, a Thread frame", kIrq0, kPendSV, kThread, false, kEnables,
         CCR_NONBASETHRDENA, 0, false, true, 0, 0, 0, true},
        {"to Handler mode, nothing left active", 0, kPendSV, kHandler, false, kEnables, 0, 0, false, false, kUsage,
         INVPC, 0, true},
        {"invalid, UsageFault disabled", 0, kPendSV, 0xFFFFFFF5u, false, kBusOnly, 0, 0, false, false, kHard, INVPC,
         HFSR_FORCED, false},
        {"unstacking error", 0, kPendSV, kThread, true, kEnables, 0, 0, false, false, kBus, UNSTKERR, 0, false},
        {"unstacking error, BusFault disabled", 0, kPendSV, kThread, true, 0, 0, 0, false, false, kHard, UNSTKERR,
         HFSR_FORCED, false},
        {"unstacking error, BusFault above IRQ0", kIrq0, kPendSV, kHandler, true, kEnables, 0, 0x60, false, false, kBus,
         UNSTKERR, 0, false},
        {"unstacking error, BusFault below IRQ0", kIrq0, kPendSV, kHandler, true, kEnables, 0, 0xA0, false, false,
         kHard, UNSTKERR, HFSR_FORCED, false},
        {"unstacking error, FAULTMASK cleared first", 0, kPendSV, kThread, true, kEnables, 0, 0, true, false, kBus,
         UNSTKERR, 0, false},
        {"unstacking error from NMI over HardFault: lockup", kHard, exc::Nmi, kHandler, true, kEnables, 0, 0, false,
         false, -1, UNSTKERR, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> flash(map::kFlashSize, 0xFF), sram(map::kSramSize, 0);
        for (int n = 0; n < kExceptionCount; ++n) {
            const std::uint32_t vector = 0x08000101u + 0x10u * static_cast<std::uint32_t>(n);
            std::memcpy(flash.data() + 4 * n, &vector, 4);
        }
        FrameMemory memory(flash, map::kFlashBase, sram, map::kSramBase);
        Nvic nvic;
        ExceptionModel model(nvic, memory);
        nvic.write(SHPR1, static_cast<std::uint32_t>(c.busfault_priority) << 8, 0xFF00);
        nvic.write(SHPR1 + 8, 0x40u << 16, 0xFF0000);  // PendSV 0x40
        nvic.write(IPR, 0x80, 0xFF);                   // IRQ0 0x80
        nvic.write(SHCSR, c.shcsr, 0xFFFFFFFF);
        nvic.write(CCR, c.ccr, 0xFFFFFFFF);

        CoreRegs regs;
        regs.sp() = regs.msp = 0x20001000u;
        regs.xpsr = 1u << 24;
        for (std::uint32_t i = 0; i < 4; ++i) regs.r[i] = 0x100 + i;
        regs.r[12] = 0x112;
        regs.lr() = 0x08000201u;
        regs.pc() = 0x08000300u;
        if (c.outer != 0) {
            ASSERT_TRUE(model.enter(regs, c.outer, regs.pc()));
        }
        const std::uint32_t returned_sp = regs.sp();  // the frame the valid return pops
        CoreRegs interrupted = regs;
        ASSERT_TRUE(model.enter(regs, c.returning, interrupted.pc()));
        const std::uint32_t frame = regs.sp();
        for (std::uint32_t i = 0; i < 4; ++i) regs.r[i] = 0xA0 + i;  // the handler's own values
        if (c.bad_sp) regs.sp() = regs.msp = kBad;
        if (c.faultmask) regs.faultmask = 1;
        if (c.thread_frame) {
            interrupted.xpsr &= ~0x1FFu;
            ASSERT_TRUE(memory.write_word(frame + 28, interrupted.xpsr));
        }
        const std::uint32_t sp_at_return = regs.sp();

        const ExceptionModel::Return done = model.exception_return(regs, c.exc_return);
        EXPECT_EQ(done.ok, c.runs >= 0);
        EXPECT_EQ(done.popped, c.popped);
        EXPECT_EQ(done.faulted, c.cfsr != 0);
        EXPECT_FALSE(nvic.is_active(c.returning));
        EXPECT_EQ(regs.faultmask, 0u);
        EXPECT_EQ(nvic.read(CFSR), c.cfsr);
        EXPECT_EQ(nvic.read(HFSR), c.hfsr);
        EXPECT_EQ(nvic.read(BFAR), 0u) << "BFAR not written";
        if (c.runs < 0) continue;
        EXPECT_EQ(regs.ipsr(), c.runs);
        if (c.runs != 0) {
            EXPECT_EQ(nvic.current(), c.runs);
        }
        if (c.outer != 0 && c.outer != c.runs) {
            EXPECT_TRUE(nvic.is_active(c.outer));
        }
        if (c.cfsr == 0) {  // returned: the interrupted code's registers, SP above the frame
            EXPECT_EQ(regs.r, interrupted.r) << "frame at 0x" << std::hex << frame;
            EXPECT_EQ(regs.sp(), returned_sp);
            continue;
        }
        // The fault's handler: on the frame the return found, at the same SP.
        EXPECT_EQ(regs.lr(), 0xF0000000u | c.exc_return);
        EXPECT_EQ(regs.sp(), sp_at_return);
        EXPECT_EQ(regs.pc(), 0x08000100u + 0x10u * static_cast<std::uint32_t>(c.runs));
        EXPECT_EQ(regs.r[0], c.popped ? interrupted.r[0] : 0xA0u);
        if (!c.bad_sp) {  // the frame is the one the entry stacked
            std::uint32_t stacked_pc = 0, stacked_xpsr = 0;
            ASSERT_TRUE(memory.read_word(sp_at_return + 24, stacked_pc));
            ASSERT_TRUE(memory.read_word(sp_at_return + 28, stacked_xpsr));
            EXPECT_EQ(stacked_pc, interrupted.pc());
            EXPECT_EQ(stacked_xpsr & 0x1FF, static_cast<std::uint32_t>(c.outer));
        }
    }
}

// PopStack() takes the padding word back only under STKALIGN.
TEST(ExceptionModel, PaddingIsTakenBackOnlyUnderStkalign) {
    using namespace board;
    for (const bool stkalign : {false, true}) {
        SCOPED_TRACE(stkalign ? "STKALIGN" : "no STKALIGN");
        std::vector<std::uint8_t> flash(map::kFlashSize, 0xFF), sram(map::kSramSize, 0);
        const std::uint32_t vector = 0x08000101u;
        std::memcpy(flash.data() + 4 * exc::PendSV, &vector, 4);
        FrameMemory memory(flash, map::kFlashBase, sram, map::kSramBase);
        Nvic nvic;
        ExceptionModel model(nvic, memory);
        CoreRegs regs;
        regs.sp() = regs.msp = 0x20001000u;
        regs.xpsr = 1u << 24;
        ASSERT_TRUE(model.enter(regs, exc::PendSV, 0x08000300u));
        ASSERT_TRUE(memory.write_word(regs.sp() + 28, (1u << 24) | core::XPSR_STACK_PADDED));
        nvic.write(scs::CCR, stkalign ? scs::CCR_STKALIGN : 0, 0xFFFFFFFF);
        ASSERT_TRUE(model.exception_return(regs, core::EXC_RETURN_THREAD_MSP).ok);
        EXPECT_EQ(regs.sp(), stkalign ? 0x20001004u : 0x20001000u);
        EXPECT_EQ(regs.xpsr, 1u << 24) << "bit 9 is not part of xPSR";
    }
}

}  // namespace
