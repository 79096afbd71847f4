#include "test_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After the process is gone its captures end at once, unless something it
// started still holds them; this long, then they are given up.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
constexpr auto kPollStep = std::chrono::milliseconds(5);

[[noreturn]] void fail(const std::string& what, int error = errno) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// Reads what is there; false once the other side is gone (EOF, or EIO on a terminal).
bool read_nonblocking(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

CaptureEnds make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    CaptureEnds ends;
    ends.parent.reset(fds[0]);
    ends.child.reset(fds[1]);
    return ends;
}

std::chrono::microseconds Ending::cpu() const {
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

Child::Child(pid_t pid, UniqueFd out, UniqueFd err, UniqueFd report) : pid_(pid), started_(SteadyClock::now()) {
    captures_[kOut].fd = std::move(out);
    captures_[kErr].fd = std::move(err);
    captures_[kReport].fd = std::move(report);
    for (auto& c : captures_) {
        if (c.fd.valid()) ::fcntl(c.fd.get(), F_SETFL, ::fcntl(c.fd.get(), F_GETFL) | O_NONBLOCK);
    }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      started_(other.started_),
      captures_(std::move(other.captures_)),
      reaped_(std::exchange(other.reaped_, true)),
      timed_out_(other.timed_out_),
      wait_status_(other.wait_status_),
      usage_(other.usage_) {}

Child::~Child() {
    if (!reaped_) kill_and_reap();
}

void Child::read_available() {
    for (auto& c : captures_) {
        if (c.fd.valid() && !read_nonblocking(c.fd.get(), c.text)) c.fd.reset();
    }
}

bool Child::all_ended() const {
    for (const auto& c : captures_) {
        if (c.fd.valid()) return false;
    }
    return true;
}

bool Child::read_for(std::chrono::milliseconds timeout) {
    std::array<pollfd, kCaptures> polls{};
    for (std::size_t i = 0; i < polls.size(); ++i) polls[i] = {captures_[i].fd.get(), POLLIN, 0};
    if (::poll(polls.data(), polls.size(), static_cast<int>(timeout.count())) > 0) read_available();
    return !all_ended();
}

bool Child::try_reap() {
    if (reaped_) return true;
    pid_t done;
    while ((done = ::wait4(pid_, &wait_status_, WNOHANG, &usage_)) < 0 && errno == EINTR) {}
    reaped_ = done == pid_;
    return reaped_;
}

bool Child::running() { return !try_reap(); }

void Child::signal(int signo) {
    if (!reaped_) ::kill(pid_, signo);
}

void Child::kill_and_reap() {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);  // a watcher may have stopped it
    while (::wait4(pid_, &wait_status_, 0, &usage_) < 0 && errno == EINTR) {}
    reaped_ = true;
}

Ending Child::finish(std::chrono::milliseconds time_limit, const Watcher& watch) {
    const auto deadline = SteadyClock::now() + time_limit;
    while (!try_reap()) {
        read_for(kPollStep);
        if (try_reap()) break;
        if (watch) watch(Running{pid_, out(), err(), started_});
        if (SteadyClock::now() > deadline) {
            kill_and_reap();
            timed_out_ = true;
        }
    }
    const auto drain_deadline = SteadyClock::now() + kDrainAfterExit;
    while (read_for(kPollStep) && SteadyClock::now() < drain_deadline) {}
    for (auto& c : captures_) c.fd.reset();

    Ending ending;
    ending.exited = WIFEXITED(wait_status_);
    if (ending.exited) ending.status = WEXITSTATUS(wait_status_);
    if (WIFSIGNALED(wait_status_)) ending.term_signal = WTERMSIG(wait_status_);
    ending.timed_out = timed_out_;
    ending.usage = usage_;
    return ending;
}

Child fork_child(const std::function<int(int report_fd)>& body) {
    CaptureEnds out = make_pipe(), err = make_pipe(), report = make_pipe();
    // Whatever the test process has buffered must not be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::dup2(out.child.get(), STDOUT_FILENO);
        ::dup2(err.child.get(), STDERR_FILENO);
        out = CaptureEnds{};
        err = CaptureEnds{};
        report.parent.reset();
        int status = kUncaughtInChild;
        try {
            status = body(report.child.get());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "uncaught exception in the child: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "uncaught exception in the child\n");
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    return Child(pid, std::move(out.parent), std::move(err.parent), std::move(report.parent));
}

Child spawn_program(Program program) {
    if (program.argv.empty()) throw std::invalid_argument("spawn_program: no argv[0]");
    CaptureEnds out = program.out.parent.valid() ? std::move(program.out) : make_pipe();
    CaptureEnds err = make_pipe();

    std::vector<char*> argv, envp;
    for (auto& a : program.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : program.env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.child.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.child.get(), STDERR_FILENO);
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
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) fail("posix_spawn " + program.argv[0], spawned);
    return Child(pid, std::move(out.parent), std::move(err.parent), UniqueFd{});
}

std::vector<std::string> environment_without(std::string_view prefix) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).substr(0, prefix.size()) != prefix) env.emplace_back(*e);
    }
    return env;
}

void write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace testsupport
