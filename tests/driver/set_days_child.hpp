// Runs one PCF8563_Set_Days call in a forked child and watches it: what it
// prints, how many bus accesses it makes, whether it stays waiting, how much
// CPU it burns and how it ends on SIGINT.
// The fork and the pipes are the shared runner's (tests/support).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "recording_bus.hpp"

namespace drivertest {

// Exit status of the child's SIGINT handler, which ends it with _exit the
// way the program's own handler ends the process.
constexpr int kChildSigintStatus = 42;
// Exit status of a child whose PCF8563_Set_Days returned.
constexpr int kChildReturnedStatus = 3;

struct ChildReport {
    std::string console;                // everything the child wrote to standard output
    Log bus;                            // reads and writes through the bus primitives
    bool waiting_after_linger = false;  // still alive `linger` after its output was complete
    bool exited = false;
    int exit_status = -1;
    std::chrono::microseconds cpu{0};  // user + system time of the reaped child
};

// The output is complete after `expected_console_bytes` bytes or at EOF.
ChildReport run_set_days_in_child(int year, int months, int days, std::size_t expected_console_bytes,
                                  std::chrono::milliseconds linger);

}  // namespace drivertest
