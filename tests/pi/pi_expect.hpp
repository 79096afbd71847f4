// Shared checks of the end-to-end tests: the chip after veskel-pi has gone,
// and the trace cut into start-up, passes of the loop and the handler.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pi_trace.hpp"

namespace pitest {

// All sixteen registers of the chip state file, as the program left them.
std::array<std::uint8_t, 16> chip_registers(const std::string& chip_path);

// Empty when the alarm, the timer and the clock output are off (AIE and TIE
// clear, AE set in both alarm fields, TE and FE clear) and the clock runs;
// otherwise what is wrong.
std::string chip_functions_off(const std::array<std::uint8_t, 16>& regs);

struct TraceParts {
    std::vector<Access> start_up;             // the first 44 accesses
    std::vector<std::vector<Access>> passes;  // loop passes, each from its first read of 0x02
    std::vector<Access> handler;              // everything after the first SIGINT
    std::vector<TraceLine> lines;
    int sigints = 0;
};

// Cuts a trace of a normal run. Throws when it has no SIGINT or fewer than 44 accesses.
TraceParts split_run(const std::string& trace);

// A pass whose seconds read 59 reads them once more after the date, and when
// they turned over, reads time and date again. The reads of time and date the
// pass must make, by the values it read, and where the seven reads start
// whose values the report line shows (0 or 8).
std::string clock_read_shapes(const std::vector<Access>& pass);
// Whether a read of 0x02 after `pass` belongs to it: the recheck after a :59
// read, or the first read of the second time and date.
bool continues(const std::vector<Access>& pass);
std::size_t shown_reads(const std::vector<Access>& pass);
std::size_t clock_reads(const std::vector<Access>& pass);  // 7, 8 or 15

// INT level at time t, from the INT lines (released = high before the first one).
bool int_high_at(const std::vector<TraceLine>& lines, double t_ms);

// Bus time of a wiringPi transfer at 100 kHz: 9 bits a byte, 1 bit per START, Sr, STOP.
constexpr double transfer_ms(int bytes, int conditions) { return (bytes * 9 + conditions) * 0.01; }
constexpr double kReadMs = transfer_ms(4, 3);   // A2 reg Sr A3 value
constexpr double kWriteMs = transfer_ms(3, 2);  // A2 reg value
constexpr double kQuietPassMs = 500 + 7 * (10 + kReadMs);

}  // namespace pitest
