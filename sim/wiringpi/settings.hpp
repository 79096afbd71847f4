// The simulator's settings, read once from the environment. The program that
// links the simulated wiringPi reads none of them itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture.hpp"

namespace wiringpisim {

enum class ClockMode { Real, Virtual };

struct Settings {
    ClockMode clock = ClockMode::Real;       // VESKEL_SIM_CLOCK real|virtual
    std::optional<std::int64_t> stop_ms;     // VESKEL_SIM_STOP_MS
    std::optional<std::uint64_t> sigint_at;  // VESKEL_SIM_SIGINT_AT, counted from 1
    std::string trace_path;                  // VESKEL_SIM_TRACE, empty = no trace
    std::string chip_path;                   // VESKEL_SIM_CHIP, empty = fresh chip, not kept
    bool no_chip = false;                    // VESKEL_SIM_NO_CHIP 0|1
    bool setup_fail = false;                 // VESKEL_SIM_SETUP_FAIL 0|1
    bool no_i2c = false;                     // VESKEL_SIM_NO_I2C 0|1: I2C not enabled, no /dev/i2c-1
    std::optional<std::string> issue_file;   // VESKEL_SIM_ISSUE_FILE, none = built-in text
    std::string vcd_path;                    // VESKEL_SIM_VCD, empty = no waveform capture
    veskel::vcd::ClkoutMode vcd_clkout = veskel::vcd::ClkoutMode::Limited;  // VESKEL_SIM_VCD_CLKOUT 0|1|all
    std::string scenario_path;  // VESKEL_SIM_SCENARIO: run it (virtual time); empty = none
    std::string junit_path;     // VESKEL_SIM_JUNIT: the scenario's JUnit XML report
};

// Looks a variable up; nullptr when it is not set.
using Environment = std::function<const char*(const char* name)>;

// Parses every setting; an empty value counts as not set, except for a
// number, which is refused then. Throws
// std::invalid_argument naming the variable and what it accepts.
Settings parse_settings(const Environment& env);

// parse_settings over the process environment; a bad value ends the process
// with a message on stderr and exit status 2.
Settings read_settings();

}  // namespace wiringpisim
