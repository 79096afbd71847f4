#include "app/emulator.hpp"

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
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/console_port.hpp"
#include "app/console_writer.hpp"
#include "app/itm_file.hpp"
#ifdef VESKEL_SCENARIOS
#include "app/scenario_board.hpp"
#endif
#include "app/semihosting.hpp"
#include "app/signals.hpp"
#include "app/stop_report.hpp"
#include "board/board.hpp"
#include "board/chip_module.hpp"
#include "board/svd.hpp"
#include "capture.hpp"
#include "engine/cpu.hpp"
#include "engine/tick_core.hpp"
#include "gdb/gdb_stub.hpp"
#include "image/elf_image.hpp"
#include "time/snapshot.hpp"
#include "time/timeline.hpp"
#include "trace.hpp"
#include "waits/tick_replay.hpp"

#ifndef VESKEL_FW_EMU_VERSION
#define VESKEL_FW_EMU_VERSION "unknown"
#endif

namespace board {
inline namespace app {

namespace {

constexpr std::int64_t kPacedSliceNs = 1 * kNsPerMs;  // output reaches the console at most this early
constexpr std::int64_t kFastSliceNs = 10 * kNsPerMs;

// t + d for a time t >= 0 and a duration d >= 0, kNever where it would not fit.
std::int64_t later(std::int64_t t, std::int64_t d) { return d > kNever - t ? kNever : t + d; }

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
        if (stop_signal()) return false;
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
void start_stop_line(const ConsoleWriter& console) {
    const bool cut_off = console.mid_line() && same_file(console.fd(), STDERR_FILENO);
    const bool echoed = stop_signal() == SIGINT && ::isatty(STDERR_FILENO);
    if (cut_off || echoed) std::fputc('\n', stderr);
}

// Why a run ended, as the stop line names it.
enum class StopReason { StopTime, Signal, WriteError, GdbKill, Lockup, Parked, SemihostingExit, Scenario };

const char* stop_reason_text(StopReason r) {
    switch (r) {
    case StopReason::StopTime: return "stop-ms";
    case StopReason::Signal: return "signal";
    case StopReason::WriteError: return "write error";
    case StopReason::GdbKill: return "gdb kill";
    case StopReason::Lockup: return "lockup";
    case StopReason::Parked: return "parked";
    case StopReason::SemihostingExit: return "semihosting exit";  // with the status
    case StopReason::Scenario: return "scenario";
    }
    return "?";
}

// One run of the image: the board, the CPU and what they write, the loop of
// runs, and the stop.
#ifndef VESKEL_SCENARIOS
class BoardScenario;  // a build without scenarios: never made
#endif

class EmulatorRun {
public:
    // A scenario (--scenario) watches `trace`, which must then be one.
    EmulatorRun(const Options& o, ConsoleWriter& console, const ElfImage& image, veskel::Trace* trace,
                std::optional<gdb::Listener> listener, BoardScenario* scenario)
        : o_(o),
          console_(console),
          image_(image),
          trace_(trace),
          scenario_(scenario),
          board_(board_config(o), trace),
          chip_(make_chip()),
          cpu_(attach(), image, trace),
          tb_(board_.timebase()),
          slice_(o.slice_ns > 0 ? o.slice_ns : (o.fast ? kFastSliceNs : kPacedSliceNs)),
          tick_replay_(o.tick_runs),
          tick_core_(cpu_, board_) {
        cpu_.detect_waits(o.skip_waits);
        if (listener)
            gdb_ = std::make_unique<GdbStub>(cpu_, board_, std::move(*listener), o.gdb_wait,
                                             gdb::StopRequest{&stop_signal_flag(), stop_signal_set()});
        // C_DEBUGEN: what the firmware read before is read again after going back.
        board_.debug().debugger_attached = [this](std::uint64_t read) {
            return debugger_seen_.at(read, gdb_ && gdb_->connected());
        };
        // A wait for a peripheral flag: the jump to the next event is taken
        // inside the run, with the duties between runs; anything else they
        // would do ends the run.
        if (o.fast && o.skip_waits && !gdb_) cpu_.on_polled_wait = [this] { return polled_wait_jump(); };
        if (o.semihosting) attach_semihosting();
        // Going back in time, with a debugger (--gdb, unless --no-reverse).
        if (gdb_ && o.reverse) {
            timeline_ = std::make_unique<Timeline>(machine_, Timeline::Limits{});
            gdb_->set_timeline(timeline_.get());
            timeline_->set_driver([this]() -> Timeline::Pass {
                switch (run_once(true)) {
                case Pass::Halted: return Timeline::Pass::Halted;
                case Pass::Stuck: return Timeline::Pass::Stuck;
                case Pass::Next: break;
                }
                return Timeline::Pass::Ran;
            });
        }
    }

    int run() {
        wall_start_ = std::chrono::steady_clock::now();
        if (!o_.load_state_file.empty()) {
            load_state_file(o_.load_state_file, machine_, image_, state_config());
            wall_start_ = std::chrono::steady_clock::now() - std::chrono::nanoseconds(board_.now_ns());
        }
        while (!stopped_) run_once(false);
        return finish();
    }

private:
    StateConfig state_config() const {
        return StateConfig{o_.crystal, o_.chip, o_.strict, o_.i2c_stuck, o_.i2c_dead, o_.terminal_baud};
    }
    // Going back in time, the chip's changes were saved already.
    bool chip_saves_held() const { return timeline_ && (timeline_->replaying() || timeline_->behind()); }

    static Board::Config board_config(const Options& o) {
        Board::Config config;
        config.crystal_fitted = o.crystal;
        config.i2c_stuck = o.i2c_stuck;
        config.i2c1_dead = o.i2c_dead;
        config.strict = o.strict;
        config.terminal_baud = o.terminal_baud;
        return config;
    }

    // With --no-chip a scenario still has a module, off the bus, for chip-present.
    std::unique_ptr<ChipModule> make_chip() {
        if (o_.chip) return std::make_unique<ChipModule>(board_.bus_time(), o_.chip_file);
        if (!scenario_) return nullptr;
        auto chip = std::make_unique<ChipModule>(board_.bus_time(), std::string());
        chip->set_present(false);
        return chip;
    }

    // The module, the console and the waveform on the board, before the CPU
    // is made (the module's clock is the board's bus time).
    Board& attach() {
        if (chip_) board_.attach_module(chip_.get());
        // A byte made again after going back (a snapshot restored) is not written again.
        board_.on_terminal_byte = [this](std::uint8_t byte) {
            if (console_gate_.pass()) console_.put(byte);
        };
#ifdef VESKEL_SCENARIOS
        if (scenario_) {
            scenario_->start(board_, *chip_, *trace_);
            board_.on_terminal_byte = [this](std::uint8_t byte) {
                if (!console_gate_.pass()) return;
                console_.put(byte);
                scenario_->console(board_.bus_time().ns, byte);
            };
        }
#endif
        if (chip_ && !o_.chip_file.empty())
            board_.on_rtc_written = [this] {
                if (!chip_saves_held()) keep_chip(&ChipModule::written);
            };
        if (!o_.vcd_file.empty()) {
            vcd_ = std::make_unique<veskel::vcd::Capture>(veskel::vcd::Capture::Config{
                o_.vcd_file, "board", true, veskel::vcd::ClkoutMode::Limited, veskel::vcd::Level::Z});
            board_.attach_capture(vcd_.get());
        }
        if (!o_.itm_file.empty()) {
            itm_.open(o_.itm_file);
            // Gated as the console is: bytes made again after going back are not written again.
            board_.debug().on_itm_port0 = [this](const std::uint8_t* bytes, unsigned count) {
                for (unsigned i = 0; i < count; ++i)
                    if (itm_gate_.pass()) itm_.put(bytes[i]);
            };
        }
        return board_;
    }

    // --semihosting: BKPT 0xAB calls reach the console, standard error, the
    // emulated clocks and the exit.
    void attach_semihosting() {
        semihosting_ = std::make_unique<Semihosting>(Semihosting::Host{
            [this](std::uint32_t a, void* bytes, std::size_t n) { return cpu_.read_memory(a, bytes, n); },
            [this](std::uint32_t a, const void* bytes, std::size_t n) { return cpu_.write_memory(a, bytes, n); },
            [this](std::string_view bytes) {  // through the console's count, as USART2's bytes
                for (const char c : bytes)
                    if (console_gate_.pass()) console_.put(std::string_view(&c, 1));
            },
            [this](std::string_view bytes) {
                console_.flush();  // in the order the firmware wrote them
                std::fwrite(bytes.data(), 1, bytes.size(), stderr);
                std::fflush(stderr);
            },
            [this] { return board_.now_ns(); },
            [this](const std::string& what) {
                if (trace_) trace_->event(board_.now_ns(), "WARN", what);
            }});
        cpu_.on_semihosting = [this](std::uint32_t op, std::uint32_t arg) { return semihosting_->call(op, arg); };
    }
    std::optional<int> semihosting_exit() const { return semihosting_ ? semihosting_->exit_status() : std::nullopt; }

    // The state file is saved inside the CPU's memory hooks too: nothing may
    // be thrown through them. The first failure is kept and ends the run.
    void keep_chip(void (ChipModule::*step)()) {
        if (!chip_ || !save_error_.empty()) return;
        try {
            ((*chip_).*step)();
        } catch (const std::exception& e) {
            save_error_ = e.what();
        }
    }

    std::string write_failed() const {
        if (std::string why = console_.error(); !why.empty()) return why;
        if (trace_ && trace_->error() != 0)
            return "cannot write trace file " + o_.trace_file + ": " + std::strerror(trace_->error());
        if (vcd_ && vcd_->error() != 0)
            return "cannot write waveform file " + o_.vcd_file + ": " + std::strerror(vcd_->error());
        if (std::string why = itm_.error(); !why.empty()) return why;
        return save_error_;
    }

    void stop(StopReason why) {
        reason_ = why;
        stopped_ = true;
    }

    // What is done between two runs, from the loop and from a polled wait's
    // jump inside a run: events up to now, the state file, a system reset, the
    // console, and the stop conditions. False where the run must not go on:
    // stopped, or (inside a run) something only the loop may do, a reset.
    // Halted inside a block (inside_block), the run goes on as if it had not
    // stopped: events and a reset wait for the block's end, as they would have.
    bool between_runs(bool inside_run, bool inside_block = false) {
        if (!inside_block) board_.sync();
        if (!chip_saves_held()) keep_chip(&ChipModule::save_if_due);
        if (board_.reset_requested() && !inside_block) {
            if (inside_run) return false;
            board_.take_reset_request();
            board_.reset_peripherals();
            cpu_.reset();
        }
        const std::int64_t now = board_.now_ns();
        // Held-back console bytes go out before the run paces or waits for
        // a debugger, and before it stops.
        console_.flush_if_due(!o_.fast || gdb_ || stop_signal() || now >= o_.stop_ns);
        if (failure_ = write_failed(); !failure_.empty())
            stop(StopReason::WriteError);
        else if (stop_signal() || console_.reader_gone())
            stop(StopReason::Signal);
        else if (now >= o_.stop_ns)
            stop(StopReason::StopTime);
        else if (semihosting_exit())
            stop(StopReason::SemihostingExit);
#ifdef VESKEL_SCENARIOS
        // The scenario acts between runs; inside one, a step due ends the run.
        if (scenario_ && !stopped_) {
            if (inside_run) {
                if (scenario_->due(now)) return false;
            } else if (scenario_->turn()) {
                stop(StopReason::Scenario);
            }
        }
#endif
        if (!stopped_) return true;
        // Inside a run the loop stops at its next look, which finds the same.
        if (inside_run) stopped_ = false;
        return false;
    }

    // Time jumps to the first whole loop pass at or after target: nothing
    // in the core changes meanwhile.
    void jump_to(std::int64_t target, std::uint64_t period) {
        const std::uint64_t from = tb_.cycles(), to = tb_.cycles_at(target);
        if (to > from) {
            const std::int64_t before = board_.now_ns();
            tb_.add_cycles((to - from + period - 1) / period * period);
            counters_.skipped_ns += board_.now_ns() - before;
            ++counters_.jumps;
        }
        board_.note_activity();
    }

    Cpu::PolledWaitJump polled_wait_jump() {
        if (o_.skip_ticks) tick_replay_.at_wait(tick_core_, {o_.stop_ns, slice_});  // nothing to skip here
        const std::int64_t target = std::min(board_.next_event_ns(), o_.stop_ns);
        if (target == kNever) return {};
        jump_to(target, std::max<std::uint64_t>(cpu_.wait_period(), 1));
        if (!between_runs(true)) {
            // The stop cut the jump short: a run that goes on from a saved
            // state takes the rest first, as this one would have in one.
            if (target == o_.stop_ns && board_.now_ns() >= o_.stop_ns && board_.next_event_ns() > board_.now_ns())
                counters_.cut_wait_period = std::max<std::uint64_t>(cpu_.wait_period(), 1);
            return {true, std::nullopt};
        }
        const std::int64_t now = board_.now_ns();
        return {true, std::min({board_.next_event_ns(), o_.stop_ns, later(now, slice_)})};
    }

    // One pass of the loop. While going back (replay) it is the same pass
    // without the debugger served, pacing or stopping, and it reports halts
    // instead of telling GDB.
    enum class Pass { Next, Halted, Stuck };
    Pass run_once(bool replay) {
        if (counters_.cut_wait_period != 0 && board_.now_ns() < o_.stop_ns) {
            const std::uint64_t period = std::exchange(counters_.cut_wait_period, 0);
            jump_to(std::min(board_.next_event_ns(), o_.stop_ns), period);
        }
        bool inside_block = cpu_.uncounted_credit() != 0;
        if (replay) {
            if (!inside_block) {
                board_.sync();
                if (board_.take_reset_request()) {
                    board_.reset_peripherals();
                    cpu_.reset();
                }
            }
        } else if (!between_runs(false, inside_block))
            return Pass::Next;
        std::int64_t now = board_.now_ns();
        if (!replay && gdb_) {
            if (timeline_ && (!gdb_->halted() || timeline_->snapshots() == 0)) timeline_->forward();
            // Halted, this waits for GDB; emulated time stands still meanwhile.
            if (!gdb_->serve()) {
                stop(stop_signal() ? StopReason::Signal : StopReason::GdbKill);
                return Pass::Next;
            }
            if (gdb_->take_resumed())
                wall_start_ = std::chrono::steady_clock::now() - std::chrono::nanoseconds(board_.now_ns());
            // GDB may have gone back in time meanwhile, or changed the board.
            const GdbStub::Touched touched = gdb_->take_touched();
            if (touched != GdbStub::Touched::Nothing) {
                cpu_.debugger_changed();
                if (timeline_) timeline_->changed(touched == GdbStub::Touched::Reset);
            }
            inside_block = cpu_.uncounted_credit() != 0 && touched == GdbStub::Touched::Nothing;
            now = board_.now_ns();
            if (gdb_->take_step_request()) {
                step_.active = true;
                step_.entries = cpu_.counters().entries;
                step_.instructions = machine_.position().instructions + 1;
                cpu_.set_instruction_limit(step_.instructions);
            }
        }
        if (!replay && !o_.fast && !pace_to(wall_start_, now, gdb_.get())) return Pass::Next;
        // The step's instruction ran and the run ended after it: the exceptions
        // due are the next step's.
        if (step_.active && machine_.position().instructions >= step_.instructions) {
            end_step();
            if (!replay) gdb_->cpu_step_done();
            return Pass::Halted;
        }
        if (!inside_block) {
            board_.sync();
            cpu_.take_exceptions();
            if (step_.active && cpu_.counters().entries != step_.entries) {  // the step entered an exception
                end_step();
                if (!replay) gdb_->cpu_step_done();
                return Pass::Halted;
            }
        }
        const std::int64_t deadline = std::min({board_.next_event_ns(), o_.stop_ns, slice_end(now)});
        const Cpu::Outcome outcome = cpu_.run(tb_.cycles_at(deadline));
        if (outcome == Cpu::Outcome::Halted) {
            end_step();
            if (gdb_ && !replay) gdb_->cpu_halted();
            return Pass::Halted;
        }
        if (outcome == Cpu::Outcome::SliceEnd) return Pass::Next;
        // WFI wakes on any pending exception, also one that PRIMASK holds back.
        if (outcome == Cpu::Outcome::Sleep &&
            (board_.nvic().exception_to_take(cpu_.masks()) != 0 || board_.nvic().pending_held_by_masks(cpu_.masks())))
            return Pass::Next;
        return wait_for_next_event(outcome, replay);
    }

    // With a debugger the slices lie on a fixed grid of emulated time, so
    // that where the debugger stopped the run does not move them.
    std::int64_t slice_end(std::int64_t t) const {
        if (!gdb_) return later(t, slice_);
        return t > kNever - slice_ ? kNever : (t / slice_ + 1) * slice_;
    }

    void end_step() {
        if (!step_.active) return;
        step_.active = false;
        cpu_.set_instruction_limit(0);
    }

    // Nothing changes in the core until the next event: jump to it. If no
    // event can reach the core (interrupts masked, or locked up), only the
    // stop time is left; but a loop that polls a register sees every
    // peripheral event, masked or not.
    Pass wait_for_next_event(Cpu::Outcome outcome, bool replay) {
        // Replayed ticks run no instruction: a debugger's breakpoints and
        // watchpoints would not see them (nor would going back in time).
        if (outcome == Cpu::Outcome::Wait && o_.fast && o_.skip_ticks && !(gdb_ && (timeline_ || gdb_->connected()))) {
            const TickReplay::Result r = tick_replay_.at_wait(tick_core_, {o_.stop_ns, slice_});
            counters_.ticks_skipped += r.ticks;
            counters_.ticks_in_runs += r.run_ticks;
            counters_.skipped_ns += r.skipped_ns;
            counters_.jumps += r.jumps;
        }
        const bool sleeping = outcome == Cpu::Outcome::Sleep;
        const bool polls = outcome == Cpu::Outcome::Wait && cpu_.wait_polls_registers();
        std::int64_t target = !polls && cpu_.masked_for_ever(sleeping) ? kNever : board_.next_event_ns();
        target = std::min(target, o_.stop_ns);
#ifdef VESKEL_SCENARIOS
        if (scenario_) target = std::min(target, scenario_->deadline());  // its steps go on
#endif
        if (gdb_ && gdb_->connected() && (cpu_.locked_up() || (target == kNever && o_.fast))) {
            end_step();
            if (replay) return Pass::Stuck;
            gdb_->cpu_stuck(cpu_.locked_up());  // the debugger looks at it instead
            return Pass::Next;
        }
        if (target == kNever) {
            if (o_.fast) {
                if (replay) return Pass::Stuck;
                stop(cpu_.locked_up() ? StopReason::Lockup : StopReason::Parked);
                return Pass::Next;
            }
            target = later(board_.now_ns(), slice_);  // paced: time goes on until a signal
        }
        const std::uint64_t period = outcome == Cpu::Outcome::Wait ? std::max<std::uint64_t>(cpu_.wait_period(), 1) : 1;
        if (target == o_.stop_ns && target < board_.next_event_ns()) counters_.cut_wait_period = period;
        jump_to(target, period);
        return Pass::Next;
    }

    // The stop: what is still held back written, the state file saved, the
    // waveform closed, SRAM dumped, then the stop line (and the stats).
    int finish() {
        std::string failure = failure_;
        console_.flush();  // what the last step printed (a stop from inside the loop)
        if (failure.empty()) failure = console_.error();
        if (!o_.save_state_file.empty()) try {
                save_state_file(o_.save_state_file, machine_, image_, state_config());
            } catch (const std::exception& e) {
                if (failure.empty()) failure = e.what();
            }
        if (gdb_)
            gdb_->program_ended(reason_ == StopReason::Signal ? stop_signal() : 0, semihosting_exit().value_or(0));
        // Every stop saves, also after a save that failed.
        save_error_.clear();
        if (!chip_saves_held()) keep_chip(&ChipModule::save);
        if (failure.empty()) failure = save_error_;
        if (vcd_) vcd_->close(board_.now_ns());
        itm_.close();
        if (failure.empty()) failure = write_failed();  // the waveform's last part is written at its close
        // Also a failure that only the writes at the stop found.
        if (!failure.empty()) reason_ = StopReason::WriteError;
        if (!o_.ram_file.empty()) {
            std::FILE* f = std::fopen(o_.ram_file.c_str(), "wb");
            const bool written = f && std::fwrite(cpu_.sram().data(), 1, cpu_.sram().size(), f) == cpu_.sram().size();
            if ((!f || std::fclose(f) != 0 || !written) && failure.empty())
                failure = "cannot write " + o_.ram_file + ": " + std::strerror(errno);
        }
        if (!failure.empty()) std::fprintf(stderr, "veskel-fw-emu: %s\n", failure.c_str());
        start_stop_line(console_);
        std::string reason = stop_reason_text(reason_);
        if (reason_ == StopReason::SemihostingExit) reason += " " + std::to_string(semihosting_exit().value_or(1));
        print_stop_line(cpu_, board_, image_, reason.c_str());
        if (o_.stats)
            print_stats(cpu_, board_,
                        {.wall_start = wall_start_,
                         .skipped_ns = counters_.skipped_ns,
                         .jumps = counters_.jumps,
                         .ticks_replayed = counters_.ticks_skipped,
                         .ticks_in_runs = counters_.ticks_in_runs});
        // The firmware's own status, as QEMU's -semihosting exits with it.
        int status = failure.empty() ? semihosting_exit().value_or(exit_status::kStopped) : exit_status::kFailed;
#ifdef VESKEL_SCENARIOS
        if (scenario_) {
            std::string report_error;
            const int outcome =
                scenario_->finish(board_.now_ns(), std::string("stopped: ") + stop_reason_text(reason_), report_error);
            if (!report_error.empty()) {
                std::fprintf(stderr, "veskel-fw-emu: %s\n", report_error.c_str());
                status = exit_status::kFailed;
            }
            // The run's own failure, or the firmware's own status, comes first.
            if (status == exit_status::kStopped) status = outcome;
        }
#endif
        return status;
    }

    const Options& o_;
    ConsoleWriter& console_;
    const ElfImage& image_;
    veskel::Trace* trace_;
    BoardScenario* scenario_;
    std::string save_error_;
    Board board_;
    std::unique_ptr<ChipModule> chip_;
    std::unique_ptr<veskel::vcd::Capture> vcd_;  // made by attach(), before the CPU
    ItmFile itm_;                                // opened by attach(), before the CPU
    Cpu cpu_;
    Timebase& tb_;
    std::unique_ptr<GdbStub> gdb_;
    std::unique_ptr<Semihosting> semihosting_;
    const std::int64_t slice_;
    TickReplay tick_replay_;
    CpuTickCore tick_core_;
    std::chrono::steady_clock::time_point wall_start_;
    RunCounters counters_;
    StreamGate console_gate_, itm_gate_;
    RecordedInput debugger_seen_;
    Machine machine_{cpu_,   board_,     chip_.get(),    &tick_replay_, &counters_,
                     trace_, vcd_.get(), &console_gate_, &itm_gate_};
    std::unique_ptr<Timeline> timeline_;
    // A debugger's step: up to the next instruction, or into the exception due.
    struct StepRequest {
        bool active = false;
        std::uint64_t entries = 0, instructions = 0;
    } step_;
    bool stopped_ = false;
    StopReason reason_ = StopReason::StopTime;
    std::string failure_;
};

}  // namespace

std::string version_text() {
    return std::string("veskel-fw-emu ") + VESKEL_FW_EMU_VERSION + " (Unicorn " + Cpu::engine_version() + ")";
}

namespace {
// --svd: the board as modelled, written to a file; nothing runs.
int write_svd(const std::string& path) {
    const Board board(Board::Config{}, nullptr);
    const std::string doc = svd_document(board);
    std::FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "w");
    const bool written = f && std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    if (!f || (f == stdout ? std::fflush(f) : std::fclose(f)) != 0 || !written) {
        if (f == stdout && errno == EPIPE) return exit_status::kStopped;  // the reader took what it wanted (| head)
        std::fprintf(stderr, "veskel-fw-emu: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return exit_status::kFailed;
    }
    return exit_status::kStopped;
}
}  // namespace

int run_emulator(const Options& o) {
    ConsoleWriter console(fill_closed_standard_streams());
    if (!o.svd_file.empty()) return write_svd(o.svd_file);
    try {
        refuse_unless_regular(o.trace_file, "--trace");
        const ElfImage image = ElfImage::load(o.image);
        // The port before any file is made: one in use ends the run with nothing created.
        std::optional<gdb::Listener> listener;
        if (o.gdb_port >= 0) listener.emplace(static_cast<std::uint16_t>(o.gdb_port));
#ifdef VESKEL_SCENARIOS
        // Read and checked before anything runs.
        std::unique_ptr<BoardScenario> scenario;
        try {
            if (!o.scenario_file.empty()) scenario = std::make_unique<BoardScenario>(o.scenario_file, o.junit_file);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
            return exit_status::kRefused;
        }
        BoardScenario* const scenario_run = scenario.get();
#else
        BoardScenario* const scenario_run = nullptr;
#endif
        std::unique_ptr<veskel::Trace> trace;
        if (!o.trace_file.empty()) trace = std::make_unique<veskel::Trace>(o.trace_file);
        if (scenario_run && !trace) trace = std::make_unique<veskel::Trace>();  // it watches the trace
        // The console's place before the run: a TCP console waits for its reader here.
        const ConsolePort console_port(o.console);
        if (o.console.kind != ConsolePlace::Kind::Stdout) console.redirect(console_port.fd(), console_port.name());
        return EmulatorRun(o, console, image, trace.get(), std::move(listener), scenario_run).run();
    } catch (const NotARegularFile& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
        return exit_status::kRefused;
    } catch (const StateFileRefused& e) {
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

}  // namespace app
}  // namespace board
