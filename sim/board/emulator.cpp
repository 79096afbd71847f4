#include "emulator.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "board.hpp"
#include "chip_module.hpp"
#include "cpu.hpp"
#include "elf_image.hpp"
#include "gdb_stub.hpp"
#include "tick_skip.hpp"
#include "trace.hpp"

namespace board {

namespace {

constexpr std::int64_t kPacedSliceNs = 1 * kNsPerMs;   // output reaches the console at most this early
constexpr std::int64_t kFastSliceNs = 10 * kNsPerMs;

// t + d for a time t >= 0 and a duration d >= 0, kNever where it would not fit.
std::int64_t later(std::int64_t t, std::int64_t d) { return d > kNever - t ? kNever : t + d; }

volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART: a sleep ends at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

const char* usage_text =
    "usage: veskel-fw-emu [--fast] [--stop-ms N] [--no-crystal] [--no-chip] [--trace FILE]\n"
    "                     [--chip FILE] [--vcd FILE] [--stats] [--slice-us N] [--no-skip] [--baud N]\n"
    "                     [--strict] [--i2c-stuck] [--i2c-dead] [--no-tick-skip] [--dump-ram FILE]\n"
    "                     [--gdb PORT [--gdb-wait]] [--gdb-nowait PORT] IMAGE.elf\n"
    "  --fast        run as fast as possible instead of at the pace of the wall clock\n"
    "  --stop-ms N   stop after N ms of emulated time\n"
    "  --no-crystal  no 8 MHz crystal on the board: HSE never becomes ready\n"
    "  --no-chip     no RTC module on I2C1: every address is not acknowledged\n"
    "  --trace FILE  append the I2C transfers, INT edges and faults to FILE\n"
    "  --chip FILE   RTC state file: loaded if present, kept current, saved at exit\n"
    "  --vcd FILE    write SCL, SDA, INT, CLKOUT and TX as a waveform (VCD) to FILE\n"
    "  --stats       a second line at stop: speed and time skipped in fixed points\n"
    "  --slice-us N  longest stretch of emulated time run at once (testing)\n"
    "  --no-skip     execute busy waits instead of skipping them (measurements)\n"
    "  --baud N      the console terminal's rate (8N1), default 115200\n"
    "  --strict      register set-ups the manual forbids and unmapped accesses are bus faults\n"
    "  --i2c-stuck   a device on I2C1 holds SDA low: the bus stays busy\n"
    "  --i2c-dead    I2C1 reads 0 and ignores writes: every wait on it times out\n"
    "  --no-tick-skip  --fast runs every SysTick of a wait for the tick count (comparisons)\n"
    "  --dump-ram FILE  write the 20 KiB of SRAM to FILE at the stop\n"
    "  --gdb PORT    GDB server on 127.0.0.1:PORT (0: a free port, printed); the core\n"
    "                waits at the reset vector until GDB continues (--gdb-wait)\n"
    "  --gdb-nowait PORT  the same, but the firmware runs at once; GDB attaches later\n";

bool parse_number(const char* text, std::int64_t& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
    out = v;
    return true;
}

void write_console(std::uint8_t byte) {
    // Each byte leaves at once, unbuffered.
    while (::write(STDOUT_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Sleeps until the wall clock has caught up with emulated time t; false if a
// signal came, or bytes from the debugger.
bool pace_to(std::chrono::steady_clock::time_point start, std::int64_t t_ns, GdbStub* gdb) {
    const auto target = start + std::chrono::nanoseconds(t_ns);
    for (;;) {
        if (g_stop_signal) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= target) return true;
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(target - now).count();
        if (gdb) {
            if (gdb->wait_for_input(wait)) return false;
            continue;
        }
        timespec ts{static_cast<time_t>(wait / kNsPerSecond), static_cast<long>(wait % kNsPerSecond)};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "veskel-fw-emu: %s needs a value\n%s", what, usage_text);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--fast") o.fast = true;
        else if (a == "--no-crystal") o.crystal = false;
        else if (a == "--no-chip") o.chip = false;
        else if (a == "--stats") o.stats = true;
        else if (a == "--no-skip") o.skip_fixed_points = false;
        else if (a == "--no-tick-skip") o.skip_ticks = false;
        else if (a == "--strict") o.strict = true;
        else if (a == "--i2c-stuck") o.i2c_stuck = true;
        else if (a == "--i2c-dead") o.i2c_dead = true;
        else if (a == "--baud") {
            const char* v = value(argv[i]);
            std::int64_t n = 0;
            if (!v || !parse_number(v, n) || n < 300 || n > 4'500'000) {
                if (v) std::fprintf(stderr, "veskel-fw-emu: --baud wants a rate from 300 to 4500000, not '%s'\n", v);
                return false;
            }
            o.terminal_baud = static_cast<std::uint32_t>(n);
        }
        else if (a == "--stop-ms" || a == "--slice-us") {
            const char* v = value(argv[i]);
            std::int64_t n = 0;
            // Both become nanoseconds: refuse what would not fit.
            const std::int64_t unit = a == "--stop-ms" ? kNsPerMs : 1000;
            if (!v || !parse_number(v, n) || n > kNever / unit) {
                if (v) std::fprintf(stderr, "veskel-fw-emu: %s wants a whole number, not '%s'\n", a.data(), v);
                return false;
            }
            if (a == "--stop-ms") o.stop_ns = n * unit;
            else o.slice_ns = std::max<std::int64_t>(n, 1) * unit;
        } else if (a == "--gdb" || a == "--gdb-nowait") {
            const char* v = value(argv[i]);
            std::int64_t n = 0;
            if (!v || !parse_number(v, n) || n > 65535) {
                if (v)
                    std::fprintf(stderr, "veskel-fw-emu: %s wants a whole number from 0 to 65535, not '%s'\n",
                                 a.data(), v);
                return false;
            }
            o.gdb_port = static_cast<int>(n);
            o.gdb_wait = a == "--gdb";
        } else if (a == "--gdb-wait") {
            o.gdb_wait = true;
        } else if (a == "--trace" || a == "--chip" || a == "--dump-ram" || a == "--vcd") {
            const char* v = value(argv[i]);
            if (!v) return false;
            (a == "--trace" ? o.trace_file : a == "--chip" ? o.chip_file : a == "--vcd" ? o.vcd_file : o.ram_file) = v;
        } else if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "veskel-fw-emu: unknown option %s\n%s", argv[i], usage_text);
            return false;
        } else if (o.image.empty()) {
            o.image = argv[i];
        } else {
            std::fprintf(stderr, "veskel-fw-emu: one image only\n%s", usage_text);
            return false;
        }
    }
    if (o.image.empty()) {
        std::fputs(usage_text, stderr);
        return false;
    }
    if (!o.chip && !o.chip_file.empty()) {
        std::fputs("veskel-fw-emu: --chip and --no-chip contradict each other\n", stderr);
        return false;
    }
    return true;
}

int run_emulator(const Options& o) {
    try {
        const ElfImage image = ElfImage::load(o.image);
        std::unique_ptr<veskel::Trace> trace;
        if (!o.trace_file.empty()) trace = std::make_unique<veskel::Trace>(o.trace_file);

        Board::Config config;
        config.crystal_fitted = o.crystal;
        config.i2c_stuck = o.i2c_stuck;
        config.i2c1_dead = o.i2c_dead;
        config.strict = o.strict;
        config.terminal_baud = o.terminal_baud;
        Board board(config, trace.get());
        // The module's clock is the board's bus time, so the board comes first.
        std::unique_ptr<ChipModule> chip;
        if (o.chip) {
            chip = std::make_unique<ChipModule>(board.bus_time(), o.chip_file);
            board.attach_module(chip.get());
        }
        board.console = write_console;
        std::unique_ptr<veskel::vcd::Capture> vcd;
        if (!o.vcd_file.empty()) {
            vcd = std::make_unique<veskel::vcd::Capture>(veskel::vcd::Capture::Config{
                o.vcd_file, "board", true, veskel::vcd::ClkoutMode::Limited, veskel::vcd::Level::Z});
            board.attach_capture(vcd.get());
        }
        if (chip && !o.chip_file.empty()) board.on_rtc_written = [&] { chip->written(); };

        Cpu cpu(board, image, trace.get());
        cpu.detect_fixed_points(o.skip_fixed_points);
        Timebase& tb = board.timebase();
        install_signal_handlers();
        std::unique_ptr<GdbStub> gdb;
        if (o.gdb_port >= 0) gdb = std::make_unique<GdbStub>(cpu, board, static_cast<std::uint16_t>(o.gdb_port),
                                                             o.gdb_wait);

        const std::int64_t slice = o.slice_ns > 0 ? o.slice_ns : (o.fast ? kFastSliceNs : kPacedSliceNs);
        auto wall_start = std::chrono::steady_clock::now();
        std::int64_t skipped_ns = 0;
        std::uint64_t jumps = 0;
        std::uint64_t ticks_skipped = 0;
        TickSkipper tick_skipper;
        const char* reason = "stop-ms";

        for (;;) {
            board.sync();
            if (chip) chip->save_if_due();
            if (board.take_reset_request()) {
                board.reset_peripherals();
                cpu.reset();
            }
            const std::int64_t now = board.now_ns();
            if (g_stop_signal) {
                reason = "signal";
                break;
            }
            if (now >= o.stop_ns) break;
            if (gdb) {
                // Halted, this waits for GDB; emulated time stands still meanwhile.
                if (!gdb->serve(g_stop_signal)) {
                    reason = g_stop_signal ? "signal" : "gdb kill";
                    break;
                }
                if (gdb->take_resumed())
                    wall_start = std::chrono::steady_clock::now() - std::chrono::nanoseconds(board.now_ns());
            }
            if (!o.fast && !pace_to(wall_start, now, gdb.get())) continue;
            if (gdb && gdb->stepping()) {   // one instruction, or the entry of the exception due
                gdb->cpu_stepped(cpu.step());
                continue;
            }
            cpu.take_exceptions();
            const std::int64_t deadline = std::min({board.next_event_ns(), o.stop_ns, later(now, slice)});
            const Cpu::Outcome outcome = cpu.run(tb.cycles_at(deadline));
            if (outcome == Cpu::Outcome::Halted) {
                if (gdb) gdb->cpu_halted();
                continue;
            }
            if (outcome == Cpu::Outcome::SliceEnd) continue;
            // WFI wakes on any pending exception, also one that PRIMASK holds back.
            if (outcome == Cpu::Outcome::Sleep && (board.nvic().exception_to_take(cpu.masks()) != 0 ||
                                                   board.nvic().pending_held_by_masks(cpu.masks())))
                continue;

            // Nothing changes in the core until the next event: jump to it. If no
            // event can reach the core (interrupts masked, or locked up), only
            // the stop time is left; but a loop that polls a register sees every
            // peripheral event, masked or not.
            // Replayed ticks run no instruction: a debugger's breakpoints and
            // watchpoints would not see them.
            if (outcome == Cpu::Outcome::FixedPoint && o.fast && o.skip_ticks && !(gdb && gdb->connected())) {
                const TickSkipper::Result r = tick_skipper.at_fixed_point(cpu, board, {o.stop_ns, slice});
                ticks_skipped += r.ticks;
                skipped_ns += r.skipped_ns;
                jumps += r.jumps;
            }
            const bool sleeping = outcome == Cpu::Outcome::Sleep;
            const bool polls = outcome == Cpu::Outcome::FixedPoint && cpu.fixed_point_polls_registers();
            std::int64_t target =
                !polls && cpu.masked_for_ever(sleeping) ? kNever : board.next_event_ns();
            target = std::min(target, o.stop_ns);
            if (gdb && gdb->connected() && (cpu.locked_up() || (target == kNever && o.fast))) {
                gdb->cpu_stuck(cpu.locked_up());   // the debugger looks at it instead
                continue;
            }
            if (target == kNever) {
                if (o.fast) {
                    reason = cpu.locked_up() ? "lockup" : "parked";
                    break;
                }
                target = later(board.now_ns(), slice);   // paced: time goes on until a signal
            }
            const std::uint64_t period =
                outcome == Cpu::Outcome::FixedPoint ? std::max<std::uint64_t>(cpu.fixed_point_period(), 1) : 1;
            const std::uint64_t from = tb.cycles(), to = tb.cycles_at(target);
            if (to > from) {
                const std::int64_t before = board.now_ns();
                tb.add_cycles((to - from + period - 1) / period * period);
                skipped_ns += board.now_ns() - before;
                ++jumps;
            }
            board.note_activity();
        }

        if (gdb) gdb->program_ended(reason == std::string_view("signal") ? static_cast<int>(g_stop_signal) : 0);
        if (chip) chip->save();
        if (vcd) vcd->close(board.now_ns());
        if (!o.ram_file.empty()) {
            std::FILE* f = std::fopen(o.ram_file.c_str(), "wb");
            const bool written = f && std::fwrite(cpu.sram().data(), 1, cpu.sram().size(), f) == cpu.sram().size();
            if (!f || std::fclose(f) != 0 || !written)
                throw std::runtime_error("cannot write " + o.ram_file + ": " + std::strerror(errno));
        }
        const std::uint32_t pc = cpu.pc();
        const int current = cpu.current_exception();
        std::string where = current == 0 ? "thread mode" : "handler mode (exception " + std::to_string(current) +
                                                                " " + exception_name(current) + ")";
        std::string fault = "no fault";
        for (int e = exc::Nmi; e <= exc::UsageFault; ++e)
            if (board.nvic().is_active(e)) fault = std::string("in fault handler ") + exception_name(e);
        if (cpu.locked_up()) fault = "lockup";
        std::fprintf(stderr, "veskel-fw-emu: stopped at %s ms (%s): pc 0x%08x %s, PRIMASK %d, %s, %s\n",
                     veskel::Trace::format_ms(board.now_ns()).c_str(), reason, pc, image.describe(pc).c_str(),
                     cpu.primask() ? 1 : 0, where.c_str(), fault.c_str());
        if (o.stats) {
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
            const double emulated = static_cast<double>(board.now_ns()) / 1e9;
            std::fprintf(stderr,
                         "veskel-fw-emu: stats: %.3f s emulated in %.3f s wall (x%.1f), %llu instructions executed "
                         "(%.1f M/s), %.3f s skipped in %llu fixed-point jumps (%.2f %%), %llu faults, %llu ticks replayed\n",
                         emulated, wall, wall > 0 ? emulated / wall : 0.0,
                         static_cast<unsigned long long>(cpu.instructions()),
                         wall > 0 ? static_cast<double>(cpu.instructions()) / wall / 1e6 : 0.0,
                         static_cast<double>(skipped_ns) / 1e9, static_cast<unsigned long long>(jumps),
                         emulated > 0 ? 100.0 * static_cast<double>(skipped_ns) / 1e9 / emulated : 0.0,
                         static_cast<unsigned long long>(cpu.faults()),
                         static_cast<unsigned long long>(ticks_skipped));
        }
        return 0;
    } catch (const pcf8563sim::StateFileError& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());   // refused, in use, or cannot be kept
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
        return 1;
    }
}

}  // namespace board
