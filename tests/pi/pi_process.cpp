#include "pi_process.hpp"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "test_process.hpp"

#ifndef VESKEL_PI_BINARY
#error "VESKEL_PI_BINARY must name the veskel-pi executable"
#endif

namespace pitest {

namespace {

using testsupport::CaptureEnds;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

// The master side of a raw pseudo-terminal for the test, the other side for the program.
CaptureEnds make_terminal() {
    CaptureEnds c;
    c.parent.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!c.parent.valid()) fail("posix_openpt");
    if (::grantpt(c.parent.get()) != 0 || ::unlockpt(c.parent.get()) != 0) fail("grantpt");
    char name[64];
    if (::ptsname_r(c.parent.get(), name, sizeof name) != 0) fail("ptsname_r");
    c.child.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!c.child.valid()) fail("open pty");
    termios raw{};
    if (::tcgetattr(c.child.get(), &raw) != 0) fail("tcgetattr");
    ::cfmakeraw(&raw);  // bytes pass unchanged: no LF -> CR LF
    if (::tcsetattr(c.child.get(), TCSANOW, &raw) != 0) fail("tcsetattr");
    return c;
}

namespace {

std::vector<std::string> child_environment(const Options& options, const std::string& trace, const std::string& chip) {
    std::vector<std::string> env = testsupport::environment_without("VESKEL_SIM_");
    std::erase_if(env, [](const std::string& v) { return v.rfind("WIRINGPI_CODES=", 0) == 0; });
    bool own_trace = false;
    bool own_chip = false;
    for (const auto& [name, value] : options.env) {
        env.push_back(name + "=" + value);
        own_trace = own_trace || name == "VESKEL_SIM_TRACE";
        own_chip = own_chip || name == "VESKEL_SIM_CHIP";
    }
    if (!own_trace) env.push_back("VESKEL_SIM_TRACE=" + trace);
    if (!own_chip) env.push_back("VESKEL_SIM_CHIP=" + chip);
    return env;
}

}  // namespace

std::string Result::describe() const {
    std::ostringstream d;
    d << (exited      ? "exit status " + std::to_string(status)
          : timed_out ? std::string("killed at the time limit")
                      : "signal " + std::to_string(term_signal));
    d << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err.substr(0, 4000);
    return d.str();
}

Result run_pi(const Options& options) {
    Result result;
    result.dir = std::make_shared<TempDir>("veskel-pi-test");
    const std::string trace_path = result.dir->file("trace.txt");
    result.chip_path = result.dir->file("chip.state");
    for (const auto& [name, value] : options.env) {
        if (name == "VESKEL_SIM_CHIP") result.chip_path = value;
    }

    testsupport::Program program;
    program.argv = {VESKEL_PI_BINARY};
    program.argv.insert(program.argv.end(), options.args.begin(), options.args.end());
    program.env = child_environment(options, trace_path, result.chip_path);
    if (options.terminal) program.out = make_terminal();
    testsupport::Child child = testsupport::spawn_program(std::move(program));

    testsupport::Watcher watch;
    if (options.watch) {
        watch = [&](const testsupport::Running& r) { options.watch(Live{r.pid, r.out, trace_path, r.started}); };
    }
    const testsupport::Ending ending = child.finish(options.time_limit, watch);

    result.out = child.out();
    result.err = child.err();
    result.timed_out = ending.timed_out;
    if (!ending.timed_out) {
        result.exited = ending.exited;
        result.status = ending.status;
        result.term_signal = ending.term_signal;
    }
    result.cpu_ms = std::chrono::duration<double, std::milli>(ending.cpu()).count();
    result.max_rss_kb = ending.usage.ru_maxrss;
    result.trace = read_file(trace_path);
    return result;
}

std::function<void(const Live&)> signal_after_text(std::string text, int signo, std::chrono::milliseconds delay) {
    struct State {
        bool seen = false;
        bool sent = false;
        std::chrono::steady_clock::time_point when;
    };
    auto state = std::make_shared<State>();
    return [text = std::move(text), signo, delay, state](const Live& live) {
        if (state->sent) return;
        if (!state->seen && live.out.find(text) != std::string::npos) {
            state->seen = true;
            state->when = std::chrono::steady_clock::now() + delay;
        }
        if (state->seen && std::chrono::steady_clock::now() >= state->when) {
            ::kill(live.pid, signo);
            state->sent = true;
        }
    };
}

}  // namespace pitest
