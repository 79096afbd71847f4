// Every way a run of veskel-pi ends: stop signals with the console taking its
// lines or blocked on a full pipe, a console that goes away or fills up, a
// trace that fills its disk, and path settings that name a FIFO. Each one
// ends with the chip's alarm, timer and clock output off in the state file
// and the status the README gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "pi_console.hpp"
#include "pi_expect.hpp"
#include "pi_process.hpp"
#include "test_process.hpp"

namespace pitest {
namespace {

using namespace std::chrono_literals;

enum class Console {
    Read,             // the test reads everything
    Blocked,          // a pipe of one page that the test never reads
    HeadOne,          // the reader takes one line and closes its end (`| head -1`)
    DevFull,          // /dev/full: every write fails with ENOSPC
    StoppedTerminal,  // a terminal whose output is stopped (Ctrl+S) once the loop runs
};

struct Ended {
    testsupport::Ending ending;
    std::string out;  // what the test read of the console
    std::string err;
    std::string chip_wrong;  // empty when the chip's functions are off in its state file
    std::string describe() const {
        return (ending.exited ? "exit status " + std::to_string(ending.status)
                              : "signal " + std::to_string(ending.term_signal)) +
               (ending.timed_out ? " (killed at the time limit)" : "") + "\n--- stderr ---\n" + err +
               "\n--- stdout (end) ---\n" + out.substr(out.size() - std::min<std::size_t>(out.size(), 300));
    }
};

std::vector<std::string> pi_environment(const TempDir& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> env = testsupport::environment_without("VESKEL_SIM_");
    env.emplace_back("VESKEL_SIM_CLOCK=virtual");
    env.push_back("VESKEL_SIM_CHIP=" + dir.file("chip.state"));
    env.push_back("VESKEL_SIM_TRACE=" + dir.file("trace.txt"));
    for (const auto& e : extra) env.push_back(e);
    return env;
}

bool pipe_full(int fd, int capacity) {
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes >= capacity;
}

// Runs veskel-pi in virtual time (it runs until something ends it) with its
// console as `console`; `signo` (if any) goes out once the loop runs, for a
// blocked console once the pipe is full.
Ended run_ending(Console console, int signo) {
    TempDir dir("veskel-pi-ending");
    testsupport::Program program;
    program.argv = {VESKEL_PI_BINARY};
    program.env = pi_environment(dir, {});

    testsupport::UniqueFd console_end;  // the test's end of the console, when not the runner's
    std::string terminal;               // the program's terminal, to stop its output
    if (console == Console::StoppedTerminal) {
        program.out = make_terminal();
        char name[64];
        if (::ptsname_r(program.out.parent.get(), name, sizeof name) != 0) throw std::runtime_error("ptsname_r");
        terminal = name;
    } else if (console != Console::Read) {
        testsupport::CaptureEnds unused = testsupport::make_pipe();  // the runner's stdout capture ends at once
        testsupport::UniqueFd child_end;
        if (console == Console::DevFull) {
            child_end.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        } else {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
            console_end.reset(ends[0]);
            child_end.reset(ends[1]);
        }
        program.out = testsupport::CaptureEnds{std::move(unused.parent), std::move(child_end)};
        unused.child.reset();
    }
    int capacity = 0;
    if (console == Console::Blocked) capacity = ::fcntl(console_end.get(), F_SETPIPE_SZ, 4096);
    testsupport::Child child = testsupport::spawn_program(std::move(program));

    Ended ended;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    if (console == Console::Blocked) {
        while (!pipe_full(console_end.get(), capacity) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);  // the next block's write is waiting
        if (signo != 0) child.signal(signo);
    } else if (console == Console::HeadOne) {
        char c = 0;
        while (::read(console_end.get(), &c, 1) == 1) {
            ended.out += c;
            if (c == '\n') break;
        }
        console_end.reset();
    }
    testsupport::Watcher watch;
    if (console == Console::Read && signo != 0) {
        watch = [signo, sent = false](const testsupport::Running& r) mutable {
            if (!sent && r.out.find(" Day 0:0:1\r\n") != std::string::npos) {
                ::kill(r.pid, signo);
                sent = true;
            }
        };
    }
    if (console == Console::StoppedTerminal) {
        // Output stopped once the loop runs; the signal when the program has
        // had time to block in its next write.
        watch = [&, signo, stopped = std::optional<std::chrono::steady_clock::time_point>(),
                 sent = false](const testsupport::Running& r) mutable {
            if (!stopped && r.out.find(" Day 0:0:1\r\n") != std::string::npos) {
                // Stopped output is the terminal's state: this descriptor can go at once.
                const testsupport::UniqueFd tty(::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
                if (::tcflow(tty.get(), TCOOFF) != 0) throw std::runtime_error("tcflow: cannot stop the terminal");
                stopped = std::chrono::steady_clock::now();
            }
            if (stopped && !sent && std::chrono::steady_clock::now() > *stopped + 200ms) {
                ::kill(r.pid, signo);
                sent = true;
            }
        };
    }
    // A blocked console must not hold the end up: the child is given a few
    // seconds (it waits for stdout well under one) and the console stays stuck.
    const bool stuck = console == Console::Blocked || console == Console::StoppedTerminal;
    ended.ending = child.finish(stuck ? 5s : 30s, watch);
    ended.out += console == Console::Read ? child.out() : std::string();
    ended.err = child.err();
    try {
        ended.chip_wrong = chip_functions_off(chip_registers(dir.file("chip.state")));
    } catch (const std::exception& e) {
        ended.chip_wrong = e.what();
    }
    return ended;
}

struct EndingCase {
    const char* name;
    Console console;
    int signo;
    int status;
    const char* err;  // part of standard error; "" = nothing at all
    bool exit_line;   // the console ends with the exit line
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class PiEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(PiEnding, ChipOffAndTheDocumentedStatus) {
    const EndingCase& c = GetParam();
    const Ended run = run_ending(c.console, c.signo);
    ASSERT_TRUE(run.ending.exited) << run.describe();
    EXPECT_EQ(run.ending.status, c.status) << run.describe();
    EXPECT_EQ(run.chip_wrong, "") << run.describe();
    if (*c.err == '\0')
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.exit_line) {
        ASSERT_GE(run.out.size(), kExitLine.size()) << run.describe();
        EXPECT_EQ(run.out.substr(run.out.size() - kExitLine.size()), kExitLine);
        EXPECT_EQ(count_of(run.out, "Handler:exit"), 1u);
        EXPECT_EQ(run.out[run.out.size() - kExitLine.size() - 1], '\n') << "exit line after an incomplete line";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PiEnding,
    ::testing::Values(
        EndingCase{"Sigterm", Console::Read, SIGTERM, 0, "", true},
        EndingCase{"Sighup", Console::Read, SIGHUP, 0, "", true},
        EndingCase{"SigintWhileTheConsoleIsBlocked", Console::Blocked, SIGINT, 0, "", false},
        EndingCase{"SigtermWhileTheConsoleIsBlocked", Console::Blocked, SIGTERM, 0, "", false},
        EndingCase{"SigintOnAStoppedTerminal", Console::StoppedTerminal, SIGINT, 0, "", false},
        EndingCase{"ReaderTakesOneLineAndGoes", Console::HeadOne, 0, 3, "standard output: Broken pipe", false},
        EndingCase{"ConsoleOnAFullDevice", Console::DevFull, 0, 3, "standard output: No space left on device", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs that must end at once or at their stop time however they were
// started: a standard stream closed by the parent (the program's own files
// must never become the console or stderr), a stop time out of range or
// empty, and a stop time that falls while the device layer waits for nothing
// after a failed platform check.
struct EdgeCase {
    const char* name;
    const char* redirect;  // shell redirection of the program's streams
    std::vector<std::string> env;
    int status;
    const char* err;                  // part of standard error
    std::string out;                  // the whole console
    const char* trace_lacks;          // never in the trace (nullptr: no such check)
    std::optional<double> sigint_ms;  // the trace's SIGINT, if any
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class PiEndingEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(PiEndingEdge, EndsWithTheDocumentedStatusAndNothingMisplaced) {
    const EdgeCase& c = GetParam();
    TempDir dir("veskel-pi-edge");
    testsupport::Program program;
    program.argv = {"/bin/sh", "-c", std::string("exec \"$0\" ") + c.redirect, VESKEL_PI_BINARY};
    program.env = pi_environment(dir, c.env);
    testsupport::Child child = testsupport::spawn_program(std::move(program));
    const testsupport::Ending ending = child.finish(10s);
    ASSERT_TRUE(ending.exited) << (ending.timed_out ? "killed at the time limit" : "ended by a signal");
    EXPECT_EQ(ending.status, c.status) << child.err();
    EXPECT_NE(child.err().find(c.err), std::string::npos) << child.err();
    EXPECT_EQ(child.out(), c.out);
    const std::string trace = read_file(dir.file("trace.txt"));
    if (c.trace_lacks) {
        EXPECT_EQ(trace.find(c.trace_lacks), std::string::npos) << trace.substr(0, 2000);
    }
    std::optional<double> sigint_ms;
    for (const TraceLine& l : parse_trace(trace))
        if (l.kind == "SIGINT") sigint_ms = l.t_ms;
    EXPECT_EQ(sigint_ms, c.sigint_ms);
}

const std::string kStartUpFailed = kSetupSuccess + kEnvironment + kPlatformFailed;

INSTANTIATE_TEST_SUITE_P(
    Edges, PiEndingEdge,
    ::testing::Values(
        EdgeCase{"StdoutClosed",
                 ">&-",
                 {"VESKEL_SIM_STOP_MS=2000"},
                 3,
                 "veskel-pi: standard output: Bad file descriptor",
                 "",
                 "wiringPi",
                 std::nullopt},
        EdgeCase{"StderrClosed",
                 "2>&-",
                 {"VESKEL_SIM_ISSUE_FILE=/"},
                 2,
                 "",
                 kSetupSuccess,
                 "simulated wiringPi",
                 std::nullopt},
        EdgeCase{"StopTimeTooLarge",
                 "",
                 {"VESKEL_SIM_STOP_MS=9223372036854"},
                 2,
                 "VESKEL_SIM_STOP_MS=\"9223372036854\": too large (at most 1000000000000)",
                 "",
                 "I2C",
                 std::nullopt},
        EdgeCase{
            "StopTimeEmpty", "", {"VESKEL_SIM_STOP_MS="}, 2, "VESKEL_SIM_STOP_MS is empty", "", "I2C", std::nullopt},
        EdgeCase{"StopTimeWhileWaitingForNothing",
                 "",
                 {"VESKEL_SIM_ISSUE_FILE=/nonexistent", "VESKEL_SIM_STOP_MS=500"},
                 0,
                 "",
                 kStartUpFailed + kExitLine,
                 nullptr,
                 500.0}),
    [](const auto& info) { return std::string(info.param.name); });

// With the real clock the same wait is a real one: the stop time passes
// unnoticed (no simulator call), and the user's Ctrl+C, 600 ms after the
// line, ends it; the handler's first call is the first thing traced.
TEST(PiEndingEdgeRealTime, WaitForNothingOutlivesTheStopTime) {
    const Result run = run_pi({.env = {{"VESKEL_SIM_ISSUE_FILE", "/nonexistent"}, {"VESKEL_SIM_STOP_MS", "100"}},
                               .terminal = true,  // line buffered: the watcher sees the line at once
                               .watch = signal_after_text(kPlatformFailed, SIGINT, 600ms)});
    ASSERT_TRUE(run.exited) << run.describe();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kStartUpFailed + kExitLine);
    const std::vector<TraceLine> lines = parse_trace(run.trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(lines.front().t_ms, 600.0) << run.trace;
}

// Started ignoring SIGHUP (nohup), the program keeps ignoring it; SIGINT
// still ends it. The console has grown by several blocks after the SIGHUP.
TEST(PiEndingNohup, IgnoredHangupStaysIgnored) {
    TempDir dir("veskel-pi-nohup");
    testsupport::Program program;
    program.argv = {"/bin/sh", "-c", "trap '' HUP; exec \"$0\"", VESKEL_PI_BINARY};
    program.env = pi_environment(dir, {});
    testsupport::Child child = testsupport::spawn_program(std::move(program));
    constexpr std::size_t kMoreAfterHangup = 4 * 4096;
    bool hangup_sent = false;
    bool interrupt_sent = false;
    std::size_t at_hangup = 0;
    const testsupport::Ending ending = child.finish(30s, [&](const testsupport::Running& r) {
        if (!hangup_sent && r.out.find(" Day 0:0:1\r\n") != std::string::npos) {
            ::kill(r.pid, SIGHUP);
            hangup_sent = true;
            at_hangup = r.out.size();
        } else if (hangup_sent && !interrupt_sent && r.out.size() > at_hangup + kMoreAfterHangup) {
            ::kill(r.pid, SIGINT);
            interrupt_sent = true;
        }
    });
    ASSERT_TRUE(ending.exited) << child.err();
    EXPECT_TRUE(interrupt_sent) << "ended by the ignored SIGHUP";
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(count_of(child.out(), "Handler:exit"), 1u);
    EXPECT_EQ(chip_functions_off(chip_registers(dir.file("chip.state"))), "");
}

// A path setting that names a FIFO: no one ever writes or reads it, so any
// open that waits would hang for ever with the stop signals held.
TEST(PiEndingFifo, EachPathSettingRefusesAFifoAtOnce) {
    for (const char* setting : {"VESKEL_SIM_ISSUE_FILE", "VESKEL_SIM_TRACE", "VESKEL_SIM_CHIP"}) {
        SCOPED_TRACE(setting);
        TempDir dir("veskel-pi-fifo");
        const std::string fifo = dir.file("fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const Result run = run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {setting, fifo}},
                                   .time_limit = std::chrono::milliseconds(10'000)});
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(std::string(setting) + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(fifo), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
    }
}

// The trace or the waveform on a disk that fills up during the run: a tmpfs
// of 16 KiB in a private mount namespace (needs the right to mount; skipped
// otherwise). The chip state file lives outside it.
TEST(PiEndingOutputs, FullDiskEndsTheRunWithTheCauseAndTheChipOff) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare(1)";
    // The trace fills the disk line by line, after reports; the waveform with
    // its first 64 KiB block, right after the start-up.
    const struct {
        const char* variable;
        std::size_t console_at_least;
    } cases[] = {{"VESKEL_SIM_TRACE", 2 * kStartUp.size() + 1}, {"VESKEL_SIM_VCD", 2 * kStartUp.size()}};
    for (const auto& [variable, console_at_least] : cases) {
        SCOPED_TRACE(variable);
        TempDir dir("veskel-pi-fulldisk");
        const std::string mount_point = dir.file("small");
        ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
        const std::string file = mount_point + "/output";
        testsupport::Program program;
        program.argv = {"/usr/bin/unshare",
                        "-m",
                        "/bin/sh",
                        "-c",
                        "mount -t tmpfs -o size=16k tmpfs \"$0\" || exit 77; exec \"$1\"",
                        mount_point,
                        VESKEL_PI_BINARY};
        program.env = pi_environment(dir, {std::string(variable) + "=" + file});
        testsupport::Child child = testsupport::spawn_program(std::move(program));
        const testsupport::Ending ending = child.finish(30s);
        ASSERT_TRUE(ending.exited) << child.err();
        if (ending.status == 77 || child.err().find("unshare failed") != std::string::npos)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << child.err();
        EXPECT_EQ(ending.status, 2) << child.err();
        EXPECT_NE(child.err().find(std::string(variable) + ": cannot write " + file + ": No space left on device"),
                  std::string::npos)
            << child.err();
        EXPECT_EQ(chip_functions_off(chip_registers(dir.file("chip.state"))), "");
        // The console was written out up to the end, not lost with the process.
        EXPECT_GE(child.out().size(), console_at_least) << child.out();
        EXPECT_EQ(child.out().back(), '\n');
    }
}

}  // namespace
}  // namespace pitest
