// A run's ending: the first failed write kept, the state file saved, the
// waveform, ITM file and SRAM dump written, then the stop line.
#include "app/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/emulator.hpp"
#include "app/signals.hpp"
#include "app/stop_report.hpp"
#ifdef VESKEL_SCENARIOS
#include "app/scenario_board.hpp"
#endif

namespace board {
inline namespace app {

namespace {

bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The stop line begins a line of its own: after a console line that was cut
// off where both streams meet, and after the "^C" a terminal echoes.
void start_stop_line(const ConsoleWriter& console) {
    const bool cut_off = console.mid_line() && same_file(console.fd(), STDERR_FILENO);
    const bool echoed = stop_signal() == SIGINT && ::isatty(STDERR_FILENO);
    if (cut_off || echoed) std::fputc('\n', stderr);
}

const char* stop_reason_text(StopReason r) {
    switch (r) {
    case StopReason::StopTime: return "stop-ms";
    case StopReason::Signal: return "signal";
    case StopReason::WriteError: return "write error";
    case StopReason::GdbKill: return "gdb kill";
    case StopReason::Lockup: return "lockup";
    case StopReason::Parked: return "parked";
    case StopReason::SemihostingExit: return "semihosting exit";  // with the status
    case StopReason::Scenario: return "scenario";
    }
    return "?";
}

}  // namespace

std::string EmulatorRun::write_failed() const {
    if (std::string why = console_.error(); !why.empty()) return why;
    if (trace_ && trace_->error() != 0)
        return "cannot write trace file " + o_.trace_file + ": " + std::strerror(trace_->error());
    if (vcd_ && vcd_->error() != 0)
        return "cannot write waveform file " + o_.vcd_file + ": " + std::strerror(vcd_->error());
    if (itm_.failed()) return itm_.error();
    return save_error_;
}

// The stop: what is still held back written, the state file saved, the
// waveform closed, SRAM dumped, then the stop line (and the stats).
int EmulatorRun::finish() {
    std::string failure = failure_;
    console_.flush();  // what the last step printed (a stop from inside the loop)
    if (failure.empty()) failure = console_.error();
    if (!o_.save_state_file.empty()) try {
            save_state_file(o_.save_state_file, machine_, image_, state_config());
        } catch (const std::exception& e) {
            if (failure.empty()) failure = e.what();
        }
    if (gdb_) gdb_->program_ended(reason_ == StopReason::Signal ? stop_signal() : 0, semihosting_exit().value_or(0));
    // Every stop saves, also after a save that failed.
    save_error_.clear();
    if (!chip_saves_held()) keep_chip(&ChipModule::save);
    if (failure.empty()) failure = save_error_;
    if (vcd_) vcd_->close(board_.now_ns());
    itm_.close();
    if (failure.empty()) failure = write_failed();  // the waveform's last part is written at its close
    // Also a failure that only the writes at the stop found.
    if (!failure.empty()) reason_ = StopReason::WriteError;
    if (!o_.ram_file.empty()) {
        std::FILE* f = std::fopen(o_.ram_file.c_str(), "wb");
        const bool written = f && std::fwrite(cpu_.sram().data(), 1, cpu_.sram().size(), f) == cpu_.sram().size();
        if ((!f || std::fclose(f) != 0 || !written) && failure.empty())
            failure = "cannot write " + o_.ram_file + ": " + std::strerror(errno);
    }
    if (!failure.empty()) std::fprintf(stderr, "veskel-fw-emu: %s\n", failure.c_str());
    start_stop_line(console_);
    std::string reason = stop_reason_text(reason_);
    if (reason_ == StopReason::SemihostingExit) reason += " " + std::to_string(semihosting_exit().value_or(1));
    print_stop_line(cpu_, board_, image_, reason.c_str());
    if (o_.stats)
        print_stats(cpu_, board_,
                    {.wall_start = wall_start_,
                     .skipped_ns = counters_.skipped_ns,
                     .jumps = counters_.jumps,
                     .ticks_replayed = counters_.ticks_skipped,
                     .ticks_in_runs = counters_.ticks_in_runs});
    // The firmware's own status, as QEMU's -semihosting exits with it.
    int status = failure.empty() ? semihosting_exit().value_or(exit_status::kStopped) : exit_status::kFailed;
#ifdef VESKEL_SCENARIOS
    if (scenario_) {
        std::string report_error;
        const int outcome =
            scenario_->finish(board_.now_ns(), std::string("stopped: ") + stop_reason_text(reason_), report_error);
        if (!report_error.empty()) {
            std::fprintf(stderr, "veskel-fw-emu: %s\n", report_error.c_str());
            status = exit_status::kFailed;
        }
        // The run's own failure, or the firmware's own status, comes first.
        if (status == exit_status::kStopped) status = outcome;
    }
#endif
    return status;
}

}  // namespace app
}  // namespace board
