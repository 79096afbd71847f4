// Runs code out of the test process and watches it: a function in a forked
// child, or a program started with an exact environment. Standard output,
// standard error and (for a forked function) a report pipe are read while it
// runs, so a chatty child never blocks on a full pipe; it is reaped with its
// resource usage and killed when it outlives its time limit.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pipe.hpp"

namespace testsupport {

// How a process ended.
struct Ending {
    bool exited = false;     // through exit()
    int status = -1;         // exit status when exited
    int term_signal = 0;     // signal that ended it otherwise
    bool timed_out = false;  // killed at the time limit (term_signal is then SIGKILL)
    rusage usage{};          // of the reaped process

    std::chrono::microseconds cpu() const;  // user + system time
};

// What a watcher sees while the process runs.
struct Running {
    pid_t pid;
    const std::string& out;  // standard output so far
    const std::string& err;
    std::chrono::steady_clock::time_point started;
};
using Watcher = std::function<void(const Running&)>;

struct Program {
    std::vector<std::string> argv;  // argv[0]: the executable's path
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    // Where standard output goes; a pipe unless set (a terminal, say).
    CaptureEnds out{};
};

class Child {
public:
    ~Child();  // a child still running is killed and reaped
    Child(Child&&) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point started() const { return started_; }
    const std::string& out() const { return captures_[kOut].text; }
    const std::string& err() const { return captures_[kErr].text; }
    const std::string& report() const { return captures_[kReport].text; }

    // Waits up to `timeout` for bytes on any capture and reads what is there;
    // false once every capture has come to its end.
    bool read_for(std::chrono::milliseconds timeout);
    // Reaps the process if it has ended; true while it still runs.
    bool running();
    void signal(int signo);
    // Reads every capture until the process ends, calling `watch` every few
    // milliseconds; after `time_limit` (from this call) it is killed. Then
    // reads what is left and gives the ending.
    Ending finish(std::chrono::milliseconds time_limit, const Watcher& watch = {});

private:
    friend Child fork_child(const std::function<int(int)>& body);
    friend Child spawn_program(Program program);
    enum { kOut, kErr, kReport, kCaptures };
    struct Capture {
        UniqueFd fd;
        std::string text;
    };
    Child(pid_t pid, UniqueFd out, UniqueFd err, UniqueFd report);
    void read_available();
    bool all_ended() const;
    bool try_reap();
    void kill_and_reap();

    pid_t pid_;
    std::chrono::steady_clock::time_point started_;
    std::array<Capture, kCaptures> captures_;
    bool reaped_ = false;
    bool timed_out_ = false;
    int wait_status_ = 0;
    rusage usage_{};
};

// Forks; the child runs body(report_fd) with standard output and error on
// pipes and ends with its return value as exit status, never returning into
// the test. What it writes to report_fd becomes Child::report(). An exception
// out of the body is printed to standard error and ends it with
// kUncaughtInChild.
constexpr int kUncaughtInChild = 70;
Child fork_child(const std::function<int(int report_fd)>& body);

// Starts the program with standard input on /dev/null, every signal at its
// default action and none blocked, whatever the test runner has set.
Child spawn_program(Program program);

// The test process's own environment without the variables whose names
// start with `prefix`.
std::vector<std::string> environment_without(std::string_view prefix);

// Writes all of `text` to `fd`, retrying after signals; stops at an error.
void write_all(int fd, std::string_view text);

}  // namespace testsupport
