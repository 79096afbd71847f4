// veskel-fw-emu's run loop: slices of emulated time between events, exceptions
// taken between slices, fixed points skipped, paced to the wall clock or not.
#pragma once

#include <cstdint>
#include <string>

#include "timebase.hpp"

namespace board {

struct Options {
    std::string image;
    bool fast = false;
    std::int64_t stop_ns = kNever;
    bool crystal = true;
    bool chip = true;
    std::string trace_file;
    std::string chip_file;
    std::string vcd_file;
    std::int64_t slice_ns = 0;   // longest slice; 0 = default for the mode
    bool stats = false;
    bool skip_fixed_points = true;   // --no-skip turns the detector off (measurements)
    bool skip_ticks = true;          // --no-tick-skip: every SysTick of a wait runs (comparisons)
    std::string ram_file;            // --dump-ram: SRAM at the stop, raw
    std::uint32_t terminal_baud = 115200;   // --baud: the console terminal's rate
    bool strict = false;             // --strict: forbidden set-ups and unmapped accesses fault
    bool i2c_stuck = false;          // --i2c-stuck: a device holds SDA low
    bool i2c_dead = false;           // --i2c-dead: I2C1 reads 0 and ignores writes
    int gdb_port = -1;               // --gdb PORT: GDB server on 127.0.0.1 (0: any free port)
    bool gdb_wait = true;            // hold the core at the reset vector until GDB continues
};

// Parses the command line; on a usage error prints the reason and returns false.
bool parse_options(int argc, char** argv, Options& options);
// Runs the image until a stop condition; returns the process exit status.
int run_emulator(const Options& options);

}  // namespace board
