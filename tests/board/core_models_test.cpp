// RCC, SysTick, NVIC and GPIO models against the reference and programming manuals, the
// memory that exception frames live in, and exception return as ARMv7-M defines it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "board.hpp"
#include "debug_blocks.hpp"
#include "exceptions.hpp"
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

// CoreDebug, DWT and ITM as ARMv7-M C1 and the Cortex-M3 TRM describe them:
// DHCSR follows the debugger, TRCENA gates DWT and ITM, the ITM lock guards
// its control registers, and the PPB is privileged but for the stimulus ports.
TEST(DebugBlocks, TraceEnableLockAndPrivilege) {
    using namespace board::dbg;
    board::Timebase tb(8'000'000);
    board::DebugBlocks d(tb);
    bool attached = false, refused = false;
    d.debugger_attached = [&] { return attached; };
    std::string itm;
    d.on_itm_port0 = [&](const std::uint8_t* b, unsigned n) { itm.append(reinterpret_cast<const char*>(b), n); };
    auto rd = [&](std::uint32_t a, bool privileged = true) {
        std::uint32_t v = 0;
        EXPECT_TRUE(d.read(a, v, privileged, refused)) << std::hex << a;
        return v;
    };
    auto wr = [&](std::uint32_t a, std::uint32_t v, unsigned size = 4, bool privileged = true) {
        EXPECT_TRUE(d.write(a, size, v, privileged, refused)) << std::hex << a;
    };
    EXPECT_EQ(d.core_debug_read(DHCSR) & DHCSR_C_DEBUGEN, 0u);
    attached = true;
    EXPECT_EQ(d.core_debug_read(DHCSR) & DHCSR_C_DEBUGEN, DHCSR_C_DEBUGEN);
    d.core_debug_write(DHCSR, 0xA05F0000u);  // software cannot clear C_DEBUGEN
    EXPECT_EQ(d.core_debug_read(DHCSR) & DHCSR_C_DEBUGEN, DHCSR_C_DEBUGEN);

    const std::uint32_t cyccnt = kTraceBase + kDwtOffset + DWT_CYCCNT, ctrl = kTraceBase + kDwtOffset + DWT_CTRL;
    wr(ctrl, DWT_CTRL_CYCCNTENA);  // ignored without TRCENA
    tb.add_cycles(100);
    EXPECT_EQ(rd(cyccnt), 0u);
    d.core_debug_write(DEMCR, DEMCR_TRCENA);
    wr(ctrl, DWT_CTRL_CYCCNTENA);
    tb.add_cycles(250);
    EXPECT_EQ(rd(cyccnt), 250u);
    wr(cyccnt, 1000);
    tb.add_cycles(5);
    EXPECT_EQ(rd(cyccnt), 1005u);
    d.core_debug_write(DEMCR, 0);  // stops, keeps its value
    tb.add_cycles(5);
    EXPECT_EQ(rd(cyccnt), 1005u);
    d.core_debug_write(DEMCR, DEMCR_TRCENA);

    wr(kTraceBase + ITM_TCR, ITM_TCR_ITMENA);  // locked: ignored
    wr(kTraceBase + ITM_STIM, 'x', 1);
    EXPECT_EQ(itm, "");
    wr(kTraceBase + ITM_LAR, kItmUnlock);
    wr(kTraceBase + ITM_TCR, ITM_TCR_ITMENA);
    wr(kTraceBase + ITM_TER, 1);
    EXPECT_EQ(rd(kTraceBase + ITM_STIM) & 1, 1u);  // FIFOREADY
    wr(kTraceBase + ITM_STIM, 0x0A6B6F, 4);        // "ok\n\0"
    wr(kTraceBase + ITM_STIM + 4, 'y', 1);         // port 1 is not enabled
    wr(kTraceBase + ITM_STIM, '!', 1, false);      // TPR 0: unprivileged allowed
    EXPECT_EQ(itm, std::string("ok\n\0!", 5));
    EXPECT_FALSE(refused);
    std::uint32_t v = 0;
    EXPECT_TRUE(d.read(ctrl, v, false, refused));  // DWT: privileged only
    EXPECT_TRUE(refused);
    EXPECT_TRUE(d.write(kDbgmcuBase + DBGMCU_CR, 4, 7, false, refused));
    EXPECT_TRUE(refused);
    EXPECT_EQ(rd(kDbgmcuBase + DBGMCU_CR), 0u);
    EXPECT_EQ(rd(kDbgmcuBase + DBGMCU_IDCODE), kIdcode);
    EXPECT_FALSE(d.read(kTraceBase + kDwtOffset + 0x100, v, true, refused));  // nothing there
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
        FrameMemory memory(flash, sram);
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
        FrameMemory memory(flash, sram);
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
