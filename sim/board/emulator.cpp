#include "emulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "board.hpp"
#include "capture.hpp"
#include "chip_module.hpp"
#include "cpu.hpp"
#include "elf_image.hpp"
#include "gdb_stub.hpp"
#ifdef VESKEL_SCENARIOS
#include "scenario_board.hpp"
#endif
#include "tick_skip.hpp"
#include "trace.hpp"

#ifndef VESKEL_FW_EMU_VERSION
#define VESKEL_FW_EMU_VERSION "unknown"
#endif

namespace board {

namespace {

static_assert(kBoardMemoryBytes == std::uint64_t{map::kFlashSize} + map::kSramSize, "the loader's limit");

constexpr std::int64_t kPacedSliceNs = 1 * kNsPerMs;  // output reaches the console at most this early
constexpr std::int64_t kFastSliceNs = 10 * kNsPerMs;

// t + d for a time t >= 0 and a duration d >= 0, kNever where it would not fit.
std::int64_t later(std::int64_t t, std::int64_t d) { return d > kNever - t ? kNever : t + d; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    return set;
}

// Descriptors 0-2 that the parent left closed are filled with /dev/null, so
// that no file opened later becomes the console; true if stdout was closed.
bool fill_closed_standard_streams() {
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) stdout_closed = true;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    return stdout_closed;
}

// USART2's bytes on standard output, written in batches: a line at a time,
// and whatever is left before the run paces, waits for a debugger or stops
// (flush_if_due). A full or non-blocking output is waited for (a stop request
// ends the wait); a reader that went away or a failed write ends the run.
class Console {
public:
    explicit Console(bool stdout_closed) : closed_(stdout_closed) {}

    void put(std::uint8_t byte) {
        if (error_ != 0 || reader_gone_) return;
        if (closed_) {
            error_ = EBADF;
            return;
        }
        if (pending_ == 0) first_pending_ = std::chrono::steady_clock::now();
        buffer_[pending_++] = byte;
        if (byte == '\n' || pending_ == buffer_.size()) flush();
    }
    // Writes the bytes held back when `prompt`, or when the oldest of them has
    // waited long enough on the wall clock.
    void flush_if_due(bool prompt) {
        if (pending_ == 0) return;
        if (prompt || std::chrono::steady_clock::now() - first_pending_ >= kMostHeldBack) flush();
    }
    // Every byte held back, unless the console fails or a stop ends a wait
    // (the rest is given up then).
    void flush() {
        std::size_t done = 0;
        while (done < pending_) {
            if (!wait_writable()) break;  // stopping
            const ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, pending_ - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                mid_line_ = buffer_[done - 1] != '\n';
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0 && errno == EPIPE)
                reader_gone_ = true;
            else
                error_ = n < 0 ? errno : EIO;
            break;
        }
        pending_ = 0;
    }
    // Why the console failed; empty while it works.
    std::string error() const {
        if (error_ == 0) return {};
        return std::string("cannot write the console: ") +
               (closed_ ? "standard output is closed" : std::strerror(error_));
    }
    bool reader_gone() const { return reader_gone_; }
    // The last byte written did not end a line.
    bool mid_line() const { return mid_line_; }

private:
    // At most PIPE_BUF: a pipe that polls writable takes it without blocking.
    static constexpr std::size_t kBatch = 4096;
    static constexpr auto kMostHeldBack = std::chrono::milliseconds(10);

    // Until standard output can take bytes; false when a stop was requested first.
    static bool wait_writable() {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 0) return true;  // writable, or an error the write reports
        const sigset_t stops = stop_signal_set();
        sigset_t open_mask;
        // Signals held between the look at the flag and the wait, so that
        // none can slip in between and leave the wait blocked.
        sigprocmask(SIG_BLOCK, &stops, &open_mask);
        bool ready = true;
        while (::poll(&p, 1, 0) == 0) {
            if (g_stop_signal) {
                ready = false;
                break;
            }
            const int r = ::ppoll(&p, 1, nullptr, &open_mask);
            if (r > 0 || (r < 0 && errno != EINTR)) break;
        }
        sigprocmask(SIG_SETMASK, &open_mask, nullptr);
        return ready;
    }

    bool closed_;
    int error_ = 0;
    bool reader_gone_ = false;
    bool mid_line_ = false;
    std::array<std::uint8_t, kBatch> buffer_{};
    std::size_t pending_ = 0;
    std::chrono::steady_clock::time_point first_pending_{};
};

// --trace names a file written for the whole run: a FIFO or a device there
// would block or never end. (The state file's own code refuses them for --chip.)
void refuse_unless_regular(const std::string& path, const char* option) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return;  // created, or reported when opened
    if (!S_ISREG(st.st_mode)) throw NotARegularFile(std::string(option) + " " + path + " is not a regular file");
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

bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The stop line begins a line of its own: after a console line that was cut
// off where both streams meet, and after the "^C" a terminal echoes.
void start_stop_line(const Console& console) {
    const bool cut_off = console.mid_line() && same_file(STDOUT_FILENO, STDERR_FILENO);
    const bool echoed = g_stop_signal == SIGINT && ::isatty(STDERR_FILENO);
    if (cut_off || echoed) std::fputc('\n', stderr);
}

}  // namespace

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a sleep or a blocked write ends at once
    for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
    // A parent may have left them blocked; a stop must always get through.
    const sigset_t stops = stop_signal_set();
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

std::string version_text() {
    // The library loaded, not the headers built against: major, minor, patch in bits 31-8.
    const unsigned v = uc_version(nullptr, nullptr);
    return std::string("veskel-fw-emu ") + VESKEL_FW_EMU_VERSION + " (Unicorn " + std::to_string(v >> 24) + "." +
           std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + ")";
}

int run_emulator(const Options& o) {
    Console console(fill_closed_standard_streams());
    try {
        refuse_unless_regular(o.trace_file, "--trace");
        const ElfImage image = ElfImage::load(o.image);
#ifdef VESKEL_SCENARIOS
        // Read and checked before anything runs; it watches the trace, so there is one.
        std::unique_ptr<BoardScenario> scenario;
        try {
            if (!o.scenario_file.empty()) scenario = std::make_unique<BoardScenario>(o.scenario_file, o.junit_file);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
            return exit_status::kRefused;
        }
#endif
        std::unique_ptr<veskel::Trace> trace;
        if (!o.trace_file.empty()) trace = std::make_unique<veskel::Trace>(o.trace_file);
#ifdef VESKEL_SCENARIOS
        if (scenario && !trace) trace = std::make_unique<veskel::Trace>();
#endif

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
        board.console = [&console](std::uint8_t byte) { console.put(byte); };
#ifdef VESKEL_SCENARIOS
        if (scenario) {
            // --no-chip: a module off the bus, which chip-present puts on it.
            if (!chip) {
                chip = std::make_unique<ChipModule>(board.bus_time(), std::string());
                chip->set_present(false);
                board.attach_module(chip.get());
            }
            scenario->start(board, *chip, *trace);
            board.console = [&console, &scenario, &board](std::uint8_t byte) {
                console.put(byte);
                scenario->console(board.bus_time().ns, byte);
            };
        }
#endif
        // The state file is saved inside the CPU's memory hooks too: nothing may
        // be thrown through them. The first failure is kept and ends the run.
        std::string save_error;
        auto keep_chip = [&](void (ChipModule::*step)()) {
            if (!chip || !save_error.empty()) return;
            try {
                ((*chip).*step)();
            } catch (const std::exception& e) {
                save_error = e.what();
            }
        };
        if (chip && !o.chip_file.empty()) board.on_rtc_written = [&] { keep_chip(&ChipModule::written); };
        std::unique_ptr<veskel::vcd::Capture> vcd;
        if (!o.vcd_file.empty()) {
            vcd = std::make_unique<veskel::vcd::Capture>(veskel::vcd::Capture::Config{
                o.vcd_file, "board", true, veskel::vcd::ClkoutMode::Limited, veskel::vcd::Level::Z});
            board.attach_capture(vcd.get());
        }

        Cpu cpu(board, image, trace.get());
        cpu.detect_fixed_points(o.skip_fixed_points);
        Timebase& tb = board.timebase();
        std::unique_ptr<GdbStub> gdb;
        if (o.gdb_port >= 0)
            gdb = std::make_unique<GdbStub>(cpu, board, static_cast<std::uint16_t>(o.gdb_port), o.gdb_wait);

        const std::int64_t slice = o.slice_ns > 0 ? o.slice_ns : (o.fast ? kFastSliceNs : kPacedSliceNs);
        auto wall_start = std::chrono::steady_clock::now();
        std::int64_t skipped_ns = 0;
        std::uint64_t jumps = 0;
        std::uint64_t ticks_skipped = 0, ticks_in_runs = 0;
        TickSkipper tick_skipper(o.tick_runs);
        const char* reason = "stop-ms";
        std::string failure;
        auto write_failed = [&]() -> std::string {
            if (std::string why = console.error(); !why.empty()) return why;
            if (trace && trace->error() != 0)
                return "cannot write trace file " + o.trace_file + ": " + std::strerror(trace->error());
            if (vcd && vcd->error() != 0)
                return "cannot write waveform file " + o.vcd_file + ": " + std::strerror(vcd->error());
            return save_error;
        };

        // Time jumps to the first whole loop pass at or after target: nothing
        // in the core changes meanwhile.
        auto jump_to = [&](std::int64_t target, std::uint64_t period) {
            const std::uint64_t from = tb.cycles(), to = tb.cycles_at(target);
            if (to > from) {
                const std::int64_t before = board.now_ns();
                tb.add_cycles((to - from + period - 1) / period * period);
                skipped_ns += board.now_ns() - before;
                ++jumps;
            }
            board.note_activity();
        };
        // A wait for a peripheral flag: the jump to the next event is taken
        // inside the run, and what the loop below does between runs is done
        // there too; anything else it would do ends the run.
        if (o.fast && o.skip_fixed_points && !gdb)
            cpu.on_polled_wait = [&]() -> Cpu::PolledWaitJump {
                if (o.skip_ticks) tick_skipper.at_fixed_point(cpu, board, {o.stop_ns, slice});  // nothing to skip here
                const std::int64_t target = std::min(board.next_event_ns(), o.stop_ns);
                if (target == kNever) return {};
                jump_to(target, std::max<std::uint64_t>(cpu.fixed_point_period(), 1));
                board.sync();
                keep_chip(&ChipModule::save_if_due);
                const std::int64_t now = board.now_ns();
                console.flush_if_due(false);
                bool scenario_due = false;
#ifdef VESKEL_SCENARIOS
                scenario_due = scenario && scenario->due(now);
#endif
                if (board.reset_requested() || !write_failed().empty() || g_stop_signal || console.reader_gone() ||
                    now >= o.stop_ns || scenario_due)
                    return {true, std::nullopt};
                return {true, std::min({board.next_event_ns(), o.stop_ns, later(now, slice)})};
            };

        for (;;) {
            board.sync();
            keep_chip(&ChipModule::save_if_due);
            if (board.take_reset_request()) {
                board.reset_peripherals();
                cpu.reset();
            }
            const std::int64_t now = board.now_ns();
#ifdef VESKEL_SCENARIOS
            if (scenario && scenario->turn()) {
                reason = "scenario";
                break;
            }
#endif
            // Held-back console bytes go out before the run paces or waits for
            // a debugger, and before it stops.
            console.flush_if_due(!o.fast || gdb || g_stop_signal || now >= o.stop_ns);
            if (failure = write_failed(); !failure.empty()) {
                reason = "write error";
                break;
            }
            if (g_stop_signal || console.reader_gone()) {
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
            if (gdb && gdb->stepping()) {  // one instruction, or the entry of the exception due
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
            if (outcome == Cpu::Outcome::Sleep &&
                (board.nvic().exception_to_take(cpu.masks()) != 0 || board.nvic().pending_held_by_masks(cpu.masks())))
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
                ticks_in_runs += r.run_ticks;
                skipped_ns += r.skipped_ns;
                jumps += r.jumps;
            }
            const bool sleeping = outcome == Cpu::Outcome::Sleep;
            const bool polls = outcome == Cpu::Outcome::FixedPoint && cpu.fixed_point_polls_registers();
            std::int64_t target = !polls && cpu.masked_for_ever(sleeping) ? kNever : board.next_event_ns();
            target = std::min(target, o.stop_ns);
            if (gdb && gdb->connected() && (cpu.locked_up() || (target == kNever && o.fast))) {
                gdb->cpu_stuck(cpu.locked_up());  // the debugger looks at it instead
                continue;
            }
            if (target == kNever) {
                if (o.fast) {
                    reason = cpu.locked_up() ? "lockup" : "parked";
                    break;
                }
                target = later(board.now_ns(), slice);  // paced: time goes on until a signal
            }
            jump_to(target,
                    outcome == Cpu::Outcome::FixedPoint ? std::max<std::uint64_t>(cpu.fixed_point_period(), 1) : 1);
        }

        console.flush();  // what the last step printed (a stop from inside the loop)
        if (failure.empty()) failure = console.error();
        if (gdb) gdb->program_ended(reason == std::string_view("signal") ? static_cast<int>(g_stop_signal) : 0);
        // Every stop saves, also after a save that failed.
        save_error.clear();
        keep_chip(&ChipModule::save);
        if (failure.empty()) failure = save_error;
        if (vcd) vcd->close(board.now_ns());
        if (failure.empty()) failure = write_failed();  // the waveform's last part is written at its close
        if (!o.ram_file.empty()) {
            std::FILE* f = std::fopen(o.ram_file.c_str(), "wb");
            const bool written = f && std::fwrite(cpu.sram().data(), 1, cpu.sram().size(), f) == cpu.sram().size();
            if ((!f || std::fclose(f) != 0 || !written) && failure.empty())
                failure = "cannot write " + o.ram_file + ": " + std::strerror(errno);
        }
        if (!failure.empty()) std::fprintf(stderr, "veskel-fw-emu: %s\n", failure.c_str());
        const std::uint32_t pc = cpu.pc();
        const int current = cpu.current_exception();
        std::string where =
            current == 0 ? "thread mode"
                         : "handler mode (exception " + std::to_string(current) + " " + exception_name(current) + ")";
        std::string fault = "no fault";
        for (int e = exc::Nmi; e <= exc::UsageFault; ++e)
            if (board.nvic().is_active(e)) fault = std::string("in fault handler ") + exception_name(e);
        if (cpu.locked_up()) fault = "lockup";
        start_stop_line(console);
        std::fprintf(stderr, "veskel-fw-emu: stopped at %s ms (%s): pc 0x%08x %s, PRIMASK %d, %s, %s\n",
                     veskel::Trace::format_ms(board.now_ns()).c_str(), reason, pc, image.describe(pc).c_str(),
                     cpu.primask() ? 1 : 0, where.c_str(), fault.c_str());
        int status = failure.empty() ? exit_status::kStopped : exit_status::kFailed;
#ifdef VESKEL_SCENARIOS
        if (scenario) {
            std::string report_error;
            const int outcome = scenario->finish(board.now_ns(), std::string("stopped: ") + reason, report_error);
            if (!report_error.empty()) {
                std::fprintf(stderr, "veskel-fw-emu: %s\n", report_error.c_str());
                status = exit_status::kFailed;
            }
            if (status == exit_status::kStopped) status = outcome;  // the run's own failure comes first
        }
#endif
        if (o.stats) {
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
            const double emulated = static_cast<double>(board.now_ns()) / 1e9;
            std::fprintf(
                stderr,
                "veskel-fw-emu: stats: %.3f s emulated in %.3f s wall (x%.1f), %llu instructions executed "
                "(%.1f M/s), %.3f s skipped in %llu fixed-point jumps (%.2f %%), %llu faults, %llu ticks replayed, "
                "%llu of them in runs\n",
                emulated, wall, wall > 0 ? emulated / wall : 0.0, static_cast<unsigned long long>(cpu.instructions()),
                wall > 0 ? static_cast<double>(cpu.instructions()) / wall / 1e6 : 0.0,
                static_cast<double>(skipped_ns) / 1e9, static_cast<unsigned long long>(jumps),
                emulated > 0 ? 100.0 * static_cast<double>(skipped_ns) / 1e9 / emulated : 0.0,
                static_cast<unsigned long long>(cpu.faults()), static_cast<unsigned long long>(ticks_skipped),
                static_cast<unsigned long long>(ticks_in_runs));
        }
        return status;
    } catch (const NotARegularFile& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
        return exit_status::kRefused;
    } catch (const pcf8563sim::StateFileError& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());  // refused or in use
        return exit_status::kRefused;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
        return exit_status::kFailed;
    }
}

}  // namespace board
