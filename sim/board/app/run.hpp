// One run of the image: the board, the CPU and what they write, the loop of
// runs, and the stop. Set up in run_setup.cpp, run in run_loop.cpp, ended in
// run_stop.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/console_writer.hpp"
#include "app/itm_file.hpp"
#include "app/options.hpp"
#include "app/semihosting.hpp"
#include "board/board.hpp"
#include "board/chip_module.hpp"
#include "capture.hpp"
#include "engine/cpu.hpp"
#include "engine/tick_core.hpp"
#include "gdb/gdb_stub.hpp"
#include "image/elf_image.hpp"
#include "time/snapshot.hpp"
#include "time/timeline.hpp"
#include "trace.hpp"
#include "waits/tick_replay.hpp"

namespace board {
inline namespace app {

// A scenario on the board (scenario_board.hpp); a build without scenarios
// never makes one.
class BoardScenario;

// Why a run ended, as the stop line names it.
enum class StopReason { StopTime, Signal, WriteError, GdbKill, Lockup, Parked, SemihostingExit, Scenario };

class EmulatorRun {
public:
    // A scenario (--scenario) watches `trace`, which must then be one.
    EmulatorRun(const Options& o, ConsoleWriter& console, const ElfImage& image, veskel::Trace* trace,
                std::optional<gdb::Listener> listener, BoardScenario* scenario);
    // Loads the state file, runs until a stop, and ends the run; the exit status.
    int run();

private:
    // Set-up (run_setup.cpp).
    static Board::Config board_config(const Options& o);
    std::unique_ptr<ChipModule> make_chip();
    Board& attach();
    void attach_semihosting();

    // The loop (run_loop.cpp). The inline ones are used only there, and
    // inline into the pass and the polled wait's call, as in one file.
    enum class Pass { Next, Halted, Stuck };
    void take_polled_waits();
    Pass run_once(bool replay);
    bool between_runs(bool inside_run, bool inside_block = false);
    inline Cpu::PolledWaitJump polled_wait_jump();
    inline Pass wait_for_next_event(Cpu::Outcome outcome, bool replay);
    inline void jump_to(std::int64_t target, std::uint64_t period);
    inline std::int64_t slice_end(std::int64_t t) const;
    inline void end_step();

    // The ending (run_stop.cpp).
    std::string write_failed() const;
    int finish();

    StateConfig state_config() const {
        return StateConfig{o_.crystal, o_.chip, o_.strict, o_.i2c_stuck, o_.i2c_dead, o_.terminal_baud};
    }
    // Going back in time, the chip's changes were saved already.
    bool chip_saves_held() const { return timeline_ && (timeline_->replaying() || timeline_->behind()); }
    std::optional<int> semihosting_exit() const { return semihosting_ ? semihosting_->exit_status() : std::nullopt; }
    void stop(StopReason why) {
        reason_ = why;
        stopped_ = true;
    }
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

}  // namespace app
}  // namespace board
