// Runs the wiringpi_sim_script program with simulator settings and collects
// what it left behind: exit status, standard output and error, the trace.
// Starting, reading and reaping are the shared runner's (tests/support).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "test_process.hpp"

namespace wiringpisim_test {

struct TraceLine {
    double ms;          // first field
    std::string event;  // the rest: "I2C A2+ 02+", "INT 0", "SIGINT"
};

struct Outcome {
    int status = -1;               // exit status, or 128 + signal number
    bool timed_out = false;        // killed (SIGKILL) after kScriptTimeLimit
    std::vector<std::string> out;  // stdout lines
    std::string err;
    std::string trace_text;
    std::vector<TraceLine> trace;
};

using Env = std::map<std::string, std::string>;

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

constexpr std::chrono::seconds kScriptTimeLimit{60};

// Starts the script program; the environment is the test's own without any
// VESKEL_SIM_* variable, plus `env`, plus VESKEL_SIM_TRACE into `dir`.
class ScriptProcess {
public:
    ScriptProcess(const TempDir& dir, const Env& env, const std::vector<std::string>& steps);
    pid_t pid() const { return child_.pid(); }
    Outcome wait();

private:
    std::string trace_path_;
    testsupport::Child child_;
};

Outcome run_script(const Env& env, const std::vector<std::string>& steps);

// Only the I2C events ("A2+ 02+ ..."), in order.
std::vector<std::string> i2c_events(const Outcome& o);

}  // namespace wiringpisim_test
