#include "set_days_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "PCF8563.h"
#include "recording_bus.hpp"
#include "test_process.hpp"

namespace drivertest {
namespace {

using Clock = std::chrono::steady_clock;

void on_sigint(int) { ::_exit(kChildSigintStatus); }

int set_days(int year, int months, int days, int bus_fd) {
    // Line-buffered, as on a terminal: each line leaves when its LF is written.
    // A buffer of our own makes stdio start afresh on it (the stream was used
    // by the parent before the fork).
    static char line_buffer[BUFSIZ];
    std::setvbuf(stdout, line_buffer, _IOLBF, sizeof line_buffer);
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    report_accesses_to(bus_fd);
    PCF8563_Set_Days(year, months, days);
    return kChildReturnedStatus;
}

}  // namespace

ChildReport run_set_days_in_child(int year, int months, int days, std::size_t expected_console_bytes,
                                  std::chrono::milliseconds linger) {
    testsupport::Child child =
        testsupport::fork_child([=](int bus_fd) { return set_days(year, months, days, bus_fd); });

    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (child.out().size() < expected_console_bytes && Clock::now() < deadline &&
           child.read_for(std::chrono::milliseconds(50))) {}

    std::this_thread::sleep_for(linger);
    ChildReport report;
    report.waiting_after_linger = child.running();
    if (report.waiting_after_linger) child.signal(SIGINT);
    const testsupport::Ending ending = child.finish(std::chrono::seconds(2));  // then SIGKILL
    report.exited = ending.exited;
    report.exit_status = ending.exited ? ending.status : -1;
    report.cpu = ending.cpu();

    // Records of 3 bytes are written whole (below PIPE_BUF).
    report.console = child.out();
    const std::string& accesses = child.report();
    for (std::size_t i = 0; i + 3 <= accesses.size(); i += 3)
        report.bus.push_back({static_cast<Access::Kind>(accesses[i]), static_cast<std::uint8_t>(accesses[i + 1]),
                              static_cast<std::uint8_t>(accesses[i + 2])});
    return report;
}

}  // namespace drivertest
