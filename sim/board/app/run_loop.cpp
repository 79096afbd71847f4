// The loop of runs: slices of emulated time up to the next event, the duties
// between runs, exceptions taken between slices, waits jumped, paced to the
// wall clock or not, a debugger served.
#include "app/run.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/signals.hpp"
#ifdef VESKEL_SCENARIOS
#include "app/scenario_board.hpp"
#endif

namespace board {
inline namespace app {

namespace {

// t + d for a time t >= 0 and a duration d >= 0, kNever where it would not fit.
std::int64_t later(std::int64_t t, std::int64_t d) { return d > kNever - t ? kNever : t + d; }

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

}  // namespace

int EmulatorRun::run() {
    wall_start_ = std::chrono::steady_clock::now();
    if (!o_.load_state_file.empty()) {
        load_state_file(o_.load_state_file, machine_, image_, state_config());
        wall_start_ = std::chrono::steady_clock::now() - std::chrono::nanoseconds(board_.now_ns());
    }
    while (!stopped_) run_once(false);
    return finish();
}

// What is done between two runs, from the loop and from a polled wait's
// jump inside a run: events up to now, the state file, a system reset, the
// console, and the stop conditions. False where the run must not go on:
// stopped, or (inside a run) something only the loop may do, a reset.
// Halted inside a block (inside_block), the run goes on as if it had not
// stopped: events and a reset wait for the block's end, as they would have.
bool EmulatorRun::between_runs(bool inside_run, bool inside_block) {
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
inline void EmulatorRun::jump_to(std::int64_t target, std::uint64_t period) {
    const std::uint64_t from = tb_.cycles(), to = tb_.cycles_at(target);
    if (to > from) {
        const std::int64_t before = board_.now_ns();
        tb_.add_cycles((to - from + period - 1) / period * period);
        counters_.skipped_ns += board_.now_ns() - before;
        ++counters_.jumps;
    }
    board_.note_activity();
}

// A wait for a peripheral flag: the jump to the next event is taken inside
// the run, with the duties between runs; anything else they would do ends
// the run. (Here, so that the jump inlines into the CPU's call.)
void EmulatorRun::take_polled_waits() {
    cpu_.on_polled_wait = [this] { return polled_wait_jump(); };
}

[[gnu::always_inline]] inline Cpu::PolledWaitJump EmulatorRun::polled_wait_jump() {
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
EmulatorRun::Pass EmulatorRun::run_once(bool replay) {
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
inline std::int64_t EmulatorRun::slice_end(std::int64_t t) const {
    if (!gdb_) return later(t, slice_);
    return t > kNever - slice_ ? kNever : (t / slice_ + 1) * slice_;
}

inline void EmulatorRun::end_step() {
    if (!step_.active) return;
    step_.active = false;
    cpu_.set_instruction_limit(0);
}

// Nothing changes in the core until the next event: jump to it. If no
// event can reach the core (interrupts masked, or locked up), only the
// stop time is left; but a loop that polls a register sees every
// peripheral event, masked or not.
[[gnu::always_inline]] inline EmulatorRun::Pass EmulatorRun::wait_for_next_event(Cpu::Outcome outcome, bool replay) {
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

}  // namespace app
}  // namespace board
