// Runs the real veskel-pi binary with simulator settings and collects what it
// left behind: console bytes, exit status, CPU time, trace and chip state file.
// Starting, reading and reaping are the shared runner's (tests/support); the
// terminal, the simulator files and the watchers are this suite's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_files.hpp"
#include "pipe.hpp"

namespace pitest {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// What a watcher sees while the program runs.
struct Live {
    pid_t pid;
    const std::string& out;  // console bytes so far
    const std::string& trace_path;
    std::chrono::steady_clock::time_point started;
};

struct Options {
    // VESKEL_SIM_* settings (and WIRINGPI_CODES); those are taken out of the
    // inherited environment, every other variable is passed on.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args = {};  // after argv[0]
    std::chrono::milliseconds time_limit{30'000};
    // Standard output on a raw pseudo-terminal (line buffered, as on a console)
    // instead of a pipe (block buffered).
    bool terminal = false;
    // Called every few milliseconds while the program runs.
    std::function<void(const Live&)> watch = {};
};

struct Result {
    std::string out;
    std::string err;
    bool exited = false;     // ended through exit()
    int status = -1;         // exit status when exited
    int term_signal = 0;     // signal that ended it otherwise
    bool timed_out = false;  // killed at the time limit
    double cpu_ms = 0;       // user + system time of the process
    long max_rss_kb = 0;
    std::string trace;      // what the simulator traced
    std::string chip_path;  // chip state file the simulator kept
    std::shared_ptr<TempDir> dir;

    std::string describe() const;  // for failure messages
};

// Runs the binary. The trace and the chip state file live in a fresh folder,
// unless Options::env sets VESKEL_SIM_TRACE or VESKEL_SIM_CHIP itself.
Result run_pi(const Options& options);

// A raw pseudo-terminal: `parent` the master side for the test, `child` the
// terminal for the program's standard output.
testsupport::CaptureEnds make_terminal();

// A watcher that sends `signo` once, `delay` after `text` appeared on the console.
std::function<void(const Live&)> signal_after_text(std::string text, int signo = SIGINT,
                                                   std::chrono::milliseconds delay = {});

}  // namespace pitest
