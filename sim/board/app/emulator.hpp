// veskel-fw-emu from its options: what the run needs made and checked first
// (the image, the GDB port, the scenario, the trace, the console's place), the
// run itself (run.hpp), the exit status; or the SVD file, with nothing run.
#pragma once

#include <string>

#include "app/options.hpp"
#include "app/signals.hpp"

namespace board {
inline namespace app {

// Exit statuses of veskel-fw-emu.
namespace exit_status {
constexpr int kStopped = 0;  // --stop-ms reached, a stop signal, or (--fast) nothing left to run
constexpr int kFailed = 1;   // the image could not be used, or a write failed
constexpr int kRefused = 2;  // the command line, a path in it that is not a regular file, a state file refused
}  // namespace exit_status

// Runs the image until a stop condition or a stop request; returns the exit status.
int run_emulator(const Options& options);
// "veskel-fw-emu 0.1.0 (Unicorn 2.1.1)"
std::string version_text();

}  // namespace app
}  // namespace board
