#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "PCF8563.h"
#include "recording_bus.hpp"

namespace drivertest {
namespace {

using Clock = std::chrono::steady_clock;

class Pipe {
public:
    Pipe() {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() { close_read(), close_write(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// Reads what is there within `timeout`; returns false on EOF.
bool read_some(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

void drain(int fd, std::string& into) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (read_some(fd, into, std::chrono::milliseconds(100)) && Clock::now() < deadline) {}
}

void on_sigint(int) { ::_exit(kChildSigintStatus); }

[[noreturn]] void child(int year, int months, int days, int console_fd, int bus_fd) {
    ::dup2(console_fd, STDOUT_FILENO);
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
    std::fflush(stdout);
    ::_exit(kChildReturnedStatus);
}

}  // namespace

ChildReport run_set_days_in_child(int year, int months, int days, std::size_t expected_console_bytes,
                                  std::chrono::milliseconds linger) {
    Pipe console, bus;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) child(year, months, days, console.write_end(), bus.write_end());
    console.close_write();
    bus.close_write();

    ChildReport report;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    bool open = true;
    while (open && report.console.size() < expected_console_bytes && Clock::now() < deadline)
        open = read_some(console.read_end(), report.console, std::chrono::milliseconds(50));

    std::this_thread::sleep_for(linger);
    int status = 0;
    rusage usage{};
    pid_t reaped = ::wait4(pid, &status, WNOHANG, &usage);
    report.waiting_after_linger = reaped == 0;

    if (reaped == 0) {
        ::kill(pid, SIGINT);
        const auto kill_deadline = Clock::now() + std::chrono::seconds(2);
        while ((reaped = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && Clock::now() < kill_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (reaped == 0) {
            ::kill(pid, SIGKILL);
            reaped = ::wait4(pid, &status, 0, &usage);
        }
    }
    report.exited = WIFEXITED(status);
    report.exit_status = report.exited ? WEXITSTATUS(status) : -1;
    report.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);

    // The child is gone: both pipes now end in EOF. Records of 3 bytes are
    // written whole (below PIPE_BUF).
    drain(console.read_end(), report.console);
    std::string accesses;
    drain(bus.read_end(), accesses);
    for (std::size_t i = 0; i + 3 <= accesses.size(); i += 3)
        report.bus.push_back({static_cast<Access::Kind>(accesses[i]), static_cast<std::uint8_t>(accesses[i + 1]),
                              static_cast<std::uint8_t>(accesses[i + 2])});
    return report;
}

}  // namespace drivertest
