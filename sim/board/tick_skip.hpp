// Long skips over SysTicks while the firmware waits for the tick count: the
// wait loop is a fixed point apart from one word that only the SysTick
// handler changes. Each tick is replayed on a small interpreter of the
// Thumb instructions such code uses (any other instruction, any store
// but to that word, any register access and the skip is refused), so the
// handler's effect on the word and the loop's reaction are computed exactly;
// the cycles each tick costs are the ones two real ticks in a row just took.
// Where the code proves that every further tick only adds a constant to the
// word (tick_run.hpp), the ticks up to the one that ends the wait are taken in
// one step, with the same result as replayed one by one.
#pragma once

#include <array>
#include <cstdint>

#include "fixed_point.hpp"
#include "thumb_subset.hpp"

namespace board {

class Board;
class Cpu;

class TickSkipper {
public:
    // runs: ticks proved alike are taken as a whole run; false replays each
    // of them (comparisons).
    explicit TickSkipper(bool runs = true) : runs_(runs) {}

    struct Limits {
        std::int64_t stop_ns;   // the run's --stop-ms
        std::int64_t slice_ns;  // longest slice
    };
    struct Result {
        std::uint64_t ticks = 0;      // SysTicks replayed instead of run
        std::int64_t skipped_ns = 0;  // time the fixed-point jumps among them covered
        std::uint64_t jumps = 0;
        std::uint64_t run_ticks = 0;  // of the ticks, those taken as a whole run
    };
    // At every fixed point the run finds. Skips ticks once the last two tick
    // cycles were alike; returns what it skipped (nothing if not sound here).
    Result at_fixed_point(Cpu& cpu, Board& board, const Limits& limits);

    template <class Io>
    void state(Io& io) {
        io("last.valid", last_.valid), io("last.cycles", last_.cycles), io("last.instructions", last_.instructions);
        io("last.runs", last_.runs), io("last.entries", last_.entries), io("last.mmio", last_.mmio);
        io("last.period", last_.period), io("last.head", last_.head), io("last.regs", last_.regs);
        io("replayed_to", replayed_to_), io("previous.valid", previous_cycle_.valid);
        io("previous.cycles", previous_cycle_.cycles), io("previous.instructions", previous_cycle_.instructions);
    }

private:
    struct Snapshot {
        bool valid = false;
        std::uint64_t cycles = 0, instructions = 0, runs = 0, entries = 0, mmio = 0, period = 0;
        std::uint32_t head = 0;
        FixedPointDetector::Registers regs{};
    };
    struct TickCycle {
        bool valid = false;
        std::uint64_t cycles = 0, instructions = 0;  // from the entry to the fixed point found again
        bool operator==(const TickCycle& o) const {
            return valid && o.valid && cycles == o.cycles && instructions == o.instructions;
        }
    };
    Result skip(Cpu& cpu, Board& board, const Limits& limits, const TickCycle& cycle,
                const FixedPointDetector::Registers& before_tick);

    bool runs_;
    Snapshot last_;
    FixedPointDetector::Registers replayed_to_{};  // at the head after the last skip
    TickCycle previous_cycle_;
};

}  // namespace board
