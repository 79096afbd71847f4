#include "app/stop_report.hpp"

#include <cstdio>
#include <string>

#include "trace.hpp"

namespace board {
inline namespace app {

void print_stop_line(Cpu& cpu, Board& board, const ElfImage& image, const char* reason) {
    const std::uint32_t pc = cpu.pc();
    const int current = cpu.current_exception();
    std::string where =
        current == 0 ? "thread mode"
                     : "handler mode (exception " + std::to_string(current) + " " + exception_name(current) + ")";
    std::string fault = "no fault";
    for (int e = exc::Nmi; e <= exc::UsageFault; ++e)
        if (board.nvic().is_active(e)) fault = std::string("in fault handler ") + exception_name(e);
    if (cpu.locked_up()) fault = "lockup";
    std::fprintf(stderr, "veskel-fw-emu: stopped at %s ms (%s): pc 0x%08x %s, PRIMASK %d, %s, %s\n",
                 veskel::Trace::format_ms(board.now_ns()).c_str(), reason, pc, image.describe(pc).c_str(),
                 cpu.primask() ? 1 : 0, where.c_str(), fault.c_str());
}

void print_stats(const Cpu& cpu, const Board& board, const RunStats& stats) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - stats.wall_start).count();
    const double emulated = static_cast<double>(board.now_ns()) / 1e9;
    std::fprintf(stderr,
                 "veskel-fw-emu: stats: %.3f s emulated in %.3f s wall (x%.1f), %llu instructions executed "
                 "(%.1f M/s), %.3f s skipped in %llu fixed-point jumps (%.2f %%), %llu faults, %llu ticks "
                 "replayed, %llu of them in runs\n",
                 emulated, wall, wall > 0 ? emulated / wall : 0.0, static_cast<unsigned long long>(cpu.instructions()),
                 wall > 0 ? static_cast<double>(cpu.instructions()) / wall / 1e6 : 0.0,
                 static_cast<double>(stats.skipped_ns) / 1e9, static_cast<unsigned long long>(stats.jumps),
                 emulated > 0 ? 100.0 * static_cast<double>(stats.skipped_ns) / 1e9 / emulated : 0.0,
                 static_cast<unsigned long long>(cpu.faults()), static_cast<unsigned long long>(stats.ticks_replayed),
                 static_cast<unsigned long long>(stats.ticks_in_runs));
}

}  // namespace app
}  // namespace board
