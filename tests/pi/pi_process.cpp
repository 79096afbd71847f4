#include "pi_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VESKEL_PI_BINARY
#error "VESKEL_PI_BINARY must name the veskel-pi executable"
#endif

extern char** environ;

namespace pitest {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Console capture: a pipe, or the master side of a raw pseudo-terminal.
struct Capture {
    Fd read_end;
    Fd child_end;
};

Capture make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    Capture c;
    c.read_end.reset(fds[0]);
    c.child_end.reset(fds[1]);
    return c;
}

Capture make_terminal() {
    Capture c;
    c.read_end.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (c.read_end.get() < 0) fail("posix_openpt");
    if (::grantpt(c.read_end.get()) != 0 || ::unlockpt(c.read_end.get()) != 0) fail("grantpt");
    char name[64];
    if (::ptsname_r(c.read_end.get(), name, sizeof name) != 0) fail("ptsname_r");
    c.child_end.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (c.child_end.get() < 0) fail("open pty");
    termios raw{};
    if (::tcgetattr(c.child_end.get(), &raw) != 0) fail("tcgetattr");
    ::cfmakeraw(&raw);   // bytes pass unchanged: no LF -> CR LF
    if (::tcsetattr(c.child_end.get(), TCSANOW, &raw) != 0) fail("tcsetattr");
    return c;
}

std::vector<std::string> child_environment(const Options& options, const std::string& trace, const std::string& chip) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VESKEL_SIM_", 11) != 0) env.emplace_back(*e);
    }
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

// Reads what is there; false once the other side is gone (EOF, or EIO on a terminal).
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veskel-pi-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string Result::describe() const {
    std::ostringstream d;
    d << (exited ? "exit status " + std::to_string(status)
                 : timed_out ? std::string("killed at the time limit")
                             : "signal " + std::to_string(term_signal));
    d << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err.substr(0, 4000);
    return d.str();
}

Result run_pi(const Options& options) {
    Result result;
    result.dir = std::make_shared<TempDir>();
    const std::string trace_path = result.dir->file("trace.txt");
    result.chip_path = result.dir->file("chip.state");
    for (const auto& [name, value] : options.env) {
        if (name == "VESKEL_SIM_CHIP") result.chip_path = value;
    }

    const std::vector<std::string> env_text = child_environment(options, trace_path, result.chip_path);
    std::vector<char*> envp;
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string binary = VESKEL_PI_BINARY;
    char* argv[] = {binary.data(), nullptr};

    Capture out = options.terminal ? make_terminal() : make_pipe();
    Capture err = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.child_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.child_end.get(), 2);
    // The program must start with SIGINT deliverable and at its default action,
    // whatever the test runner blocks or ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        errno = spawned;
        fail("posix_spawn " + binary);
    }
    out.child_end.reset();
    err.child_end.reset();
    ::fcntl(out.read_end.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read_end.get(), F_SETFL, O_NONBLOCK);

    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + options.time_limit;
    bool out_open = true;
    bool err_open = true;
    bool reaped = false;
    int wait_status = 0;
    rusage usage{};
    while (out_open || err_open || !reaped) {
        pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
        ::poll(fds, 2, 5);
        if (out_open) out_open = drain(out.read_end.get(), result.out);
        if (err_open) err_open = drain(err.read_end.get(), result.err);
        if (!reaped) {
            const pid_t done = ::wait4(pid, &wait_status, WNOHANG, &usage);
            reaped = done == pid;
            // A terminal keeps the master readable until drained; after the child is
            // gone nothing more can come.
            if (reaped && options.terminal) {
                drain(out.read_end.get(), result.out);
                out_open = false;
            }
        }
        if (!reaped && options.watch) options.watch(Live{pid, result.out, trace_path, started});
        if (!reaped && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::kill(pid, SIGCONT);
            ::wait4(pid, &wait_status, 0, &usage);
            reaped = true;
            result.timed_out = true;
        }
    }

    if (!result.timed_out) {
        result.exited = WIFEXITED(wait_status);
        if (result.exited) result.status = WEXITSTATUS(wait_status);
        if (WIFSIGNALED(wait_status)) result.term_signal = WTERMSIG(wait_status);
    }
    result.cpu_ms = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
                    usage.ru_stime.tv_usec / 1e3;
    result.max_rss_kb = usage.ru_maxrss;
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
