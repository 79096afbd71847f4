// The CPU's debugger interface on probe images: breakpoints, single steps
// (also into an exception entry), watchpoints, the BKPT hook and registers;
// and the run's end at a fetch from flash too slow for SYSCLK.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/board.hpp"
#include "engine/cpu.hpp"
#include "image/elf_image.hpp"
#include "slice_loop.hpp"
#include "soc/flash_interface.hpp"
#include "soc/memory_map.hpp"
#include "soc/rcc.hpp"

namespace {

using board::Cpu;

class CpuDebug : public ::testing::Test {
protected:
    void load(const std::string& name) {
        image_ = std::make_unique<board::ElfImage>(
            board::ElfImage::load(std::string(VESKEL_PROBE_DIR) + "/" + name + ".elf"));
        board_ = std::make_unique<board::Board>(board::Board::Config{}, nullptr);
        cpu_ = std::make_unique<Cpu>(*board_, *image_, nullptr);
    }
    std::uint32_t at(const char* symbol) {
        const auto a = image_->address_of(symbol);
        EXPECT_TRUE(a.has_value()) << symbol;
        return a.value_or(0);
    }
    // The emulator's loop in short: slices of 1 ms, exceptions between them,
    // waits jumped over; stops at a halt or after `ms` of emulated time.
    Cpu::Outcome run_for(std::int64_t ms) { return run_until(board_->now_ns() + ms * board::kNsPerMs); }
    Cpu::Outcome run_until(std::int64_t end) {
        while (board_->now_ns() < end) {
            const Cpu::Outcome o = boardtest::run_slice(*cpu_, *board_, end);
            if (o == Cpu::Outcome::Halted || o == Cpu::Outcome::Lockup) return o;
            boardtest::jump_over_wait(*board_, o, end);
        }
        return Cpu::Outcome::SliceEnd;
    }

    std::unique_ptr<board::ElfImage> image_;
    std::unique_ptr<board::Board> board_;
    std::unique_ptr<Cpu> cpu_;
};

TEST_F(CpuDebug, BreakpointHaltsBeforeTheInstructionEachTimeItIsReached) {
    load("probe-ok");
    const std::uint32_t handler = at("SysTick_Handler");
    cpu_->add_breakpoint(handler);
    for (int hit = 0; hit < 3; ++hit) {
        ASSERT_EQ(run_for(5), Cpu::Outcome::Halted) << "hit " << hit;
        EXPECT_EQ(cpu_->pc(), handler);
        EXPECT_EQ(cpu_->current_exception(), board::exc::SysTick);
        EXPECT_EQ(cpu_->last_halt().why, Cpu::Halt::Why::Breakpoint);
    }
    cpu_->remove_breakpoint(handler);
    EXPECT_EQ(run_for(300), Cpu::Outcome::SliceEnd);
    EXPECT_EQ(image_->describe(cpu_->pc()), "all_ticks_done+0x0");
}

// A halt at a breakpoint costs no emulated time: the handler's store of the
// first tick happens at the same cycle as in a run without the breakpoint.
TEST_F(CpuDebug, AHaltAtABreakpointCostsNoCycles) {
    std::uint64_t at_store[2] = {};
    for (const bool with_breakpoint : {false, true}) {
        SCOPED_TRACE(with_breakpoint ? "with a breakpoint" : "without");
        load("probe-ok");
        ASSERT_EQ(cpu_->step(), Cpu::Outcome::Halted);  // ldr r0, =ticks
        cpu_->add_watchpoint(cpu_->registers().r[0], 4, Cpu::Watch::Write);
        ASSERT_EQ(run_for(5), Cpu::Outcome::Halted);  // ticks cleared at reset
        if (with_breakpoint) {
            cpu_->add_breakpoint(at("SysTick_Handler"));
            ASSERT_EQ(run_for(5), Cpu::Outcome::Halted);
            ASSERT_EQ(cpu_->last_halt().why, Cpu::Halt::Why::Breakpoint);
        }
        ASSERT_EQ(run_for(5), Cpu::Outcome::Halted);  // the handler's store
        ASSERT_EQ(cpu_->last_halt().why, Cpu::Halt::Why::Watch);
        at_store[with_breakpoint] = board_->timebase().cycles();
    }
    EXPECT_EQ(at_store[1], at_store[0]);
}

TEST_F(CpuDebug, StepRunsOneInstructionOrEntersTheExceptionDue) {
    load("probe-ok");
    const std::uint32_t start = cpu_->pc();
    ASSERT_EQ(start, at("Reset_Handler"));
    ASSERT_EQ(cpu_->step(), Cpu::Outcome::Halted);
    EXPECT_EQ(cpu_->pc(), start + 2);  // ldr r0, =ticks
    EXPECT_EQ(cpu_->instructions(), 1u);
    ASSERT_EQ(cpu_->step(), Cpu::Outcome::Halted);
    EXPECT_EQ(cpu_->pc(), start + 4);
    EXPECT_EQ(cpu_->registers().r[1], 0u);  // movs r1, #0
    board_->nvic().set_pending(board::exc::SysTick);
    ASSERT_EQ(cpu_->step(), Cpu::Outcome::Halted);
    EXPECT_EQ(cpu_->pc(), at("SysTick_Handler"));
    EXPECT_EQ(cpu_->current_exception(), board::exc::SysTick);
    EXPECT_EQ(cpu_->registers().lr(), 0xFFFFFFF9u);
}

TEST_F(CpuDebug, WatchpointHaltsAfterTheStoreWithItsAddress) {
    load("probe-ok");
    ASSERT_EQ(cpu_->step(), Cpu::Outcome::Halted);  // ldr r0, =ticks
    const std::uint32_t ticks = cpu_->registers().r[0];
    ASSERT_GE(ticks, board::map::kSramBase);
    cpu_->add_watchpoint(ticks, 4, Cpu::Watch::Write);
    // The image clears ticks first, then each SysTick increments it.
    for (std::uint32_t expected : {0u, 1u, 2u}) {
        ASSERT_EQ(run_for(5), Cpu::Outcome::Halted);
        EXPECT_EQ(cpu_->last_halt().why, Cpu::Halt::Why::Watch);
        EXPECT_EQ(cpu_->last_halt().data_address, ticks);
        EXPECT_TRUE(cpu_->last_halt().data_write);
        std::uint32_t value = 0xDEAD;
        ASSERT_TRUE(cpu_->read_memory(ticks, &value, 4));
        EXPECT_EQ(value, expected);
    }
    cpu_->remove_watchpoint(ticks, 4, Cpu::Watch::Write);
    EXPECT_EQ(run_for(300), Cpu::Outcome::SliceEnd);
    EXPECT_EQ(image_->describe(cpu_->pc()), "all_ticks_done+0x0");
}

TEST_F(CpuDebug, BkptStopsInTheDebuggerWhenItTakesIt) {
    load("probe-breakpoint");
    std::uint32_t seen = 0;
    cpu_->on_bkpt = [&](std::uint32_t pc) {
        seen = pc;
        return true;
    };
    ASSERT_EQ(run_for(100), Cpu::Outcome::Halted);
    EXPECT_EQ(cpu_->last_halt().why, Cpu::Halt::Why::Trap);
    EXPECT_EQ(cpu_->pc(), seen);
    std::uint16_t insn = 0;
    ASSERT_TRUE(cpu_->read_memory(seen, &insn, 2));
    EXPECT_EQ(insn & 0xFF00, 0xBE00);  // BKPT
    EXPECT_EQ(cpu_->current_exception(), 0);
    EXPECT_EQ(cpu_->faults(), 0u);
    // Declined: as without a debugger.
    cpu_->on_bkpt = [](std::uint32_t) { return false; };
    run_for(10);
    EXPECT_EQ(cpu_->current_exception(), board::exc::HardFault);
}

TEST_F(CpuDebug, RegistersWrittenAreTheRegistersRead) {
    load("core-row-5");
    ASSERT_EQ(run_for(20), Cpu::Outcome::SliceEnd);  // ends in thread mode on PSP
    board::CoreRegs r = cpu_->registers();
    ASSERT_EQ(r.control, board::core::CONTROL_SPSEL);
    EXPECT_EQ(r.sp(), r.psp);
    EXPECT_NE(r.msp, r.psp);
    r.r[5] = 0x12345678;
    r.msp -= 8;
    r.primask = 1;
    cpu_->set_registers(r);
    const board::CoreRegs back = cpu_->registers();
    EXPECT_EQ(back.r, r.r);
    EXPECT_EQ(back.msp, r.msp);
    EXPECT_EQ(back.psp, r.psp);
    EXPECT_EQ(back.control, r.control);
    EXPECT_EQ(back.primask, 1u);
    EXPECT_EQ(back.xpsr, r.xpsr);
}

// SYSCLK from the PLL at 64 MHz (HSI/2 x 16) needs two wait states: with
// them the image runs on; without, its next fetch from flash is a BusFault,
// escalated to HardFault, whose handler's fetch faults again: lockup.
TEST_F(CpuDebug, AFetchFromFlashTooSlowForSysclkFaults) {
    namespace map = board::map;
    for (const std::uint32_t latency : {2u, 0u}) {
        SCOPED_TRACE(latency);
        load("probe-ok");
        ASSERT_EQ(run_for(1), Cpu::Outcome::SliceEnd);
        const auto rcc = [&](std::uint32_t reg) { return map::periph::kRcc + reg; };
        board_->periph_write(map::periph::kFlash + board::flash::ACR, 4, latency);
        board_->periph_write(rcc(board::rcc::CFGR), 4, 14u << board::rcc::CFGR_PLLMUL_SHIFT);
        board_->periph_write(rcc(board::rcc::CR), 4,
                             board_->periph_read(rcc(board::rcc::CR), 4) | board::rcc::CR_PLLON);
        ASSERT_EQ(run_for(1), Cpu::Outcome::SliceEnd);  // the PLL locks
        board_->periph_write(rcc(board::rcc::CFGR), 4,
                             board_->periph_read(rcc(board::rcc::CFGR), 4) | board::rcc::SW_PLL);
        board::Timebase& tb = board_->timebase();
        tb.add_cycles(tb.cycles_at(board_->now_ns() + 2 * board::rcc::kSwitchNs) - tb.cycles());
        board_->sync();  // SYSCLK switched
        // Runs of at most 1 ms each: a fetch that neither faults nor runs
        // would end every one of them at the same place.
        Cpu::Outcome o = Cpu::Outcome::SliceEnd;
        for (int run = 0; run < 50 && o != Cpu::Outcome::Lockup; ++run) {
            board_->sync();
            cpu_->take_exceptions();
            o = cpu_->run(tb.cycles_at(board_->now_ns() + board::kNsPerMs));
        }
        EXPECT_EQ(board_->flash_too_slow(), latency == 0);
        if (latency == 0) {
            EXPECT_EQ(o, Cpu::Outcome::Lockup);
            EXPECT_TRUE(cpu_->locked_up());
        } else {
            EXPECT_NE(o, Cpu::Outcome::Lockup);
            EXPECT_FALSE(cpu_->locked_up());
        }
    }
}

}  // namespace
