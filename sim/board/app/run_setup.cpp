// A run's set-up: the module, the console, the waveform, the ITM file and
// semihosting wired to the board and the CPU; the debugger and going back.
#include "app/run.hpp"

#include <cstdio>
#include <utility>

#include "app/signals.hpp"
#ifdef VESKEL_SCENARIOS
#include "app/scenario_board.hpp"
#endif

namespace board {
inline namespace app {

namespace {

constexpr std::int64_t kPacedSliceNs = 1 * kNsPerMs;  // output reaches the console at most this early
constexpr std::int64_t kFastSliceNs = 10 * kNsPerMs;

}  // namespace

EmulatorRun::EmulatorRun(const Options& o, ConsoleWriter& console, const ElfImage& image, veskel::Trace* trace,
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
    if (o.fast && o.skip_waits && !gdb_) take_polled_waits();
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

Board::Config EmulatorRun::board_config(const Options& o) {
    Board::Config config;
    config.crystal_fitted = o.crystal;
    config.i2c_stuck = o.i2c_stuck;
    config.i2c1_dead = o.i2c_dead;
    config.strict = o.strict;
    config.terminal_baud = o.terminal_baud;
    return config;
}

// With --no-chip a scenario still has a module, off the bus, for chip-present.
std::unique_ptr<ChipModule> EmulatorRun::make_chip() {
    if (o_.chip) return std::make_unique<ChipModule>(board_.bus_time(), o_.chip_file);
    if (!scenario_) return nullptr;
    auto chip = std::make_unique<ChipModule>(board_.bus_time(), std::string());
    chip->set_present(false);
    return chip;
}

// The module, the console and the waveform on the board, before the CPU
// is made (the module's clock is the board's bus time).
Board& EmulatorRun::attach() {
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
void EmulatorRun::attach_semihosting() {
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

}  // namespace app
}  // namespace board
