// The real gdb-multiarch against veskel-fw.elf on the emulator: what a
// firmware developer does in a session, checked on GDB's output and on the
// firmware's console. Each emulator listens on a port of its own choosing
// (--gdb 0) and prints it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gdb/gdb_packet.hpp"
#include "test_files.hpp"
#include "test_process.hpp"
#include "unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

const std::string kFirstReport = "2021 Year 9 Month 28 Day 23:59:58\r\n";

struct Emulator {
    Child child;
    int port;
};

Emulator start_emulator(const std::vector<std::string>& options, const std::string& image = VESKEL_FW_ELF) {
    testsupport::Program p;
    p.argv = {VESKEL_FW_EMU};
    p.argv.insert(p.argv.end(), options.begin(), options.end());
    p.argv.push_back(image);
    p.env = testsupport::environment_without("VESKEL_");
    Child child = testsupport::spawn_program(std::move(p));
    const std::regex listening("GDB server on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::regex_search(child.err(), m, listening)) {
        if (std::chrono::steady_clock::now() > deadline || !child.read_for(100ms)) {
            ADD_FAILURE() << "the emulator did not say where it listens: " << child.err();
            return {std::move(child), -1};
        }
    }
    const int port = std::stoi(m[1]);
    return {std::move(child), port};
}

struct GdbRun {
    std::string out;  // GDB's standard output and error
    testsupport::Ending ending;
};

// gdb-multiarch in batch mode with the shipped gdbinit: `commands` after
// connecting to the port; `watch` sees GDB while it runs; `elf` is GDB's program.
// A loaded machine may hold either process off for seconds: GDB waits 30 s for
// a reply, not its 2 s.
GdbRun run_gdb(int port, const std::vector<std::string>& commands, const testsupport::Watcher& watch = {},
               const std::string& elf = VESKEL_FW_ELF) {
    testsupport::TempDir dir("gdb-session");
    std::string script = "set pagination off\nset confirm off\nset width 0\nset remotetimeout 30\ntarget remote :" +
                         std::to_string(port) + "\n";
    for (const std::string& c : commands) script += c + "\n";
    testsupport::write_file(dir.file("script.gdb"), script);
    testsupport::Program p;
    p.argv = {VESKEL_GDB_MULTIARCH, "-nx", "-batch", "-x", VESKEL_GDBINIT, "-x", dir.file("script.gdb"), elf};
    p.env = testsupport::environment_without("VESKEL_");
    Child gdb = testsupport::spawn_program(std::move(p));
    GdbRun r;
    r.ending = gdb.finish(120s, watch);
    r.out = gdb.out() + gdb.err();
    return r;
}

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The emulator ends after `kill` (its stop line names the reason).
testsupport::Ending end_emulator(Emulator& e) { return e.child.finish(30s); }

TEST(GdbSession, BreakpointBacktraceFinishRegistersAndPeripherals) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g = run_gdb(emu.port, {"break PCF8563_Get_Time", "continue", "bt", "finish", "print/x buf[0]@3",
                                        "info registers", "x/2xw 0x40005400", "kill"});
    EXPECT_TRUE(g.ending.exited && g.ending.status == 0) << g.out;
    EXPECT_TRUE(contains(g.out, "Breakpoint 1, PCF8563_Get_Time")) << g.out;
    EXPECT_TRUE(std::regex_search(g.out, std::regex("\n#[0-9]+ +(0x[0-9a-f]+ in )?main \\(\\) at "))) << g.out;
    // finish: back in the caller (frame #1, perhaps inlined into main), right after the call.
    std::smatch caller;
    ASSERT_TRUE(std::regex_search(g.out, caller, std::regex("\n#1 +0x[0-9a-f]+ in ([A-Za-z_0-9]+) \\("))) << g.out;
    EXPECT_TRUE(std::regex_search(
        g.out, std::regex(std::string("\n").append(caller[1].str()).append(" \\(.*\\) at .*:[0-9]+\n"))))
        << g.out;
    // The first read of the clock: 23:59:58 as seconds, minutes, hours.
    EXPECT_TRUE(contains(g.out, "= {0x3a, 0x3b, 0x17}")) << g.out;
    // Thumb state in xPSR; PRIMASK clear in the main loop.
    EXPECT_TRUE(std::regex_search(g.out, std::regex("\nxpsr +0x1000000 "))) << g.out;
    EXPECT_TRUE(std::regex_search(g.out, std::regex("\nprimask +0x0 "))) << g.out;
    for (const char* reg : {"r0", "r12", "sp", "lr", "pc", "msp", "psp", "basepri", "faultmask", "control"})
        EXPECT_TRUE(std::regex_search(g.out, std::regex(std::string("\n") + reg + " +0x"))) << reg;
    // I2C1 as MX_I2C1_Init left it: CR1.PE set, CR2.FREQ = 36 (PCLK1 in MHz).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g.out, m, std::regex("0x40005400:\\s+0x([0-9a-f]{8})\\s+0x([0-9a-f]{8})"))) << g.out;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16) & 1u, 1u) << m[0];
    EXPECT_EQ(std::stoul(m[2], nullptr, 16), 0x24u) << m[0];
    const auto e = end_emulator(emu);
    EXPECT_TRUE(e.exited && e.status == 0);
    EXPECT_TRUE(contains(emu.child.err(), "(gdb kill)")) << emu.child.err();
}

TEST(GdbSession, WatchpointOnTheTickStopsInItsHandler) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g = run_gdb(emu.port, {"watch uwTick", "continue", "continue", "bt", "kill"});
    EXPECT_TRUE(contains(g.out, "Hardware watchpoint 1: uwTick")) << g.out;
    // Start-up clears .bss without changing the value; the first real change is the first tick.
    EXPECT_TRUE(contains(g.out, "Old value = 0\nNew value = 1\n")) << g.out;
    EXPECT_TRUE(contains(g.out, "Old value = 1\nNew value = 2\n")) << g.out;
    EXPECT_TRUE(std::regex_search(g.out, std::regex("\\n(0x[0-9a-f]+ in )?(HAL_IncTick|SysTick_Handler) \\(")))
        << g.out;
    // The stop is inside the exception: the backtrace goes through it back to thread code.
    EXPECT_TRUE(contains(g.out, "<signal handler called>")) << g.out;
    end_emulator(emu);
}

// Watchpoints on peripheral registers see the core's own accesses to them.
TEST(GdbSession, ReadAndAccessWatchpointsOnI2cRegisters) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g = run_gdb(emu.port, {"rwatch *(volatile unsigned int *)0x40005414", "continue", "delete",
                                        "awatch *(volatile unsigned int *)0x40005410", "continue", "kill"});
    EXPECT_TRUE(contains(g.out, "Hardware read watchpoint 1: *(volatile unsigned int *)0x40005414\n\nValue = "))
        << g.out;
    EXPECT_TRUE(contains(g.out, "Hardware access (read/write) watchpoint 2: *(volatile unsigned int *)0x40005410"))
        << g.out;
    // Both stop in the HAL's I2C code, the only code that touches I2C1.
    EXPECT_EQ(count(g.out, "stm32f1xx_hal_i2c.cpp:"), 2u) << g.out;
    end_emulator(emu);
}

TEST(GdbSession, StepiRunsOneInstructionOrEntersAPendingException) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g = run_gdb(emu.port, {"break *HAL_Delay", "continue", "delete", "print/x $pc", "stepi", "print/x $pc",
                                        // SysTick pending (ICSR.PENDSTSET): the step enters it
                                        "set var *(unsigned int *)0xE000ED04 = 0x04000000", "stepi", "print/x $pc",
                                        "print $xpsr & 0x1ff", "info symbol $pc", "kill"});
    std::smatch m;
    std::vector<unsigned long> pcs;
    const std::regex pc_line("\\$[0-9]+ = 0x([0-9a-f]+)\n");
    for (auto it = std::sregex_iterator(g.out.begin(), g.out.end(), pc_line); it != std::sregex_iterator(); ++it)
        pcs.push_back(std::stoul((*it)[1], nullptr, 16));
    ASSERT_EQ(pcs.size(), 3u) << g.out;
    // HAL_Delay starts with a 16-bit instruction: one step moves 2 bytes.
    EXPECT_EQ(pcs[1] - pcs[0], 2u) << g.out;
    EXPECT_TRUE(std::regex_search(g.out, std::regex("= 15\n"))) << "IPSR after the step: " << g.out;
    EXPECT_TRUE(contains(g.out, "SysTick_Handler in section .text")) << g.out;
    end_emulator(emu);
}

TEST(GdbSession, MonitorResetStartsTheFirmwareAgain) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    // HAL_GPIO_ReadPin runs first after the first report line and its pause.
    const GdbRun g =
        run_gdb(emu.port, {"break HAL_GPIO_ReadPin", "continue", "monitor reset", "continue", "monitor stats", "kill"});
    EXPECT_TRUE(contains(g.out, "board and CPU reset")) << g.out;
    EXPECT_EQ(count(g.out, "Breakpoint 1, HAL_GPIO_ReadPin"), 2u) << g.out;
    EXPECT_TRUE(contains(g.out, "emulated time")) << g.out;
    end_emulator(emu);
    // The chip kept running, but the firmware sets it again: the first report twice.
    EXPECT_EQ(emu.child.out(), kFirstReport + kFirstReport);
}

// The edit-build-load loop: GDB attaches to a running emulator, loads the
// rebuilt image into flash, resets and runs it, with no restart of either.
#ifdef VESKEL_EDITED_FW_ELF
TEST(GdbSession, LoadARebuiltImageResetHaltAndRunIt) {
    Emulator emu = start_emulator({"--gdb-nowait", "0"});  // paced: still running when GDB comes
    ASSERT_GT(emu.port, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!contains(emu.child.out(), kFirstReport) && std::chrono::steady_clock::now() < deadline)
        emu.child.read_for(100ms);
    ASSERT_TRUE(contains(emu.child.out(), kFirstReport));
    const std::string edited = "2021 YEAR 9 Month 28 Day 23:59:58\r\n";
    ASSERT_FALSE(contains(emu.child.out(), edited));
    // After the load GDB sets PC itself: the second reset, from main, is the one
    // whose PC GDB would show stale without the gdbinit's hook.
    const GdbRun g = run_gdb(emu.port,
                             {"load", "monitor reset halt", "print/x $pc", "break main", "continue", "print/x $pc",
                              "monitor reset halt", "print/x $pc", "info symbol $pc", "print/x *(unsigned int *)4",
                              "delete", "break HAL_GPIO_ReadPin", "continue", "kill"},
                             {}, VESKEL_EDITED_FW_ELF);
    EXPECT_TRUE(contains(g.out, "Loading section .text")) << g.out;
    EXPECT_TRUE(contains(g.out, "Transfer rate")) << g.out;
    EXPECT_TRUE(contains(g.out, "halted at the reset vector")) << g.out;
    std::vector<unsigned long> values;
    const std::regex value("\\$[0-9]+ = 0x([0-9a-f]+)\n");
    for (auto it = std::sregex_iterator(g.out.begin(), g.out.end(), value); it != std::sregex_iterator(); ++it)
        values.push_back(std::stoul((*it)[1], nullptr, 16));
    ASSERT_EQ(values.size(), 4u) << g.out;
    const unsigned long reset_vector = values[3] & ~1ul;
    EXPECT_EQ(values[0], reset_vector) << g.out;
    EXPECT_NE(values[1], reset_vector) << "main is not the reset handler";
    EXPECT_EQ(values[2], reset_vector) << "GDB shows the PC from before the reset:\n" << g.out;
    EXPECT_TRUE(contains(g.out, "Reset_Handler in section .text")) << g.out;
    EXPECT_TRUE(contains(g.out, "Breakpoint 2, HAL_GPIO_ReadPin")) << g.out;
    end_emulator(emu);
    // The old image's lines, then the new image's first.
    const std::string& out = emu.child.out();
    ASSERT_TRUE(contains(out, edited)) << out;
    EXPECT_LT(out.find(kFirstReport), out.find(edited));
    EXPECT_EQ(out.substr(out.size() - edited.size()), edited);
}
#endif

TEST(GdbSession, MonitorRegAndChipNameEveryRegisterWithoutSideEffects) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g =
        run_gdb(emu.port, {"break PCF8563_Get_Time", "continue", "monitor help", "monitor reg I2C1", "monitor reg I2C1",
                           "monitor chip", "monitor chip", "monitor reg", "monitor reg SPI1", "kill"});
    for (const char* command : {"monitor reset [halt|init|run]", "monitor halt", "monitor resume",
                                "monitor reg [BLOCK]", "monitor chip", "monitor stats"})
        EXPECT_TRUE(contains(g.out, command)) << command << "\n" << g.out;
    // I2C1 at 100 kHz from a 36 MHz PCLK1: CCR 180, TRISE 37.
    EXPECT_TRUE(std::regex_search(g.out, std::regex("\nCCR +0x4000541c = 0x000000b4 +CCR=0xb4 DUTY=0 FS=0\n")))
        << g.out;
    EXPECT_TRUE(std::regex_search(g.out, std::regex("\nTRISE +0x40005420 = 0x00000025 +TRISE=0x25\n"))) << g.out;
    EXPECT_TRUE(std::regex_search(g.out, std::regex("\nCR2 +0x40005404 = 0x00000024 +FREQ=0x24 ITERREN=0 "))) << g.out;
    EXPECT_TRUE(std::regex_search(g.out, std::regex("\nSR2 +0x40005418 = 0x0000000[0-7] +MSL=[01] BUSY=[01] TRA=")))
        << g.out;
    // The chip at the first read of the clock: 23:59:58 on 28 September 2021.
    EXPECT_TRUE(contains(g.out, "02h VL_seconds       0x58  seconds 58, VL=0\n")) << g.out;
    EXPECT_TRUE(contains(g.out, "04h Century_hours    0xe3  hours 23\n")) << g.out;
    EXPECT_TRUE(contains(g.out, "07h Century_months   0x69  month 9, C=0\n")) << g.out;
    EXPECT_TRUE(contains(g.out, "08h Years            0x21  year 21\n")) << g.out;
    // Looking changes nothing: the same text twice (no status flag cleared, no
    // register pointer moved by a transfer).
    const auto twice = [&](const std::string& first_line) {
        const auto a = g.out.find(first_line), b = g.out.find(first_line, a + 1);
        if (a == std::string::npos || b == std::string::npos) return false;
        const auto block = g.out.substr(a, g.out.find("\n\n", a) == std::string::npos ? 400 : 400);
        return g.out.substr(b, block.size()) == block;
    };
    EXPECT_TRUE(twice("I2C1 at 0x40005400")) << g.out;
    EXPECT_TRUE(twice("PCF8563 at I2C address 0x51")) << g.out;
    // Without a block: the core registers and the blocks there are.
    EXPECT_TRUE(std::regex_search(g.out, std::regex("\npc +0x080[0-9a-f]{5}\n"))) << g.out;
    EXPECT_TRUE(contains(g.out, "blocks: USART2 I2C1 AFIO GPIOA GPIOB GPIOC GPIOD RCC FLASH")) << g.out;
    EXPECT_TRUE(contains(g.out, "no block 'SPI1'")) << g.out;
    end_emulator(emu);
}

// Code the debugger writes runs as written, also where the same addresses ran
// before (and were translated): adds r0,#1; bkpt, then adds r0,#100 in its
// place, then the bkpt itself replaced by an add.
TEST(GdbSession, RewrittenSramCodeRunsAsRewritten) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const std::string run_it = "set $pc = 0x20004000";
    const GdbRun g =
        run_gdb(emu.port, {"set {unsigned short[2]}0x20004000 = {0x3001, 0xbe00}", run_it, "set $r0 = 0", "continue",
                           "print $r0", "set {unsigned short}0x20004000 = 0x3064", run_it, "set $r0 = 0", "continue",
                           "print $r0", "set {unsigned short[3]}0x20004000 = {0x3064, 0x3001, 0xbe00}", run_it,
                           "set $r0 = 0", "continue", "print $r0", "print/x $pc", "kill"});
    std::vector<std::string> values;
    const std::regex value("\\$[0-9]+ = (0x[0-9a-f]+|[0-9]+)\n");
    for (auto it = std::sregex_iterator(g.out.begin(), g.out.end(), value); it != std::sregex_iterator(); ++it)
        values.push_back((*it)[1]);
    EXPECT_EQ(values, (std::vector<std::string>{"1", "100", "101", "0x20004004"})) << g.out;
    EXPECT_EQ(count(g.out, "SIGTRAP"), 3u) << g.out;
    end_emulator(emu);
}

// monitor resume and reset run let the CPU run while GDB waits; monitor halt
// stops it; GDB's own run control works on afterwards.
TEST(GdbSession, MonitorResumeHaltAndResetRun) {
    Emulator emu = start_emulator({"--gdb", "0"});  // paced: time runs with the wall clock
    ASSERT_GT(emu.port, 0);
    const GdbRun g = run_gdb(emu.port, {"monitor stats", "monitor resume", "shell sleep 1.5", "monitor halt",
                                        "monitor stats", "monitor reset run", "shell sleep 1.5", "monitor halt",
                                        "monitor stats", "break HAL_GPIO_ReadPin", "continue", "kill"});
    std::vector<double> times;
    const std::regex t("emulated time ([0-9.]+) ms");
    for (auto it = std::sregex_iterator(g.out.begin(), g.out.end(), t); it != std::sregex_iterator(); ++it)
        times.push_back(std::stod((*it)[1]));
    ASSERT_EQ(times.size(), 3u) << g.out;
    EXPECT_EQ(times[0], 0.0);
    EXPECT_GT(times[1], 500.0) << "the CPU did not run while resumed";
    EXPECT_GT(times[2], times[1]) << "reset run did not run";
    EXPECT_TRUE(contains(g.out, "running (monitor halt stops it)")) << g.out;
    EXPECT_TRUE(contains(g.out, "Breakpoint 1, HAL_GPIO_ReadPin")) << g.out;
    end_emulator(emu);
    // The first report line twice: once before the reset, once after it.
    EXPECT_EQ(count(emu.child.out(), kFirstReport), 2u) << emu.child.out();
}

// GDB's own recording (record full) steps, records and goes back.
TEST(GdbSession, RecordFullStepsAndReverses) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g = run_gdb(emu.port, {"break HAL_Delay", "continue", "print/x $pc", "record full", "stepi", "stepi",
                                        "stepi", "info record", "reverse-stepi", "reverse-stepi", "reverse-stepi",
                                        "print/x $pc", "record stop", "kill"});
    EXPECT_FALSE(contains(g.out, "internal-error")) << g.out;
    EXPECT_TRUE(contains(g.out, "Log contains 3 instructions.")) << g.out;
    std::vector<std::string> pcs;
    const std::regex value("\\$[0-9]+ = (0x[0-9a-f]+)\n");
    for (auto it = std::sregex_iterator(g.out.begin(), g.out.end(), value); it != std::sregex_iterator(); ++it)
        pcs.push_back((*it)[1]);
    ASSERT_EQ(pcs.size(), 2u) << g.out;
    EXPECT_EQ(pcs[0], pcs[1]) << "three steps back are not where the three steps began";
    EXPECT_TRUE(contains(g.out, "Process record is stopped")) << g.out;
    end_emulator(emu);
}

// scripts/debug-fw on any image: GDB reads its commands from standard input
// here; the console goes to its own file; quitting GDB stops the emulator.
TEST(GdbSession, DebugFwScriptTakesAnyImageAndStopsTheEmulatorWithGdb) {
    testsupport::TempDir dir("debug-fw");
    struct Case {
        std::string image, commands, expect_gdb, expect_console;
    } cases[] = {
        {VESKEL_FW_ELF, "break HAL_GPIO_ReadPin\ncontinue\nquit\n", "Breakpoint 1, HAL_GPIO_ReadPin", kFirstReport},
        {VESKEL_PROBE_DIR "/semihosting.elf", "continue\nquit\n", "[Inferior 1 (process 1) exited with code 03]",
         "semihosting: SYS_WRITE0\n!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string console = dir.file("console.txt");
        testsupport::Program p;
        p.argv = {"/bin/bash", "-c",
                  "printf '" + c.commands + "' | " + VESKEL_DEBUG_FW + " " + c.image + " --fast --console " + console +
                      " --semihosting"};
        p.env = testsupport::environment_without("VESKEL_");
        p.env.push_back(std::string("VESKEL_DEBUG_FW_EMU=") + VESKEL_FW_EMU);
        Child script = testsupport::spawn_program(std::move(p));
        const auto e = script.finish(120s);
        const std::string out = script.out() + script.err();
        EXPECT_TRUE(e.exited && e.status == 0) << out;
        EXPECT_TRUE(contains(out, c.expect_gdb)) << out;
        // The script returned after the emulator's stop line: it has ended.
        EXPECT_TRUE(contains(script.err(), "veskel-fw-emu: stopped at ")) << out;
        EXPECT_FALSE(contains(script.out(), c.expect_console)) << "the console reached GDB's terminal";
        EXPECT_EQ(testsupport::read_file(console).substr(0, c.expect_console.size()), c.expect_console);
    }
}

TEST(GdbSession, CtrlCStopsARunningCpuAndTimeStandsStillWhileHalted) {
    Emulator emu = start_emulator({"--gdb", "0"});  // paced: runs for as long as GDB waits
    ASSERT_GT(emu.port, 0);
    // Ctrl+C in GDB's terminal is SIGINT to GDB, which sends 0x03; it comes
    // once the firmware is seen running.
    bool sent = false;
    const GdbRun g = run_gdb(emu.port, {"continue", "monitor stats", "shell sleep 1", "monitor stats", "kill"},
                             [&](const testsupport::Running& gdb) {
                                 emu.child.read_for(0ms);
                                 if (!sent && contains(emu.child.out(), kFirstReport)) {
                                     ::kill(gdb.pid, SIGINT);
                                     sent = true;
                                 }
                             });
    ASSERT_TRUE(sent) << g.out;
    EXPECT_TRUE(contains(g.out, "received signal SIGINT")) << g.out;
    std::vector<std::string> times;
    const std::regex t("emulated time ([0-9.]+) ms");
    for (auto it = std::sregex_iterator(g.out.begin(), g.out.end(), t); it != std::sregex_iterator(); ++it)
        times.push_back((*it)[1]);
    ASSERT_EQ(times.size(), 2u) << g.out;
    EXPECT_EQ(times[0], times[1]) << "emulated time moved while halted";
    EXPECT_GT(std::stod(times[0]), 0.0);
    end_emulator(emu);
}

// Paced: after a halt the emulator takes the wall clock from where it stands,
// so the next second of emulated time takes about a second, not nothing. Only
// a lower bound on wall time is checked: a slow machine cannot fail it.
TEST(GdbSession, PacedRunAfterAHaltDoesNotCatchUp) {
    Emulator emu = start_emulator({"--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g =
        run_gdb(emu.port, {"break HAL_GPIO_ReadPin", "continue", "monitor stats", "shell sleep 2",
                           "shell date +wall=%s.%N", "continue", "shell date +wall=%s.%N", "monitor stats", "kill"});
    std::vector<double> emulated, wall;
    const std::regex t("emulated time ([0-9.]+) ms"), w("wall=([0-9.]+)");
    for (auto it = std::sregex_iterator(g.out.begin(), g.out.end(), t); it != std::sregex_iterator(); ++it)
        emulated.push_back(std::stod((*it)[1]));
    for (auto it = std::sregex_iterator(g.out.begin(), g.out.end(), w); it != std::sregex_iterator(); ++it)
        wall.push_back(std::stod((*it)[1]));
    ASSERT_EQ(emulated.size(), 2u) << g.out;
    ASSERT_EQ(wall.size(), 2u) << g.out;
    const double emulated_s = (emulated[1] - emulated[0]) / 1000.0;
    EXPECT_GT(emulated_s, 0.9) << g.out;  // one pass of the main loop
    EXPECT_GE(wall[1] - wall[0], 0.8 * emulated_s) << "the firmware raced after the halt";
    end_emulator(emu);
}

// Emulated time stands still while halted and a stop inside a block leaves
// its count right: a session that stops, steps and then lets the firmware run
// gives the console, trace and stop line of a run without GDB.
TEST(GdbSession, SessionsThatStopAndResumeGiveTheSameRunAsWithoutGdb) {
    testsupport::TempDir dir("gdb-same");
    const std::vector<std::string> common = {"--fast", "--stop-ms", "12500"};
    auto plain_options = common;
    plain_options.insert(plain_options.end(), {"--trace", dir.file("plain.trace"), VESKEL_FW_ELF});
    testsupport::Program p;
    p.argv = {VESKEL_FW_EMU};
    p.argv.insert(p.argv.end(), plain_options.begin(), plain_options.end());
    p.env = testsupport::environment_without("VESKEL_");
    Child plain = testsupport::spawn_program(std::move(p));
    plain.finish(120s);
    ASSERT_GT(count(plain.out(), "\r\n"), 12u);
    const auto stop_line = [](const std::string& err) {
        const auto at = err.find("stopped at");
        return at == std::string::npos ? err : err.substr(at);
    };

    const std::vector<std::vector<std::string>> sessions = {
        {"continue"},
        {"break PCF8563_Get_Time", "continue", "stepi", "stepi", "stepi", "continue", "delete", "continue"},
        {"watch uwTick", "continue", "continue", "delete", "continue"},
        {"break *HAL_Delay", "continue", "stepi", "stepi", "delete", "continue"},
    };
    for (const auto& commands : sessions) {
        std::filesystem::remove(dir.file("gdb.trace"));
        auto gdb_options = common;
        gdb_options.insert(gdb_options.end(), {"--trace", dir.file("gdb.trace"), "--gdb", "0"});
        Emulator emu = start_emulator(gdb_options);
        ASSERT_GT(emu.port, 0);
        const GdbRun g = run_gdb(emu.port, commands);
        EXPECT_TRUE(contains(g.out, "exited normally")) << g.out;
        end_emulator(emu);
        EXPECT_EQ(emu.child.out(), plain.out()) << commands[0];
        EXPECT_EQ(testsupport::read_file(dir.file("gdb.trace")), testsupport::read_file(dir.file("plain.trace")))
            << commands[0];
        EXPECT_EQ(stop_line(emu.child.err()), stop_line(plain.err())) << commands[0];
    }
}

TEST(GdbSession, PortValuesAndABusyPortAreRefused) {
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* message;
    } cases[] = {
        {{"--gdb", "65536"}, 2, "wants a whole number from 0 to 65535"},
        {{"--gdb-nowait", "-1"}, 2, "wants a whole number from 0 to 65535"},
        {{"--gdb", "port"}, 2, "wants a whole number from 0 to 65535"},
        {{"--gdb"}, 2, "needs a value"},
    };
    for (const Case& c : cases) {
        testsupport::Program p;
        p.argv = {VESKEL_FW_EMU};
        p.argv.insert(p.argv.end(), c.options.begin(), c.options.end());
        if (c.options.size() > 1) p.argv.push_back(VESKEL_FW_ELF);
        p.env = testsupport::environment_without("VESKEL_");
        Child child = testsupport::spawn_program(std::move(p));
        const auto e = child.finish(30s);
        EXPECT_TRUE(e.exited && e.status == c.status) << c.options[0] << ": " << child.err();
        EXPECT_TRUE(contains(child.err(), c.message)) << child.err();
    }
    // A port someone else listens on: a message and status 1, no run, and no
    // file made (a fresh state file would stand for a chip that never ran).
    Emulator first = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(first.port, 0);
    testsupport::TempDir dir("gdb-busy");
    testsupport::Program p;
    p.argv = {VESKEL_FW_EMU,     "--gdb", std::to_string(first.port), "--chip",     dir.file("rtc.state"), "--trace",
              dir.file("trace"), "--vcd", dir.file("wave.vcd"),       VESKEL_FW_ELF};
    p.env = testsupport::environment_without("VESKEL_");
    Child second = testsupport::spawn_program(std::move(p));
    const auto e = second.finish(30s);
    EXPECT_TRUE(e.exited && e.status == 1) << second.err();
    EXPECT_TRUE(contains(second.err(), "cannot listen on 127.0.0.1:" + std::to_string(first.port))) << second.err();
    for (const char* made : {"rtc.state", "trace", "wave.vcd"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(made))) << made;
    first.child.signal(SIGTERM);
    end_emulator(first);
}

// ---- raw connections: one debugger at a time, hostile peers

veskel::UniqueFd connect_to(int port) {
    veskel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Reads until `until` shows up, the peer closes, or 20 s pass; nullopt on close.
std::optional<std::string> read_until(int fd, const std::string& until) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.find(until) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return got + "<timeout>";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

void send_packet(int fd, const std::string& body) { testsupport::write_all(fd, gdb::frame(body)); }

// Everything the peer sends until it closes (20 s at most).
std::string read_to_close(int fd) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got + "<timeout>";
}

TEST(GdbSession, SecondConnectionRefusedHostilePeerDroppedDetachRunsOn) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    {
        const auto first = connect_to(emu.port);
        send_packet(first.get(), "?");
        ASSERT_TRUE(contains(read_until(first.get(), "#").value_or("<closed>"), "$T05"));
        // A second debugger is told why before it is closed; gdb-multiarch shows it.
        const auto second = connect_to(emu.port);
        send_packet(second.get(), "qSupported:multiprocess+");
        const std::string refusal = read_to_close(second.get());
        EXPECT_TRUE(contains(refusal, "$E.a debugger is already attached")) << refusal;
        EXPECT_FALSE(contains(refusal, "PacketSize")) << "a second debugger was let in";
        const GdbRun g = run_gdb(emu.port, {"info registers"});
        EXPECT_TRUE(contains(g.out, "a debugger is already attached to this emulator (port " +
                                        std::to_string(emu.port) + "); one at a time"))
            << g.out;
        // A 4 GB read is refused; the session goes on.
        send_packet(first.get(), "m0,ffffffff");
        EXPECT_TRUE(contains(read_until(first.get(), "#").value_or("<closed>"), "$E01#"));
        // An oversized packet ends the connection.
        testsupport::write_all(first.get(), "$" + std::string(gdb::kMaxPacket + 10, 'g') + "#00");
        EXPECT_FALSE(read_until(first.get(), "never").has_value());
    }
    {
        // The dropped peer let the core run; the next one stops it, then detaches.
        const auto again = connect_to(emu.port);
        send_packet(again.get(), "?");
        EXPECT_TRUE(contains(read_until(again.get(), "#").value_or("<closed>"), "$T05"));
        send_packet(again.get(), "D");
        EXPECT_TRUE(contains(read_until(again.get(), "$OK#9a").value_or("<closed>"), "$OK#9a"));
    }
    // Detached, the firmware runs on and prints.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!contains(emu.child.out(), kFirstReport) && std::chrono::steady_clock::now() < deadline)
        emu.child.read_for(100ms);
    EXPECT_TRUE(contains(emu.child.out(), kFirstReport));
    emu.child.signal(SIGTERM);
    const auto e = end_emulator(emu);
    EXPECT_TRUE(e.exited && e.status == 0) << emu.child.err();
}

// A client that sends requests and never reads the replies: the server waits
// for it while the socket is full, but a stop signal ends that wait at once,
// the client is dropped and the run ends as after any stop signal.
TEST(GdbSession, AStopSignalEndsTheWaitForAClientThatDoesNotRead) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    veskel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;  // set before connecting: the window stays small
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(emu.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    // 2 KiB reads of flash, 4 KiB replies each, until the server takes no more
    // requests for half a second: it is waiting to send.
    const std::string request = gdb::frame("m8000000,800");
    auto stuck_since = std::chrono::steady_clock::now();
    const auto deadline = stuck_since + 60s;
    bool stuck = false;
    while (!stuck && std::chrono::steady_clock::now() < deadline) {
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) > 0) {
            stuck_since = std::chrono::steady_clock::now();
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 100) > 0) continue;
        stuck = std::chrono::steady_clock::now() - stuck_since > 500ms;
    }
    ASSERT_TRUE(stuck) << "the server kept reading";
    emu.child.signal(SIGTERM);
    const auto e = emu.child.finish(5s);  // it used to wait 10 s for the client, and again after each signal
    EXPECT_FALSE(e.timed_out) << emu.child.err();
    EXPECT_TRUE(e.exited && e.status == 0) << emu.child.err();
    EXPECT_TRUE(contains(emu.child.err(), " ms (signal): pc 0x")) << emu.child.err();
}

// GDB waits for a reply for its remotetimeout (2 s unless set), and after
// that every reply it reads answers the request before. Requests are answered
// at once (here within a quarter of that), a watchpoint's too: its hooks go
// into the core when it runs again (on Unicorn 2.0.1 that took 2 s). The
// watchpoint still stops the core.
TEST(GdbSession, RequestsAreAnsweredAtOnceWatchpointsToo) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const auto fd = connect_to(emu.port);
    const struct {
        const char* request;
        const char* reply;
    } exchanges[] = {
        {"?", "$T05"},
        {"Z3,40005414,4", "$OK#"},
        {"z3,40005414,4", "$OK#"},
        {"Z4,20000004,4", "$OK#"},
        {"z4,20000004,4", "$OK#"},
        {"Z2,20000000,5000", "$OK#"},  // every byte of SRAM
        {"m8000000,4", "$"},
    };
    for (const auto& x : exchanges) {
        const auto sent = std::chrono::steady_clock::now();
        send_packet(fd.get(), x.request);
        const std::string reply = read_until(fd.get(), "#").value_or("<closed>");
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_TRUE(contains(reply, x.reply)) << x.request << ": " << reply;
        EXPECT_LT(took, 500ms) << x.request << " answered after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    // The first store to SRAM stops the core.
    send_packet(fd.get(), "c");
    const std::string stop = read_until(fd.get(), "thread:1;").value_or("<closed>");
    EXPECT_TRUE(contains(gdb::run_length_decode(stop).value_or(stop), "$T05watch:200")) << stop;
    emu.child.signal(SIGTERM);
    const auto e = end_emulator(emu);
    EXPECT_TRUE(e.exited && e.status == 0) << emu.child.err();
}

// Flash as the flash interface programs it: whole erased pages, only erased
// bytes written; a plain memory write there is refused with the reason.
TEST(GdbSession, FlashPacketsProgramWholeErasedPagesOnly) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const auto fd = connect_to(emu.port);
    auto ask = [&](const std::string& body) {
        send_packet(fd.get(), body);
        const std::string got = read_until(fd.get(), "#").value_or("<closed>");
        const auto dollar = got.find('$');
        if (dollar == std::string::npos) return got;
        const std::string reply = got.substr(dollar + 1, got.find('#', dollar) - dollar - 1);
        return gdb::run_length_decode(reply).value_or(reply);
    };
    // The last page: the image lies far below it.
    EXPECT_EQ(ask("vFlashWrite:0800fc00:" + std::string(4, 'A')), "OK") << "erased flash takes bytes";
    EXPECT_EQ(ask("vFlashWrite:0800fc00:" + std::string(4, 'B')), "E0e") << "programmed twice";
    EXPECT_EQ(ask("vFlashErase:0800fc01,400"), "E0e") << "not at a page";
    EXPECT_EQ(ask("vFlashErase:0800fc00,200"), "E0e") << "half a page";
    EXPECT_EQ(ask("vFlashErase:0800fc00,400"), "OK");
    EXPECT_EQ(ask("m0800fc00,4"), "ffffffff");
    EXPECT_EQ(ask("vFlashWrite:0800fc00:" + std::string(4, 'B')), "OK");
    EXPECT_EQ(ask("vFlashDone"), "OK");
    EXPECT_EQ(ask("m0800fc00,4"), "42424242");
    EXPECT_EQ(ask("m0000fc00,4"), "42424242") << "the boot alias shows the same flash";
    EXPECT_EQ(ask("M0800fc00,4:00000000").substr(0, 7), "E.flash");
    EXPECT_EQ(ask("m0800fc00,4"), "42424242");
    send_packet(fd.get(), "k");
    const auto e = end_emulator(emu);
    EXPECT_TRUE(e.exited && e.status == 0) << emu.child.err();
}

// A stop reply's pc (register 0x0f, little-endian hex).
std::uint32_t stop_pc(const std::string& raw) {
    const std::string reply = gdb::run_length_decode(raw).value_or("");
    const auto at = reply.find(";0f:");
    if (at == std::string::npos || at + 12 > reply.size()) return 0;
    const auto bytes = gdb::from_hex(reply.substr(at + 4, 8)).value_or(std::string(4, '\0'));
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
    return v;
}

// BKPT halts the core for the debugger, at the instruction, as often as it
// runs into it; detached, the same BKPT escalates to HardFault.
TEST(GdbSession, BkptInstructionStopsInTheDebuggerAndFaultsWithout) {
    testsupport::TempDir dir("gdb-bkpt");
    Emulator emu = start_emulator({"--fast", "--trace", dir.file("trace"), "--gdb", "0"},
                                  VESKEL_PROBE_DIR "/probe-breakpoint.elf");
    ASSERT_GT(emu.port, 0);
    {
        const auto fd = connect_to(emu.port);
        for (int round = 0; round < 2; ++round) {
            send_packet(fd.get(), "c");
            const std::string stop = read_until(fd.get(), "#").value_or("<closed>");
            ASSERT_TRUE(contains(stop, "$T05")) << stop;
            const std::uint32_t pc = stop_pc(stop);
            char read[32];
            std::snprintf(read, sizeof read, "m%x,2", pc);
            send_packet(fd.get(), read);
            EXPECT_TRUE(contains(read_until(fd.get(), "#").value_or(""), "$00be#")) << "no BKPT at the stop pc";
        }
        EXPECT_EQ(testsupport::read_file(dir.file("trace")).find("FAULT"), std::string::npos);
        send_packet(fd.get(), "D");
        read_until(fd.get(), "$OK");
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!contains(testsupport::read_file(dir.file("trace")), "FAULT breakpoint") &&
           std::chrono::steady_clock::now() < deadline)
        emu.child.read_for(100ms);
    EXPECT_TRUE(contains(testsupport::read_file(dir.file("trace")), "FAULT breakpoint"));
    emu.child.signal(SIGTERM);
    const auto e = end_emulator(emu);
    EXPECT_TRUE(e.exited && e.status == 0) << emu.child.err();
}

}  // namespace

// ---- Going back in time

namespace {

// Lines "TAG n PC .. SP .. XPSR .. R0 .." that a GDB loop printed, by tag.
std::vector<std::string> tagged(const std::string& out, const std::string& tag) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(tag + " ", 0) == 0) lines.push_back(line.substr(tag.size() + 1));
    return lines;
}

// The value printed after "NAME " on a line of its own ("H 0800014a").
std::string printed(const std::string& out, const std::string& name) {
    const std::regex line("(^|\n)" + name + " ([^\n]*)");
    std::smatch m;
    return std::regex_search(out, m, line) ? m[2].str() : "(not printed)";
}

// A GDB command `state N` prints "SN pc sp lr xpsr uwTick".
const char* kState = R"(printf "S%d %08x %08x %08x %08x %d\n", $arg0, $pc, $sp, $lr, $xpsr, uwTick)";

}  // namespace

// A hundred reverse-stepi retrace a hundred forward stepi one by one, through
// SysTick entries and returns: PC, SP, xPSR and r0 at every point.
TEST(GdbReverse, ReverseStepiRetracesTheForwardStepsAcrossExceptions) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const std::string log = R"(printf "L%d %d PC %08x SP %08x XPSR %08x R0 %08x\n", $arg0, $i, $pc, $sp, $xpsr, $r0)";
    const GdbRun g = run_gdb(emu.port, {"define log",
                                        log,
                                        "end",
                                        "break SysTick_Handler",
                                        "continue",
                                        "continue",
                                        "delete",
                                        "set $i = 0",
                                        "while $i < 30",
                                        "reverse-stepi",
                                        "set $i = $i + 1",
                                        "end",
                                        "set $i = 0",
                                        "while $i < 100",
                                        "log 1",
                                        "stepi",
                                        "set $i = $i + 1",
                                        "end",
                                        "log 1",
                                        "while $i > 0",
                                        "reverse-stepi",
                                        "set $i = $i - 1",
                                        "log 2",
                                        "end",
                                        "kill"});
    std::vector<std::string> forward = tagged(g.out, "L1"), back = tagged(g.out, "L2");
    ASSERT_EQ(forward.size(), 101u) << g.out;
    ASSERT_EQ(back.size(), 100u) << g.out;
    std::reverse(back.begin(), back.end());
    forward.pop_back();
    for (std::size_t i = 0; i < forward.size(); ++i) EXPECT_EQ(back[i], forward[i]) << i;
    // The stretch holds an entry (IPSR 15) and a return to thread mode.
    std::size_t in_handler = 0, returned = 0;
    for (std::size_t i = 1; i < forward.size(); ++i) {
        const bool was = contains(forward[i - 1], "0f R0"), is = contains(forward[i], "0f R0");
        in_handler += is && !was;
        returned += was && !is;
    }
    EXPECT_GE(in_handler, 1u) << g.out;
    EXPECT_GE(returned, 1u) << g.out;
    end_emulator(emu);
}

// reverse-continue to the previous hit of a breakpoint lands in the state the
// forward run had there; to a write watchpoint (SRAM, and a peripheral
// register), on the instruction that made the write: one stepi from there is
// the forward stop.
TEST(GdbReverse, ReverseContinueToABreakpointAndToWriteWatchpoints) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g =
        run_gdb(emu.port, {"define state", kState, "end", "break PCF8563_Get_Time", "continue", "state 1", "continue",
                           "state 2", "reverse-continue", "state 3", "delete",
                           // SRAM: uwTick, written by the SysTick handler
                           "watch uwTick", "continue", "continue", "state 4", "reverse-continue", "state 5", "stepi",
                           "state 6", "delete",
                           // A peripheral register: I2C1 CR1 (START, STOP and ACK are written by the driver)
                           "watch *(unsigned int *)0x40005400", "continue", "continue", "state 7",
                           R"(printf "PV %08x\n", *(unsigned int *)0x40005400)", "reverse-continue", "state 8",
                           R"(printf "RPV %08x\n", *(unsigned int *)0x40005400)", "stepi", "state 9",
                           R"(printf "RP1V %08x\n", *(unsigned int *)0x40005400)", "kill"});
    EXPECT_EQ(printed(g.out, "S3"), printed(g.out, "S1")) << g.out;
    EXPECT_NE(printed(g.out, "S2"), printed(g.out, "S1")) << g.out;
    EXPECT_EQ(printed(g.out, "S6"), printed(g.out, "S4")) << g.out;
    EXPECT_NE(printed(g.out, "S5"), printed(g.out, "S4")) << g.out;
    EXPECT_EQ(printed(g.out, "S9"), printed(g.out, "S7")) << g.out;
    EXPECT_EQ(printed(g.out, "RP1V"), printed(g.out, "PV")) << g.out;
    EXPECT_NE(printed(g.out, "RPV"), printed(g.out, "PV")) << g.out;
    end_emulator(emu);
}

// reverse-finish out of the inlined HAL_IncTick, then out of SysTick_Handler:
// back in thread mode on the instruction the exception interrupted (the
// return address the entry stacked).
TEST(GdbReverse, ReverseFinishOutOfSysTickHandler) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g = run_gdb(
        emu.port, {"break SysTick_Handler", "continue", "continue", "delete",
                   R"(printf "STACKED %08x\n", *(unsigned int *)($sp + 24))", "stepi", "stepi", "reverse-finish",
                   "reverse-finish", R"(printf "BACK %08x %d\n", $pc, $xpsr & 0x1ff)", "kill"});
    EXPECT_EQ(printed(g.out, "BACK"), printed(g.out, "STACKED") + " 0") << g.out;
    end_emulator(emu);
}

// reverse-next over the main loop's HAL_Delay (994 ms, as many SysTicks)
// goes back to the start of the line of the call; next from there comes to
// the same point in the same state.
TEST(GdbReverse, ReverseNextOverHalDelay) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g =
        run_gdb(emu.port, {"define state", kState, "end", "break main.cpp:45", "continue", "continue", "delete",
                           "state 12", "next", "state 10", "reverse-next", "state 13", "next", "state 11", "kill"});
    EXPECT_EQ(printed(g.out, "S13"), printed(g.out, "S12")) << g.out;  // back at the call
    EXPECT_EQ(printed(g.out, "S11"), printed(g.out, "S10")) << g.out;  // and over it again
    // The delay lies between: a second of ticks.
    const auto tick = [&](const char* tag) { return std::stoll(printed(g.out, tag).substr(36)); };
    EXPECT_GE(tick("S10") - tick("S12"), 994) << g.out;
    end_emulator(emu);
}

// A session that goes back and forth (reverse-continue, reverse-stepi, a named
// snapshot loaded) and then lets the firmware run to the stop: the console,
// the trace, the waveform and the stop line are those of the run without GDB,
// no byte missing and none twice.
TEST(GdbReverse, GoingBackAndForthLeavesTheRunAsWithoutGdb) {
    testsupport::TempDir dir("gdb-reverse-same");
    const std::vector<std::string> common = {"--fast", "--stop-ms", "12500"};
    testsupport::Program p;
    p.argv = {VESKEL_FW_EMU};
    p.argv.insert(p.argv.end(), common.begin(), common.end());
    p.argv.insert(p.argv.end(), {"--trace", dir.file("plain.trace"), "--vcd", dir.file("plain.vcd"), VESKEL_FW_ELF});
    p.env = testsupport::environment_without("VESKEL_");
    Child plain = testsupport::spawn_program(std::move(p));
    plain.finish(120s);
    ASSERT_GT(count(plain.out(), "\r\n"), 12u);

    auto options = common;
    options.insert(options.end(), {"--trace", dir.file("gdb.trace"), "--vcd", dir.file("gdb.vcd"), "--gdb", "0"});
    Emulator emu = start_emulator(options);
    ASSERT_GT(emu.port, 0);
    const GdbRun g = run_gdb(emu.port, {"break PCF8563_Get_Time",
                                        "continue",
                                        "continue",
                                        "continue",
                                        "reverse-continue",
                                        "reverse-continue",
                                        "continue",
                                        "monitor snapshot save early",
                                        "continue",
                                        "continue",
                                        "reverse-stepi",
                                        "reverse-stepi",
                                        "delete",
                                        "break *HAL_Delay",
                                        "continue",
                                        "continue",
                                        "continue",
                                        "reverse-continue",
                                        "monitor snapshot load early",
                                        "watch uwTick",
                                        "continue",
                                        "reverse-continue",
                                        "delete",
                                        "continue"});
    EXPECT_TRUE(contains(g.out, "snapshot early saved at")) << g.out;
    EXPECT_TRUE(contains(g.out, "snapshot early loaded")) << g.out;
    EXPECT_TRUE(contains(g.out, "exited normally")) << g.out;
    end_emulator(emu);
    EXPECT_EQ(emu.child.out(), plain.out());
    EXPECT_EQ(testsupport::read_file(dir.file("gdb.trace")), testsupport::read_file(dir.file("plain.trace")));
    EXPECT_EQ(testsupport::read_file(dir.file("gdb.vcd")), testsupport::read_file(dir.file("plain.vcd")));
    const auto stop_line = [](const std::string& err) {
        const auto at = err.find("stopped at");
        return at == std::string::npos ? err : err.substr(at);
    };
    EXPECT_EQ(stop_line(emu.child.err()), stop_line(plain.err()));
}

// An image that writes ITM port 0 at every tick and notes DHCSR.C_DEBUGEN
// (images/itm-ticks.S), paced so that it runs before GDB connects: after going
// back to the start of the history and running to the stop, the ITM file is
// that of the run without GDB (no byte twice), and the ticks that read no
// debugger are as many as the first time.
TEST(GdbReverse, ItmFileAndDebugenAsTheFirstTimeAfterGoingBack) {
    testsupport::TempDir dir("gdb-reverse-itm");
    const std::string image = std::string(VESKEL_PROBE_DIR) + "/itm-ticks.elf";
    testsupport::Program p;
    p.argv = {VESKEL_FW_EMU, "--fast", "--stop-ms", "5000", "--itm", dir.file("plain.itm"), image};
    p.env = testsupport::environment_without("VESKEL_");
    Child plain = testsupport::spawn_program(std::move(p));
    plain.finish(120s);
    const std::string plain_itm = testsupport::read_file(dir.file("plain.itm"));
    ASSERT_GT(plain_itm.size(), 4900u);  // a byte a tick

    Emulator emu = start_emulator(
        {"--stop-ms", "5000", "--itm", dir.file("gdb.itm"), "--dump-ram", dir.file("gdb.ram"), "--gdb-nowait", "0"},
        image);
    ASSERT_GT(emu.port, 0);
    std::this_thread::sleep_for(500ms);  // the firmware runs without a debugger first
    const GdbRun g = run_gdb(emu.port,
                             {"break SysTick_Handler", "continue", "continue",
                              "printf \"undebugged %u\\n\", (unsigned) ticks - (unsigned) debugen_ticks", "delete",
                              "reverse-continue", "continue"},
                             {}, image);
    EXPECT_TRUE(contains(g.out, "No more reverse-execution history.")) << g.out;
    EXPECT_TRUE(contains(g.out, "exited normally")) << g.out;
    end_emulator(emu);
    EXPECT_EQ(testsupport::read_file(dir.file("gdb.itm")), plain_itm);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g.out, m, std::regex("undebugged ([0-9]+)"))) << g.out;
    const unsigned undebugged = static_cast<unsigned>(std::stoul(m[1]));
    EXPECT_GT(undebugged, 0u) << "the image ran before GDB connected";
    const std::string ram = testsupport::read_file(dir.file("gdb.ram"));
    ASSERT_GE(ram.size(), 16u);
    std::uint32_t words[4];  // ticks, cyccnt, spins, debugen_ticks
    std::memcpy(words, ram.data(), sizeof words);
    EXPECT_EQ(words[0], plain_itm.size());
    EXPECT_EQ(words[0] - words[3], undebugged);
}

// Without going back in time the server offers none of it.
TEST(GdbReverse, NoReverseOffersNone) {
    Emulator emu = start_emulator({"--fast", "--gdb", "0", "--no-reverse"});
    ASSERT_GT(emu.port, 0);
    const GdbRun g = run_gdb(emu.port, {"break *HAL_Delay", "continue", "reverse-stepi"});
    EXPECT_TRUE(contains(g.out, "Target remote does not support this command.")) << g.out;
    emu.child.signal(SIGTERM);
    end_emulator(emu);
}
