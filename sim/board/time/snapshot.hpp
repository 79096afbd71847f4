// Snapshots of the whole board: the core's registers (a Unicorn context),
// SRAM and flash, every model with its pending events, the RTC module, the
// terminal, the fixed-point detector, the tick skipper and the timebase.
// Each model lists its own fields (state(), sim/common/state_io.hpp); a model
// added later joins by listing its fields and being named in Machine.
//
// A snapshot in memory also holds the output streams' state (trace, waveform,
// console, ITM): a run put back makes the same output again, and only what lies
// past the furthest point written reaches the files. A state file holds the
// board alone, for another run of the same image to start from.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/board.hpp"
#include "board/chip_module.hpp"
#include "capture.hpp"
#include "engine/cpu.hpp"
#include "image/elf_image.hpp"
#include "state_io.hpp"
#include "trace.hpp"
#include "waits/tick_replay.hpp"

namespace board {
inline namespace timetravel {

// One output stream of bytes (the console, the ITM file): `made` counts what the board
// produced, `out` what has been written. A byte made again after going back
// is not written again.
struct StreamGate {
    std::uint64_t made = 0, out = 0;
    bool pass() {
        if (++made <= out) return false;
        out = made;
        return true;
    }
    template <class Io>
    void state(Io& io) {
        io("made", made);
    }
};

// An input the firmware reads that no model makes (whether a debugger is
// attached): the value given at each read, by the read's number, so that a run
// put back reads what it read the first time. A read past all the run has
// made takes the value as it is now; a change is kept from its first read on.
class RecordedInput {
public:
    bool at(std::uint64_t read, bool now) {
        if (read >= answered_) {
            answered_ = read + 1;
            if (changes_.empty() ? now : changes_.back().second != now) changes_.emplace_back(read, now);
            return now;
        }
        auto after = std::upper_bound(changes_.begin(), changes_.end(), read,
                                      [](std::uint64_t r, const auto& change) { return r < change.first; });
        return after != changes_.begin() && std::prev(after)->second;
    }

private:
    std::uint64_t answered_ = 0;  // reads answered as things are now
    std::vector<std::pair<std::uint64_t, bool>> changes_;
};

// What the run loop counts for --stats.
struct RunCounters {
    std::int64_t skipped_ns = 0;
    std::uint64_t jumps = 0, ticks_skipped = 0, ticks_in_runs = 0;
    // A polled wait's jump that the stop cut short (its loop's period): the
    // run that goes on from here takes the rest of the jump first, as the
    // uninterrupted run took it in one.
    std::uint64_t cut_wait_period = 0;
    template <class Io>
    void state(Io& io) {
        io("skipped_ns", skipped_ns), io("jumps", jumps), io("ticks_skipped", ticks_skipped);
        io("ticks_in_runs", ticks_in_runs), io("cut_wait_period", cut_wait_period);
    }
};

// A point of a run, ordered as the run passes them: instructions executed,
// exceptions entered, cycles passed (what a halt inside a block counted ahead
// taken off).
struct Position {
    std::uint64_t instructions = 0, entries = 0, cycles = 0;
    auto operator<=>(const Position&) const = default;
};

// The pieces of one run that a snapshot covers.
struct Machine {
    Cpu& cpu;
    Board& board;
    ChipModule* chip = nullptr;
    TickReplay* ticks = nullptr;
    RunCounters* counters = nullptr;
    veskel::Trace* trace = nullptr;
    veskel::vcd::Capture* vcd = nullptr;
    StreamGate* console = nullptr;
    StreamGate* itm = nullptr;  // ITM stimulus port 0 (--itm)

    Position position() const;
};

class Snapshot {
public:
    Position position;
    std::int64_t time_ns = 0;
    // Memory it holds (flash counted only where it has one of its own).
    std::size_t bytes() const;

private:
    friend Snapshot take_snapshot(Machine& m, const Snapshot* previous);
    friend void restore_snapshot(Machine& m, const Snapshot& s);
    std::vector<std::uint8_t> models_, outputs_, sram_;
    std::shared_ptr<const std::vector<std::uint8_t>> flash_;
    std::uint64_t flash_generation_ = 0;
    bool own_flash_ = false;
    std::unique_ptr<Cpu::Context> context_;
};

// previous: a snapshot whose flash this one shares while flash has not changed.
Snapshot take_snapshot(Machine& m, const Snapshot* previous = nullptr);
void restore_snapshot(Machine& m, const Snapshot& s);

// How the board was set up: a state file loads only into the same set-up.
struct StateConfig {
    bool crystal = true, chip = true, strict = false, i2c_stuck = false, i2c_dead = false;
    std::uint32_t baud = 115200;
    template <class Io>
    void state(Io& io) {
        io("crystal", crystal), io("chip", chip), io("strict", strict), io("i2c_stuck", i2c_stuck);
        io("i2c_dead", i2c_dead), io("baud", baud);
    }
};

// A state file refused: the message names the file and what is wrong.
class StateFileRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr int kStateFileVersion = 1;
constexpr std::size_t kStateFileMaxBytes = 1 << 20;  // far more than a board holds

// The board at this point, to FILE (written whole, then renamed into place).
void save_state_file(const std::string& path, Machine& m, const ElfImage& image, const StateConfig& config);
// Puts the board as FILE has it; throws StateFileRefused.
void load_state_file(const std::string& path, Machine& m, const ElfImage& image, const StateConfig& config);

}  // namespace timetravel
}  // namespace board
