// Runs of SysTicks in one step, for a wait on the tick count.
//
// The code: proves from the wait loop and the SysTick handler that every
// further tick, whatever the count, only adds the same step to one word, and
// that the loop then settles as a function of that word alone; then finds how
// many ticks keep the loop waiting. Values are followed through the registers
// as a*word + c (mod 2^32). A load from an address that depends on the word, a
// conditional branch in the handler, a handler that does not add a constant, a
// loop pass that reads what the previous pass left: not proved, and the ticks
// are replayed one by one instead.
//
// The time: how the emulator enters each tick and finds the loop again (the
// jump to the first loop period at or after the wrap, then the
// cycles a tick costs), one tick at a time or, when the wraps are a whole
// number of cycles apart, for a whole run in closed form.
#pragma once

#include <array>
#include <cstdint>

#include "core/thumb/thumb_subset.hpp"
#include "core/timebase.hpp"

namespace board {
inline namespace waits {

// Code and data of the wait, as they stay while the core only waits (the
// counted word aside, which the proof follows itself).
class WaitMemory {
public:
    virtual ~WaitMemory() = default;
    virtual bool fetch(std::uint32_t address, std::uint16_t& halfword) = 0;
    virtual bool load(std::uint32_t address, std::uint32_t& value) = 0;  // refuses the frame's area
};

struct TickWait {
    ThumbState at;             // registers at the loop's head (r15) after the last tick
    std::uint32_t word = 0;    // the word the handler counts in
    std::uint32_t value = 0;   // its value now
    std::uint32_t vector = 0;  // the handler's first instruction
    std::uint32_t frame = 0;   // the handler's stack pointer: the frame entry stacks
    unsigned handler_instructions = 0;
    unsigned pass_instructions = 0;  // one pass of the loop
    bool moved = false;              // each tick changes the registers at the head
};

class TickProof {
public:
    static constexpr unsigned kMaxInstructions = 64;

    // True when proved for every value of the word: the handler runs the same
    // instructions, adds step() to the word and changes nothing else; a pass of
    // the loop, with the word at any value that keeps it on the path it takes
    // now, comes back to the head after the same instructions with registers
    // that depend on the word only; and a tick changes those registers exactly
    // when `moved` says.
    bool prove(const TickWait& wait, WaitMemory& memory);

    std::uint32_t step() const { return step_; }

    // The largest m <= limit such that for every k in 1..m the loop, with the
    // word at value + k*step, takes the path it takes now.
    std::uint64_t ticks_waiting(std::uint64_t limit) const;

private:
    // A conditional branch on the flags of u + other + carry, where u moves by
    // `slope` a tick and `other` stays.
    struct Condition {
        std::uint32_t u = 0, slope = 0, other = 0;
        bool carry = false;
        unsigned cond = 0;
        bool taken = false;
    };
    static bool holds(const Condition& c, std::uint64_t k);
    static std::uint64_t ticks_in_piece(const Condition& c, std::uint32_t u);

    std::uint32_t step_ = 0;
    std::array<Condition, kMaxInstructions> conditions_{};
    unsigned condition_count_ = 0;
};

// Where a chain of ticks stands: at the loop's head before the next tick.
struct TickClock {
    Timebase tb;
    std::int64_t wrap_ns = 0;       // the next tick's wrap
    std::uint64_t wrap_cycles = 0;  // tb.cycles_at(wrap_ns)
};
struct TickBounds {
    std::int64_t others_ns = kNever;  // the next event besides SysTick
    std::int64_t stop_ns = kNever;
    std::int64_t slice_ns = kNever;  // the run after an entry must find the loop within it
    std::uint64_t period = 1;        // cycles of one loop pass (> 0)
    std::uint64_t cost = 0;          // cycles from a tick's entry to the loop found again
};

// One tick: false if the chain stops before it (another event or the stop
// comes first, or the run after the entry would not find the loop again before
// its deadline). Else `after` is the clock at the next tick, `skipped` the
// time the jump to this entry covers and `jumped` whether there was one.
bool tick_timing(const TickClock& now, std::int64_t next_wrap_ns, const TickBounds& bounds, TickClock& after,
                 std::int64_t& skipped, bool& jumped);

// Up to `limit` ticks at once, with wraps `spacing_ns` apart from now.wrap_ns:
// how many of them tick_timing would take one after the other (it may stop
// a tick or two early, never late), with `after` and `skipped` as those
// calls would leave them; each of them jumps. 0 when the wraps are not a
// whole number of cycles apart or the chain is not regular.
std::uint64_t ticks_timing(const TickClock& now, std::int64_t spacing_ns, const TickBounds& bounds, std::uint64_t limit,
                           TickClock& after, std::int64_t& skipped);

}  // namespace waits
}  // namespace board
