// veskel-fw-emu's command line: one table of options, each written
// `--opt value` or `--opt=value`, values checked strictly.
#pragma once

#include <cstdint>
#include <string>

#include "core/timebase.hpp"

namespace board {
inline namespace app {

// Where USART2's bytes go (--console): standard output, a file, a new
// pseudo-terminal, or one TCP connection on 127.0.0.1.
struct ConsolePlace {
    enum class Kind { Stdout, File, Pty, Tcp };
    Kind kind = Kind::Stdout;
    std::string path;        // File
    std::uint16_t port = 0;  // Tcp (0: a free one, printed)
};

// "stdout", "pty", "tcp:PORT" or a file name; why it is refused otherwise (empty when taken).
std::string parse_console_place(const std::string& text, ConsolePlace& place);

struct Options {
    std::string image;
    bool fast = false;
    std::int64_t stop_ns = kNever;
    bool crystal = true;
    bool chip = true;
    std::string trace_file;
    std::string chip_file;
    std::string vcd_file;       // --vcd: SCL, SDA, INT, CLKOUT and TX as a waveform
    std::string itm_file;       // --itm: the bytes firmware writes to ITM stimulus port 0
    std::int64_t slice_ns = 0;  // longest slice; 0 = default for the mode
    bool stats = false;
    bool skip_waits = true;                // --no-skip turns the detector off (measurements)
    bool skip_ticks = true;                // --no-tick-skip: every SysTick of a wait runs (comparisons)
    bool tick_runs = true;                 // --tick-by-tick: replayed ticks one at a time (comparisons)
    std::string ram_file;                  // --dump-ram: SRAM at the stop, raw
    std::uint32_t terminal_baud = 115200;  // --baud: the console terminal's rate
    bool strict = false;                   // --strict: forbidden set-ups and unmapped accesses fault
    bool i2c_stuck = false;                // --i2c-stuck: a device holds SDA low
    bool i2c_dead = false;                 // --i2c-dead: I2C1 reads 0 and ignores writes
    std::string scenario_file;             // --scenario: run it (implies --fast); the status is its own
    std::string junit_file;                // --junit: the scenario's JUnit XML report
    int gdb_port = -1;                     // --gdb PORT: GDB server on 127.0.0.1 (0: any free port)
    bool gdb_wait = true;                  // hold the core at the reset vector until GDB continues
    ConsolePlace console;                  // --console: where USART2's bytes go
    bool semihosting = false;              // --semihosting: BKPT 0xAB calls the host, as QEMU's -semihosting
    std::string svd_file;                  // --svd FILE: write the board's SVD file and exit (no image needed)
    bool reverse = true;                   // --no-reverse: the GDB server takes no snapshots, offers no reverse run
    std::string save_state_file;           // --save-state: the board at the stop
    std::string load_state_file;           // --load-state: the board to start from
};

struct ParseResult {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    std::string message;  // Refuse: why, one line without the program name
};

// Reads argv[1..argc-1] into `options`; prints nothing.
ParseResult parse_options(int argc, const char* const* argv, Options& options);

// The usage text, one line per option of the table.
std::string usage_text();

}  // namespace app
}  // namespace board
