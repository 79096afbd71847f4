// Probe images (images/probe.S): exception entry and return keep every register,
// faults end in the image's HardFault handler, and busy waits are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator_run.hpp"

namespace {

class ProbeRun : public boardtest::EmulatorTest {
protected:
    std::string image(const std::string& name) { return std::string(VESKEL_PROBE_DIR) + "/" + name + ".elf"; }
};

TEST_F(ProbeRun, TwoHundredTicksLeaveEveryRegisterIntact) {
    const auto r = run("--fast --stop-ms 300 --stats", image("probe-ok"));
    ASSERT_EQ(r.status, 0) << r.stop_line;
    EXPECT_NE(r.stop_line.find("pc 0x"), std::string::npos);
    EXPECT_NE(r.stop_line.find(" all_ticks_done+0x0, PRIMASK 0, thread mode, no fault"), std::string::npos)
        << r.stop_line;
    // The check loop is a wait between ticks: nearly all the time is skipped.
    const auto at = r.stop_line.find(" fixed-point jumps (");
    ASSERT_NE(at, std::string::npos) << r.stop_line;
    EXPECT_GT(std::stod(r.stop_line.substr(at + 20)), 90.0) << r.stop_line;
}

TEST_F(ProbeRun, FaultsEndInTheHardFaultHandler) {
    for (const char* kind : {"read-unmapped", "write-flash", "undefined-instruction", "breakpoint"}) {
        SCOPED_TRACE(kind);
        const auto r = run("--fast --stop-ms 100", image(std::string("probe-") + kind));
        ASSERT_EQ(r.status, 0) << r.stop_line;
        EXPECT_NE(r.stop_line.find("HardFault_Handler+0x0"), std::string::npos) << r.stop_line;
        EXPECT_NE(r.stop_line.find("in fault handler HardFault"), std::string::npos) << r.stop_line;
        ASSERT_EQ(r.trace.size(), 1u);
        EXPECT_NE(r.trace[0].find(std::string(" FAULT ") + kind + " pc=0x"), std::string::npos) << r.trace[0];
        EXPECT_NE(r.trace[0].find(" HardFault"), std::string::npos) << r.trace[0];
    }
}

// Busy waits with PRIMASK set still see peripheral events: HSERDY after 2 ms,
// three COUNTFLAG wraps of 1 ms, then a WFI woken by the held SysTick.
TEST_F(ProbeRun, MaskedBusyWaitsSeePeripheralEvents) {
    for (const char* options : {"--fast --stop-ms 100", "--fast --no-skip --stop-ms 100"}) {
        SCOPED_TRACE(options);
        const auto r = run(options, image("masked-poll"));
        ASSERT_EQ(r.status, 0) << r.stop_line;
        EXPECT_NE(r.stop_line.find(" polls_done+0x0, PRIMASK 1, thread mode, no fault"), std::string::npos)
            << r.stop_line;
    }
    // Without a stop time the run ends once nothing can happen any more: just
    // after the wake-up, also when busy waits are executed.
    for (const char* options : {"--fast", "--fast --no-skip"}) {
        SCOPED_TRACE(options);
        const auto r = run(options, image("masked-poll"));
        EXPECT_NE(r.stop_line.find("stopped at 6.0"), std::string::npos) << r.stop_line;
        EXPECT_NE(r.stop_line.find("(parked): pc 0x"), std::string::npos) << r.stop_line;
        EXPECT_NE(r.stop_line.find(" polls_done+0x0"), std::string::npos) << r.stop_line;
    }
}

// Waits whose loops store (images/store-wait.S): a store of the value already
// there leaves a wait to skip; a count kept in SRAM by a loop whose
// registers come round the same must run every pass, as without skipping.
TEST_F(ProbeRun, StoresInAWaitDecideByWhatTheyChange) {
    const std::string ram = file("ram").string();
    const auto skipped = run("--fast --stop-ms 200 --stats --dump-ram " + ram, image("store-wait"));
    const std::string skipped_ram = testsupport::read_file(ram);
    const auto executed = run("--fast --no-skip --stop-ms 200 --dump-ram " + ram, image("store-wait"));
    const std::string executed_ram = testsupport::read_file(ram);
    ASSERT_EQ(skipped.status, 0) << skipped.stop_line;
    EXPECT_NE(skipped.stop_line.find(" stores_done+0x0, PRIMASK 0, thread mode, no fault"), std::string::npos)
        << skipped.stop_line;
    ASSERT_EQ(skipped_ram.size(), 20u * 1024);
    ASSERT_EQ(executed_ram.size(), 20u * 1024);
    std::uint32_t with_skips[2], without[2];  // tick, count
    std::memcpy(with_skips, skipped_ram.data(), sizeof with_skips);
    std::memcpy(without, executed_ram.data(), sizeof without);
    EXPECT_EQ(with_skips[0], without[0]);
    EXPECT_GT(without[1], 10'000u);
    // Where the wait ended may move by a pass; a skipped count would be a few per tick.
    EXPECT_NEAR(static_cast<double>(with_skips[1]), static_cast<double>(without[1]), without[1] / 100.0);
    // The first wait (50 of the 200 ms) and the end (100 ms) are skipped, the counting is not.
    const auto at = skipped.stop_line.find(" fixed-point jumps (");
    ASSERT_NE(at, std::string::npos) << skipped.stop_line;
    EXPECT_GT(std::stod(skipped.stop_line.substr(at + 20)), 70.0) << skipped.stop_line;
}

// Waits on a tick count (images/tick-wait.S), one image per SysTick handler
// and kind of wait: replayed only where the handler does nothing but raise the
// count, taken in runs only where that is proved for any count, and the same
// stop, SRAM, instructions and jumps whether run, replayed tick by tick or in runs.
struct TickWaitCase {
    const char* image;
    const char* does;
    bool replayed;
    long long runs_min, runs_max;  // of the ~680 ticks replayed, those taken in runs
    bool waits_end;                // the five waits end (else the first never does)
    std::uint32_t ends[5];         // the tick count each wait ended at
};
constexpr long long kAll = 1000;
constexpr TickWaitCase kTickWaits[] = {
    {"1", "tick += 1", true, 600, kAll, true, {37, 111, 222, 370, 555}},
    {"2", "tick += 3", true, 600, kAll, true, {39, 114, 225, 375, 561}},
    {"3", "a second count", false, 0, 0, true, {37, 111, 222, 370, 555}},
    {"4", "a read of SysTick CTRL", false, 0, 0, true, {37, 111, 222, 370, 555}},
    {"5", "r4 saved on the stack", false, 0, 0, true, {37, 111, 222, 370, 555}},
    {"6", "a branch on the count", false, 0, 0, true, {37, 111, 223, 371, 557}},
    {"7", "tick = 2 * tick + 1: not a constant step", true, 0, 0, true, {63, 255, 511, 1023, 2047}},
    {"8", "a table indexed by the count", true, 0, 0, true, {37, 113, 224, 372, 557}},
    {"equal-1", "until equal, tick += 1", true, 600, kAll, true, {37, 111, 222, 370, 555}},
    {"equal-3", "until equal, tick += 3 steps over the value", true, 600, kAll, false, {0, 0, 0, 0, 0}},
    // Each pass compares the count of the pass before: the waits tick by
    // tick, only the idle loop after them in runs.
    {"lag-1", "a compare one pass late", true, 1, 700 - 555, true, {37, 111, 222, 370, 555}},
    {"delay-wrap-1",
     "HAL_Delay's difference across the count's wrap",
     true,
     600,
     kAll,
     true,
     {0xFFFFFFA5u, 0xFFFFFFEFu, 0x5E, 0xF2, 0x1AB}},
    {"delay-wrap-3", "the same, tick += 3", true, 600, kAll, true, {0xFFFFFFA7u, 0xFFFFFFF2u, 0x61, 0xF7, 0x1B1}},
    {"equal-wrap-1",
     "until equal across the wrap",
     true,
     600,
     kAll,
     true,
     {0xFFFFFFA5u, 0xFFFFFFEFu, 0x5E, 0xF2, 0x1AB}},
    {"minus-wrap-1",
     "until the signed difference is not negative, across 0x80000000",
     true,
     600,
     kAll,
     true,
     {0x7FFFFFA5u, 0x7FFFFFEFu, 0x8000005Eu, 0x800000F2u, 0x800001ABu}},
};

TEST_F(ProbeRun, TickWaitsReplayedOnlyWhenTheHandlerJustCounts) {
    for (const TickWaitCase& c : kTickWaits) {
        SCOPED_TRACE(std::string(c.image) + ": " + c.does);
        const std::string elf = image(std::string("tick-wait-") + c.image);
        const std::string ram = file("ram").string();
        const auto in_runs = run("--fast --stop-ms 700 --stats --dump-ram " + ram, elf);
        const std::string in_runs_ram = testsupport::read_file(ram);
        const auto replayed = run("--fast --stop-ms 700 --stats --tick-by-tick --dump-ram " + ram, elf);
        const std::string replayed_ram = testsupport::read_file(ram);
        const auto executed = run("--fast --stop-ms 700 --stats --no-tick-skip --dump-ram " + ram, elf);
        const std::string executed_ram = testsupport::read_file(ram);
        ASSERT_EQ(in_runs.status, 0) << in_runs.stop_line;
        EXPECT_EQ(in_runs.stop_line.find(" waits_done+0x0, PRIMASK 0, thread mode, no fault") != std::string::npos,
                  c.waits_end)
            << in_runs.stop_line;
        ASSERT_EQ(executed_ram.size(), 20u * 1024);
        for (const auto* other : {&replayed, &in_runs}) {
            EXPECT_EQ(boardtest::first_line(other->stop_line), boardtest::first_line(executed.stop_line));
            for (const char* figure : {"instructions executed", "fixed-point jumps"})
                EXPECT_EQ(boardtest::stats_figure(other->stop_line, figure),
                          boardtest::stats_figure(executed.stop_line, figure))
                    << figure;
        }
        EXPECT_TRUE(replayed_ram == executed_ram) << "SRAM differs, tick by tick";
        EXPECT_TRUE(in_runs_ram == executed_ram) << "SRAM differs, in runs";
        std::uint32_t words[8];
        std::memcpy(words, executed_ram.data(), sizeof words);  // tick, second_count, ctrl_seen, ends[5]
        for (int i = 0; i < 5; ++i) EXPECT_EQ(words[3 + i], c.ends[i]) << "wait " << i;
        if (std::string(c.image) == "3") {
            EXPECT_EQ(words[1], words[0]);
        }
        if (std::string(c.image) == "4") {
            EXPECT_EQ(words[2], 0x10007u) << "COUNTFLAG seen set by each tick";
        }
        const long long ticks = boardtest::stats_figure(replayed.stop_line, "ticks replayed");
        EXPECT_EQ(boardtest::stats_figure(in_runs.stop_line, "ticks replayed"), ticks) << in_runs.stop_line;
        EXPECT_EQ(boardtest::stats_figure(executed.stop_line, "ticks replayed"), 0) << executed.stop_line;
        if (c.replayed) {
            EXPECT_GT(ticks, 500) << replayed.stop_line;
        } else {
            EXPECT_EQ(ticks, 0) << replayed.stop_line;
        }
        EXPECT_EQ(boardtest::stats_figure(replayed.stop_line, "of them in runs"), 0) << replayed.stop_line;
        const long long runs = boardtest::stats_figure(in_runs.stop_line, "of them in runs");
        EXPECT_GE(runs, c.runs_min) << in_runs.stop_line;
        EXPECT_LE(runs, c.runs_max) << in_runs.stop_line;
    }
}

// A core that only idles while SysTick counts, and no stop time: --fast runs
// on for ever, its ticks taken in runs or one by one, and a SIGINT still ends
// it at once.
TEST_F(ProbeRun, IdleTicksWithoutStopTimeEndOnSigint) {
    for (const char* mode : {"--fast", "--tick-by-tick"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> options = {"--fast", "--stats"};
        if (std::string(mode) != "--fast") options.push_back(mode);
        const auto r = run_until_signal(SIGINT, std::chrono::milliseconds(500), options, image("tick-wait-1"));
        ASSERT_EQ(r.status, 0) << r.stop_line;
        EXPECT_NE(r.stop_line.find("(signal): pc 0x"), std::string::npos) << r.stop_line;
        EXPECT_NE(r.stop_line.find(" waits_done+0x0"), std::string::npos) << r.stop_line;
        EXPECT_GT(boardtest::stats_figure(r.stop_line, "ticks replayed"), 1000) << r.stop_line;
    }
}

// One behaviour of the exception model per image (images/core-rows.S); each
// image checks the architecture's answer itself and ends in row_passed.
struct CoreRow {
    int row;
    const char* behaviour;
    bool qemu_agrees;  // QEMU 7.2 follows the architecture here too
};
constexpr CoreRow kCoreRows[] = {
    {1, "SVC under PRIMASK escalates: HardFault, HFSR FORCED only", true},
    {2, "SVC after pending a higher-priority IRQ: the IRQ first, then the SVC", true},
    {3, "SVC blocked by BASEPRI escalates: HFSR FORCED, CFSR clear", true},
    {4, "exception return clears FAULTMASK", true},
    {5, "Thread mode on PSP: frame on PSP, EXC_RETURN 0xFFFFFFFD, back on PSP", true},
    {6, "unaligned LDREX: UsageFault, CFSR UNALIGNED", true},
    {7, "BKPT without a debugger: HardFault, HFSR DEBUGEVT only", false},  // QEMU takes BKPT otherwise
    {8, "UDIV by zero under DIV_0_TRP: UsageFault DIVBYZERO, not completed", true},
    {9, "UDIV by zero without DIV_0_TRP: result 0", true},
    {10, "unaligned LDR under UNALIGN_TRP: UsageFault UNALIGNED, not completed", true},
    {11, "unaligned LDR without UNALIGN_TRP reads the bytes there", true},
    {12, "unaligned LDRD: UsageFault UNALIGNED whatever CCR says", true},
    {13, "unaligned STM: UsageFault UNALIGNED, nothing stored", true},
    {14, "an unaligned LDRD skipped by a false IT condition does not fault", true},
    {15, "unprivileged Thread mode on PSP: SVC and back, CONTROL and stacks kept", true},
    {16, "SP 4 mod 8: frame padded under STKALIGN only, SP restored exactly", true},
    {17, "nesting (EXC_RETURN 0xFFFFFFF1), then tail-chaining in priority order", true},
    {18, "a frame reaching below SRAM: HardFault, CFSR STKERR, HFSR FORCED", true},
    {19, "a frame below SP 0 wraps to the top of memory: stacking error too", true},
    {20, "an IRQ held by PRIMASK or BASEPRI is taken right after CPSIE or MSR frees it", true},
    // QEMU tail-chains to the pending exception without checking the frame's IPSR.
    {21, "EXC_RETURN to Handler mode from the only active exception: frame pushed back, UsageFault INVPC", false},
    {22, "a reserved EXC_RETURN: UsageFault INVPC on the frame as it is, LR the EXC_RETURN", true},
    {23, "a return to Thread mode with IRQ0 still active: UsageFault INVPC, IRQ0 still active", true},
    {24, "a frame to pop below SRAM: BusFault UNSTKERR on it, SP not moved, LR the EXC_RETURN", true},
    {25, "a frame to pop outside memory, BusFault disabled: HardFault, UNSTKERR, HFSR FORCED", true},
    {26, "an unstacking error after the returning exception's deactivation: BusFault pre-empts", true},
    {27, "an unstacking error whose BusFault cannot pre-empt: HardFault, HFSR FORCED", true},
    {28, "tail-chaining does not unstack: r0-r3, r12 and the flags as the returning handler left them", true},
    {29, "the same with Thread mode on PSP", true},
};

TEST_F(ProbeRun, CoreBehavioursFollowTheArchitecture) {
    for (const CoreRow& row : kCoreRows) {
        SCOPED_TRACE(row.behaviour);
        const std::string elf = image("core-row-" + std::to_string(row.row));
        for (const char* options : {"--fast --stop-ms 20", "--fast --no-skip --stop-ms 20"}) {
            SCOPED_TRACE(options);
            const auto r = run(options, elf);
            ASSERT_EQ(r.status, 0) << r.stop_line;
            EXPECT_NE(r.stop_line.find(" row_passed+0x0,"), std::string::npos) << r.stop_line;
        }
    }
}

// One behaviour of the SCB, privilege, the reset flags, and the system and
// debug blocks per image (images/arch-rows.S), each checked against the
// manuals by the image itself. QEMU 7.2's stm32vldiscovery models no RCC, no
// system memory page, no DBGMCU and no DWT, and 8 priority bits (the STM32F1
// has 4): there the manual holds, not QEMU.
constexpr CoreRow kArchRows[] = {
    {1, "an IRQ inside an IT block stacks and restores the IT state", true},
    {2, "an IRQ freed by MSR BASEPRI or CPSIE is taken before the next instruction", true},
    {3, "CCR.DIV_0_TRP set and cleared right before a UDIV by 0: seen at once", true},
    // QEMU applies UNALIGN_TRP from its next translated block only.
    {4, "CCR.UNALIGN_TRP cleared and set again right before an unaligned LDR: seen at once", false},
    {5, "BASEPRI reads back the implemented bits only (QEMU keeps 8: the manual holds)", false},
    {6, "SHCSR's pending bits are writable; a pending SVCall runs once PRIMASK lets it", true},
    {7, "a vector with bit 0 clear: UsageFault INVSTATE, stacked xPSR with T = 0", true},
    {8, "unprivileged SCS accesses are BusFaults without effect; STIR under USERSETMPEND", true},
    {9, "SYSRESETREQ sets RCC_CSR.SFTRSTF (QEMU models no RCC)", false},
    {10, "CCR.BFHFNMIGN: the NMI handler's access to nothing is ignored (QEMU locks up)", false},
    {11, "the flash size register reads 128 KiB, the unique ID reads (QEMU maps neither)", false},
    {12, "DBGMCU_IDCODE: DEV_ID 0x410, REV_ID 0x2003 (QEMU has no DBGMCU)", false},
    {13, "DHCSR without a debugger, DWT CYCCNT gated by TRCENA, ITM port 0 (QEMU has no DWT)", false},
};

TEST_F(ProbeRun, ArchitectureRowsFollowTheManuals) {
    for (const CoreRow& row : kArchRows) {
        SCOPED_TRACE(row.behaviour);
        const std::string elf = image("arch-row-" + std::to_string(row.row));
        for (const char* options : {"--fast --stop-ms 20", "--fast --no-skip --stop-ms 20"}) {
            SCOPED_TRACE(options);
            const auto itm = file("itm");
            const auto r = run(std::string(options) + " --itm " + itm.string(), elf);
            ASSERT_EQ(r.status, 0) << r.stop_line;
            EXPECT_NE(r.stop_line.find(" row_passed+0x0,"), std::string::npos) << r.stop_line;
            EXPECT_EQ(testsupport::read_file(itm), row.row == 13 ? "ITM ok\n" : "");
        }
    }
}

// SysTick every 62 cycles over IT blocks that straddle translation boundaries
// and hold ISBs (images/it-irq.S): the sum with interrupts, without them and
// with branches for the IT blocks is the same, and many interrupts were taken
// inside an IT block.
TEST_F(ProbeRun, InterruptsInsideItBlocksLeaveTheirResultAlone) {
    const std::string ram = file("ram").string();
    const auto r = run("--fast --stop-ms 300 --dump-ram " + ram, image("it-irq"));
    ASSERT_EQ(r.status, 0) << r.stop_line;
    const std::string sram = testsupport::read_file(ram);
    ASSERT_EQ(sram.size(), 20u * 1024);
    std::uint32_t words[5];  // sum_off, sum_on, sum_branches, in_it, ticks
    std::memcpy(words, sram.data(), sizeof words);
    EXPECT_EQ(words[0], words[2]) << "without interrupts";
    EXPECT_EQ(words[1], words[2]) << "with interrupts";
    EXPECT_GT(words[3], 500u) << "interrupts inside an IT block";
    EXPECT_GT(words[4], words[3]);
    EXPECT_NE(r.stop_line.find(" row_passed+0x0,"), std::string::npos) << r.stop_line;
}

// The peak resident memory of one emulator run, in KiB (-1: it failed).
long peak_rss_kib(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = VESKEL_FW_EMU;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

// Setting and clearing CCR's trap bits in a loop costs what any SCS write
// costs: the emulator's memory stays where it is however long the loop runs
// (it grew by about a megabyte per emulated millisecond, and past 1 GB in one
// on Unicorn 2.0.1, when every change retranslated the code).
TEST_F(ProbeRun, TogglingCcrTrapBitsKeepsMemoryFlat) {
    const std::string ram = file("ram").string();
    const auto r = run("--fast --stop-ms 1 --dump-ram " + ram, image("ccr-toggle"));
    ASSERT_EQ(r.status, 0) << r.stop_line;
    EXPECT_NE(r.stop_line.find("no fault"), std::string::npos) << r.stop_line;
    std::uint32_t passes = 0;
    std::memcpy(&passes, testsupport::read_file(ram).data(), sizeof passes);
    EXPECT_GT(passes, 500u);
    const long short_run = peak_rss_kib({"--fast", "--stop-ms", "10", image("ccr-toggle")});
    const long long_run = peak_rss_kib({"--fast", "--stop-ms", "200", image("ccr-toggle")});
    ASSERT_GT(short_run, 0);
    ASSERT_GT(long_run, 0);
    EXPECT_LT(long_run - short_run, 10 * 1024) << short_run << " KiB after 10 ms, " << long_run << " KiB after 200 ms";
}

#if defined(VESKEL_QEMU_SYSTEM_ARM) && defined(VESKEL_ARM_NM)
// The same images on QEMU's Cortex-M3 (stm32vldiscovery): the last block it
// executed must be row_passed, where QEMU follows the architecture.
TEST_F(ProbeRun, CoreRowsAgreeWithQemu) {
    struct Family {
        const char* prefix;
        const CoreRow* rows;
        std::size_t count;
    };
    const Family families[] = {{"core-row-", kCoreRows, std::size(kCoreRows)},
                               {"arch-row-", kArchRows, std::size(kArchRows)}};
    std::vector<std::pair<std::string, std::string>> images;  // image, what it checks
    for (const Family& f : families)
        for (std::size_t i = 0; i < f.count; ++i)
            if (f.rows[i].qemu_agrees)
                images.emplace_back(f.prefix + std::to_string(f.rows[i].row), f.rows[i].behaviour);
    images.emplace_back("it-irq", "interrupts inside IT blocks");
    for (const auto& [name, behaviour] : images) {
        SCOPED_TRACE(behaviour);
        const std::string elf = image(name);
        const auto syms = file("syms"), log = file("qemu.log");
        ASSERT_EQ(std::system((std::string(VESKEL_ARM_NM) + " " + elf + " > " + syms.string()).c_str()), 0);
        std::string passed;
        std::istringstream lines(testsupport::read_file(syms));
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 11 && line.substr(11) == "row_passed") passed = line.substr(0, 8);
        ASSERT_FALSE(passed.empty());
        const std::string cmd = "timeout 1 " + std::string(VESKEL_QEMU_SYSTEM_ARM) +
                                " -M stm32vldiscovery -nographic -monitor none -serial none -kernel " + elf +
                                " -d exec,nochain -D " + log.string() + " > /dev/null 2>&1";
        std::system(cmd.c_str());
        // Lines "Trace 0: 0x... [flags/pc/...]": the pc of the last whole one.
        std::string last_pc;
        std::istringstream trace(testsupport::read_file(log));
        for (std::string line; std::getline(trace, line);) {
            const auto open = line.find('[');
            const auto slash = open == std::string::npos ? open : line.find('/', open);
            if (slash != std::string::npos && line.size() >= slash + 9) last_pc = line.substr(slash + 1, 8);
        }
        EXPECT_EQ(last_pc, passed);
    }
}
#endif

// A broken image is refused with one clear line and status 1, never run half-loaded.
TEST_F(ProbeRun, BrokenImagesAreRefusedWithAClearError) {
    const std::string good = testsupport::read_file(image("probe-ok"));
    ASSERT_GT(good.size(), 52u);
    auto u16 = [](std::string t, std::size_t at, std::uint16_t v) {
        return t.replace(at, 2, reinterpret_cast<char*>(&v), 2);
    };
    auto u32 = [](std::string t, std::size_t at, std::uint32_t v) {
        return t.replace(at, 4, reinterpret_cast<char*>(&v), 4);
    };
    std::uint32_t phoff = 0, shoff = 0;
    std::memcpy(&phoff, good.data() + 28, 4);
    std::memcpy(&shoff, good.data() + 32, 4);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", "truncated ELF: header"},
        {"text", std::string(100, 'x'), "is not an ELF file"},
        {"cut in the header", good.substr(0, 30), "truncated ELF: header"},
        {"cut in the program headers", good.substr(0, phoff + 10), "truncated ELF: program header"},
        {"cut in the section headers", good.substr(0, shoff + 10), "truncated ELF: section header"},
        {"segment past the end", u32(good, phoff + 16, 0xFFFFFFF0u), "bad program header"},
        {"segment outside memory", u32(good, phoff + 12, 0x60000000u), "lies outside flash and SRAM"},
        {"program header entries of 0 bytes", u16(good, 42, 0), "bad header table entry size"},
        {"section header entries of 8 bytes", u16(good, 46, 8), "bad header table entry size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file("broken.elf");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const auto r = run("--fast --stop-ms 10", path.string());
        EXPECT_EQ(r.status, 1) << r.stop_line;
        EXPECT_EQ(r.stop_line.rfind("veskel-fw-emu: ", 0), 0u) << r.stop_line;
        EXPECT_NE(r.stop_line.find(c.message), std::string::npos) << r.stop_line;
        EXPECT_EQ(std::count(r.stop_line.begin(), r.stop_line.end(), '\n'), 1) << r.stop_line;
    }
}

// Times on the command line become nanoseconds: what would overflow is refused,
// and a slice longer than any run is simply the whole run.
TEST_F(ProbeRun, HugeTimeOptionsNeverOverflow) {
    const auto refused = run("--fast --stop-ms 99999999999999999", image("probe-ok"));
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.stop_line.rfind("veskel-fw-emu: --stop-ms wants a whole number", 0), 0u) << refused.stop_line;
    const auto whole = run("--fast --stop-ms 300 --slice-us 9223372036854775", image("probe-ok"));
    EXPECT_EQ(whole.status, 0) << whole.stop_line;
    EXPECT_EQ(whole.stop_line.rfind("veskel-fw-emu: stopped at 300.000000 ms (stop-ms):", 0), 0u) << whole.stop_line;
    EXPECT_EQ(std::count(whole.stop_line.begin(), whole.stop_line.end(), '\n'), 1) << whole.stop_line;
}

}  // namespace
