// The emulator's run loop in short, for the tests that drive a CPU on a board
// themselves: one pass runs a slice of at most 1 ms, and a wait or a sleep
// then jumps to the next event.
#pragma once

#include <algorithm>
#include <cstdint>

#include "board/board.hpp"
#include "engine/cpu.hpp"

namespace boardtest {

// Events up to now, exceptions taken, then the slice up to the next event or `end`.
inline board::Cpu::Outcome run_slice(board::Cpu& cpu, board::Board& board, std::int64_t end) {
    board.sync();
    cpu.take_exceptions();
    const std::int64_t deadline = std::min({board.next_event_ns(), end, board.now_ns() + board::kNsPerMs});
    return cpu.run(board.timebase().cycles_at(deadline));
}

// After a slice that ended in a wait or a sleep: time moves on to the next event (or `end`).
inline void jump_over_wait(board::Board& board, board::Cpu::Outcome outcome, std::int64_t end) {
    if (outcome != board::Cpu::Outcome::Wait && outcome != board::Cpu::Outcome::Sleep) return;
    board::Timebase& tb = board.timebase();
    const std::uint64_t to = tb.cycles_at(std::min(board.next_event_ns(), end));
    if (to > tb.cycles()) tb.add_cycles(to - tb.cycles());
    board.note_activity();
}

}  // namespace boardtest
