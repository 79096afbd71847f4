// What veskel-fw-emu prints on standard error when it stops: the stop line
// (time, reason, where the CPU is, PRIMASK, the mode, a fault) and, with
// --stats, the speed and what the waiting machinery skipped.
#pragma once

#include <chrono>
#include <cstdint>

#include "board/board.hpp"
#include "engine/cpu.hpp"
#include "image/elf_image.hpp"

namespace board {
inline namespace app {

void print_stop_line(Cpu& cpu, Board& board, const ElfImage& image, const char* reason);

struct RunStats {
    std::chrono::steady_clock::time_point wall_start;
    std::int64_t skipped_ns = 0;
    std::uint64_t jumps = 0;
    std::uint64_t ticks_replayed = 0, ticks_in_runs = 0;
};
void print_stats(const Cpu& cpu, const Board& board, const RunStats& stats);

}  // namespace app
}  // namespace board
