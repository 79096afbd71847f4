// Long skips over SysTicks while the firmware waits for the tick count: the
// wait loop is a fixed point apart from one word that only the SysTick
// handler changes. Each tick is replayed on a small interpreter of the
// Thumb instructions such code uses (any other instruction, any store
// but to that word, any register access and the skip is refused), so the
// handler's effect on the word and the loop's reaction are computed exactly;
// the cycles each tick costs are the ones two real ticks in a row just took.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "fixed_point.hpp"

namespace board {

class Board;
class Cpu;

// A Thumb subset (loads and stores of words, adds, subtracts, compares, moves
// of immediates, branches, BX) on a plain register file. Memory goes through load and
// store callbacks that may refuse an access.
struct ThumbState {
    std::array<std::uint32_t, 16> r{};
    std::uint32_t nzcv = 0;   // bits 31..28 as in xPSR
};

struct ThumbMemory {
    std::function<bool(std::uint32_t address, std::uint32_t& value)> load;    // 32-bit, aligned
    std::function<bool(std::uint32_t address, std::uint32_t value)> store;    // 32-bit, aligned
    std::function<bool(std::uint32_t address, std::uint16_t& halfword)> fetch;
};

enum class ThumbStep { Ok, Refused };
// One instruction at s.r[15]. Refused: not in the subset, or memory refused;
// the state is then unspecified.
ThumbStep thumb_step(ThumbState& s, const ThumbMemory& memory);

class TickSkipper {
public:
    struct Limits {
        std::int64_t stop_ns;    // the run's --stop-ms
        std::int64_t slice_ns;   // longest slice
    };
    struct Result {
        std::uint64_t ticks = 0;        // SysTicks replayed instead of run
        std::int64_t skipped_ns = 0;    // time the fixed-point jumps among them covered
        std::uint64_t jumps = 0;
    };
    // At every fixed point the run finds. Skips ticks once the last two tick
    // cycles were alike; returns what it skipped (nothing if not sound here).
    Result at_fixed_point(Cpu& cpu, Board& board, const Limits& limits);

private:
    struct Snapshot {
        bool valid = false;
        std::uint64_t cycles = 0, instructions = 0, runs = 0, entries = 0, mmio = 0, period = 0;
        std::uint32_t head = 0;
    };
    struct TickCycle {
        bool valid = false;
        std::uint64_t cycles = 0, instructions = 0;   // from the entry to the fixed point found again
        bool operator==(const TickCycle& o) const {
            return valid && o.valid && cycles == o.cycles && instructions == o.instructions;
        }
    };
    Result skip(Cpu& cpu, Board& board, const Limits& limits, const TickCycle& cycle);

    Snapshot last_;
    TickCycle previous_cycle_;
};

}  // namespace board
