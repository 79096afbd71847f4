#include "app/emulator.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "app/console_port.hpp"
#include "app/console_writer.hpp"
#include "app/run.hpp"
#ifdef VESKEL_SCENARIOS
#include "app/scenario_board.hpp"
#endif
#include "board/svd.hpp"

#ifndef VESKEL_FW_EMU_VERSION
#define VESKEL_FW_EMU_VERSION "unknown"
#endif

namespace board {
inline namespace app {

namespace {

// --trace names a file written for the whole run: a FIFO or a device there
// would block or never end. (The state file's own code refuses them for --chip.)
void refuse_unless_regular(const std::string& path, const char* option) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return;  // created, or reported when opened
    if (!S_ISREG(st.st_mode)) throw NotARegularFile(std::string(option) + " " + path + " is not a regular file");
}

// --svd: the board as modelled, written to a file; nothing runs.
int write_svd(const std::string& path) {
    const Board board(Board::Config{}, nullptr);
    const std::string doc = svd_document(board);
    std::FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "w");
    const bool written = f && std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    if (!f || (f == stdout ? std::fflush(f) : std::fclose(f)) != 0 || !written) {
        if (f == stdout && errno == EPIPE) return exit_status::kStopped;  // the reader took what it wanted (| head)
        std::fprintf(stderr, "veskel-fw-emu: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return exit_status::kFailed;
    }
    return exit_status::kStopped;
}

}  // namespace

std::string version_text() {
    return std::string("veskel-fw-emu ") + VESKEL_FW_EMU_VERSION + " (Unicorn " + Cpu::engine_version() + ")";
}

int run_emulator(const Options& o) {
    ConsoleWriter console(fill_closed_standard_streams());
    if (!o.svd_file.empty()) return write_svd(o.svd_file);
    try {
        refuse_unless_regular(o.trace_file, "--trace");
        const ElfImage image = ElfImage::load(o.image);
        // The port before any file is made: one in use ends the run with nothing created.
        std::optional<gdb::Listener> listener;
        if (o.gdb_port >= 0) listener.emplace(static_cast<std::uint16_t>(o.gdb_port));
#ifdef VESKEL_SCENARIOS
        // Read and checked before anything runs.
        std::unique_ptr<BoardScenario> scenario;
        try {
            if (!o.scenario_file.empty()) scenario = std::make_unique<BoardScenario>(o.scenario_file, o.junit_file);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
            return exit_status::kRefused;
        }
        BoardScenario* const scenario_run = scenario.get();
#else
        BoardScenario* const scenario_run = nullptr;
#endif
        std::unique_ptr<veskel::Trace> trace;
        if (!o.trace_file.empty()) trace = std::make_unique<veskel::Trace>(o.trace_file);
        if (scenario_run && !trace) trace = std::make_unique<veskel::Trace>();  // it watches the trace
        // The console's place before the run: a TCP console waits for its reader here.
        const ConsolePort console_port(o.console);
        if (o.console.kind != ConsolePlace::Kind::Stdout) console.redirect(console_port.fd(), console_port.name());
        return EmulatorRun(o, console, image, trace.get(), std::move(listener), scenario_run).run();
    } catch (const NotARegularFile& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
        return exit_status::kRefused;
    } catch (const StateFileRefused& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
        return exit_status::kRefused;
    } catch (const pcf8563sim::StateFileError& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());  // refused or in use
        return exit_status::kRefused;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veskel-fw-emu: %s\n", e.what());
        return exit_status::kFailed;
    }
}

}  // namespace app
}  // namespace board
