// Ctrl+C wherever it lands: inside every bus transfer of the start-up and the
// first passes, a second time during the handler, from outside at many moments
// of a run, in real time on a terminal, and in the wait after an unknown platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pi_console.hpp"
#include "pi_expect.hpp"
#include "pi_process.hpp"
#include "test_process.hpp"

namespace pitest {
namespace {

// What every run ended by SIGINT must show: status 0, the console as the
// uninterrupted run up to a line boundary, then the exit line once; the
// handler's 14 accesses after the SIGINT; the chip's functions off.
// A SIGINT from outside leaves no mark in the trace; the handler's accesses
// are then the last ones.
std::string check_interrupted(const Result& run, const std::string& uninterrupted_console,
                              bool raised_by_simulator = true) {
    std::string wrong;
    if (!run.exited || run.status != 0) return "not a clean exit: " + run.describe();
    const std::string& out = run.out;
    if (out.size() < kExitLine.size() || out.compare(out.size() - kExitLine.size(), kExitLine.size(), kExitLine) != 0)
        wrong += "console does not end with the exit line; ";
    if (count_of(out, "Handler:exit") != 1) wrong += "exit line not exactly once; ";
    const std::string before = out.substr(0, out.size() - std::min(out.size(), kExitLine.size()));
    if (uninterrupted_console.compare(0, before.size(), before) != 0)
        wrong += "console differs from the run without SIGINT; ";
    if (!before.empty() && before.back() != '\n') wrong += "exit line after an incomplete line; ";
    try {
        const auto lines = parse_trace(run.trace);
        std::vector<Access> after;
        bool seen = false;
        for (const auto& line : lines) {
            if (line.kind == "SIGINT") seen = true;
            if ((seen || !raised_by_simulator) && line.kind == "I2C") after.push_back(decode_access(line).value());
        }
        if (seen != raised_by_simulator) wrong += "SIGINT in the trace: " + std::to_string(seen) + "; ";
        if (!raised_by_simulator && after.size() > 14) after.erase(after.begin(), after.end() - 14);
        if (shapes(after) != kHandlerShapes) wrong += "handler accesses " + shapes(after) + "; ";
        const std::string off = chip_functions_off(chip_registers(run.chip_path));
        if (!off.empty()) wrong += off;
    } catch (const std::exception& e) {
        wrong += std::string("trace or chip: ") + e.what() + "; ";
    }
    return wrong.empty() ? wrong : wrong + "\n" + run.describe();
}

Options virtual_run(std::vector<std::pair<std::string, std::string>> settings) {
    settings.emplace_back("VESKEL_SIM_CLOCK", "virtual");
    return Options{.env = std::move(settings), .time_limit = std::chrono::seconds(120)};
}

class PiSigint : public ::testing::Test {
protected:
    // The uninterrupted run the interrupted ones are compared with: start-up and
    // the first passes, the third of which announces the midnight alarm.
    static void SetUpTestSuite() {
        reference_ = std::make_unique<Result>(run_pi(virtual_run({{"VESKEL_SIM_STOP_MS", "2500"}})));
    }
    static void TearDownTestSuite() { reference_.reset(); }
    void SetUp() override { ASSERT_TRUE(reference_->exited && reference_->status == 0) << reference_->describe(); }

    static std::string console() { return reference_->out.substr(0, reference_->out.size() - kExitLine.size()); }

    static std::unique_ptr<Result> reference_;
};

std::unique_ptr<Result> PiSigint::reference_;

TEST_F(PiSigint, InsideEveryTransferOfStartUpAndTheFirstThreePasses) {
    const TraceParts parts = split_run(reference_->trace);
    ASSERT_GE(parts.passes.size(), 4u);
    ASSERT_EQ(shapes(parts.passes[2]), kQuietPassShapes + " R02 R01 R01 R01 W01")
        << "third pass: 23:59:59 read twice, then the alarm";
    const std::size_t last = 44 + parts.passes[0].size() + parts.passes[1].size() + parts.passes[2].size();

    std::vector<std::string> failures(last + 1);
    std::atomic<std::size_t> next{1};
    auto worker = [&] {
        for (std::size_t n = next++; n <= last; n = next++) {
            const Result run = run_pi(virtual_run({{"VESKEL_SIM_SIGINT_AT", std::to_string(n)}}));
            failures[n] = check_interrupted(run, console());
            // The transfers before the SIGINT are those of the run without it.
            const auto lines = parse_trace(run.trace);
            std::size_t before = 0;
            for (const auto& line : lines) {
                if (line.kind == "SIGINT") break;
                before += line.kind == "I2C";
            }
            // Appended piece by piece: GCC 12 at -O3 sees a false overlap in " " + to_string (-Wrestrict).
            if (before != n - 1)
                failures[n].append(" ").append(std::to_string(before)).append(" transfers before the SIGINT");
        }
    };
    std::vector<std::thread> pool(std::max(2u, std::thread::hardware_concurrency()));
    for (auto& t : pool) t = std::thread(worker);
    for (auto& t : pool) t.join();

    int failed = 0;
    for (std::size_t n = 1; n <= last; ++n) {
        if (failures[n].empty()) continue;
        if (++failed <= 3) ADD_FAILURE() << "SIGINT in transfer " << n << ": " << failures[n];
    }
    EXPECT_EQ(failed, 0) << "of " << last << " runs";
}

// The handler runs with SIGINT held back: a second one, raised by the
// simulator while the handler is on the bus, changes nothing.
TEST_F(PiSigint, SecondSigintDuringTheHandlerHasNoEffect) {
    const auto lines = parse_trace(reference_->trace);
    std::vector<double> transfer_ms;
    for (const auto& line : lines)
        if (line.kind == "I2C") transfer_ms.push_back(line.t_ms);
    ASSERT_GE(transfer_ms.size(), 50u);
    const int second_at = static_cast<int>(transfer_ms[49]) + 50;  // 5 of the handler's 14 accesses later

    const Result run =
        run_pi(virtual_run({{"VESKEL_SIM_SIGINT_AT", "50"}, {"VESKEL_SIM_STOP_MS", std::to_string(second_at)}}));
    EXPECT_EQ(check_interrupted(run, console()), "");
    EXPECT_EQ(count_of(run.trace, " SIGINT"), 2u)
        << run.trace.substr(run.trace.size() - std::min<std::size_t>(run.trace.size(), 2000));
}

// Ctrl+C as on the demonstration console: real time, a terminal, the signal
// from outside, most likely during a pause.
TEST_F(PiSigint, FromOutsideInRealTime) {
    const std::string first_report = "2021 Year 9 Month 28 Day 23:59:58\r\n";
    const Result run = run_pi({.env = {{"VESKEL_SIM_CLOCK", "real"}},
                               .time_limit = std::chrono::seconds(30),
                               .terminal = true,
                               .watch = signal_after_text(first_report, SIGINT, std::chrono::milliseconds(700))});
    // Real time: which seconds the lines show depends on the machine, their form does not.
    const std::size_t shown = run.out.size() - std::min(run.out.size(), kExitLine.size());
    EXPECT_EQ(check_interrupted(run, run.out.substr(0, shown), false), "");
    ASSERT_EQ(run.out.substr(0, 2 * kStartUp.size() + first_report.size()), kStartUp + kStartUp + first_report);
    for (const std::string& line : split_lines(run.out.substr(2 * kStartUp.size(), shown - 2 * kStartUp.size()))) {
        EXPECT_TRUE(parse_report(line)) << "line: " << line;
    }
}

// Ctrl+C from outside at many moments of a run in virtual time, where the
// program spends much of its time writing report lines: wherever it lands,
// the console holds whole lines of the uninterrupted run and then the exit line.
TEST(PiSigintFromOutside, AtManyMomentsOfAFastRun) {
    const Result reference = run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_STOP_MS", "900000"}},
                                     .time_limit = std::chrono::seconds(120)});
    ASSERT_TRUE(reference.exited && reference.status == 0) << reference.describe();
    const std::string console = reference.out.substr(0, reference.out.size() - kExitLine.size());

    constexpr int kRuns = 32;
    std::vector<std::string> failures(kRuns);
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int i = next++; i < kRuns; i = next++) {
            const auto after = std::chrono::milliseconds(40 + 7 * i);
            // Sent once the start-up lines are out and the loop runs (on a loaded
            // machine the program may not even have its handlers 40 ms after the start).
            const Result run =
                run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_STOP_MS", "900000"}},
                        .time_limit = std::chrono::seconds(120),
                        .watch = [after, sent = false](const Live& live) mutable {
                            if (!sent && !live.out.empty() && std::chrono::steady_clock::now() - live.started > after) {
                                ::kill(live.pid, SIGINT);
                                sent = true;
                            }
                        }});
            failures[i] = check_interrupted(run, console, count_of(run.trace, " SIGINT") > 0);
        }
    };
    std::vector<std::thread> pool(std::max(2u, std::thread::hardware_concurrency() / 2));
    for (auto& t : pool) t = std::thread(worker);
    for (auto& t : pool) t.join();
    int failed = 0;
    for (int i = 0; i < kRuns; ++i) {
        if (!failures[i].empty() && ++failed <= 3) ADD_FAILURE() << "run " << i << ": " << failures[i].substr(0, 600);
    }
    EXPECT_EQ(failed, 0) << "of " << kRuns << " runs";
}

// Ctrl+C while the program is inside a console write: its standard output is
// a pipe that the test lets fill up, so the program stops in the middle of
// writing out its buffer, inside a report line. SIGINT ends that wait; when
// the test reads again, the rest of the buffer and the exit line come out:
// nothing lost, the exit line after a complete line, once.
TEST(PiSigintConsole, InsideABlockedConsoleWrite) {
    using namespace std::chrono_literals;
    const Result reference = run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_STOP_MS", "600000"}},
                                     .time_limit = std::chrono::seconds(120)});
    ASSERT_TRUE(reference.exited && reference.status == 0) << reference.describe();

    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    testsupport::UniqueFd console(ends[0]);
    testsupport::UniqueFd console_child(ends[1]);
    const int capacity = ::fcntl(console.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);

    testsupport::Program program;
    program.argv = {VESKEL_PI_BINARY};
    program.env = testsupport::environment_without("VESKEL_SIM_");
    program.env.emplace_back("VESKEL_SIM_CLOCK=virtual");
    program.env.emplace_back("VESKEL_SIM_STOP_MS=100000000");
    program.env.push_back("VESKEL_SIM_TRACE=" + dir.file("trace.txt"));
    program.env.push_back("VESKEL_SIM_CHIP=" + dir.file("chip.state"));
    // The runner gets a pipe that ends at once; the console pipe is the test's.
    testsupport::CaptureEnds unused = testsupport::make_pipe();
    program.out = testsupport::CaptureEnds{std::move(unused.parent), std::move(console_child)};
    unused.child.reset();
    testsupport::Child child = testsupport::spawn_program(std::move(program));

    auto waiting = [&] {
        int bytes = 0;
        return ::ioctl(console.get(), FIONREAD, &bytes) == 0 && bytes >= capacity;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(waiting()) << "the console pipe never filled";
    std::this_thread::sleep_for(50ms);
    child.signal(SIGINT);
    std::this_thread::sleep_for(100ms);

    Result run;
    pollfd readable{console.get(), POLLIN, 0};
    char chunk[4096];
    while (::poll(&readable, 1, 10'000) > 0) {
        const ssize_t n = ::read(console.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        run.out.append(chunk, static_cast<std::size_t>(n));
    }
    const testsupport::Ending ending = child.finish(10s);
    run.exited = ending.exited;
    run.status = ending.status;
    run.trace = read_file(dir.file("trace.txt"));
    run.chip_path = dir.file("chip.state");
    ASSERT_GT(run.out.size(), static_cast<std::size_t>(capacity));
    const std::string console_text = reference.out.substr(0, reference.out.size() - kExitLine.size());
    EXPECT_EQ(check_interrupted(run, console_text, false), "");
}

// An unknown platform leaves the program waiting for Ctrl+C, without using the CPU.
TEST(PiSigintPlatformWait, EndsTheWaitAfterAnUnknownPlatform) {
    TempDir dir;
    write_file(dir.file("issue"), "Debian GNU/Linux 12 \\n \\l\n\n");
    const auto waited = std::chrono::milliseconds(800);
    const Result run = run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_ISSUE_FILE", dir.file("issue")}},
                               .time_limit = std::chrono::seconds(30),
                               .terminal = true,
                               .watch = signal_after_text(kPlatformFailed, SIGINT, waited)});
    const std::string shown = kSetupSuccess + kEnvironment + "Debian\r\n" + kPlatformFailed;
    EXPECT_EQ(check_interrupted(run, shown, false), "");
    EXPECT_EQ(count_of(run.trace, " I2C "), 14u) << "only the handler's accesses";
    EXPECT_EQ(run.out, shown + kExitLine);
    EXPECT_LT(run.cpu_ms, waited.count() / 2.0) << "the wait uses the CPU";
}

}  // namespace
}  // namespace pitest
