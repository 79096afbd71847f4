#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace kerneltest {
namespace {

constexpr int kSkipStatus = 77;
constexpr int kErrorStatus = 78;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void child_main(const std::function<std::string()>& body, Pipe& out, Pipe& err, Pipe& report) {
    dup2(out.write_end, STDOUT_FILENO);
    dup2(err.write_end, STDERR_FILENO);
    close(out.read_end);
    close(err.read_end);
    close(report.read_end);
    int status = 0;
    std::string text;
    try {
        text = body();
    } catch (const ChildSkip& skip) {
        text = skip.what();
        status = kSkipStatus;
    } catch (const std::exception& error) {
        text = std::string("error in the child: ") + error.what();
        status = kErrorStatus;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    write_all(report.write_end, text);
    _exit(status);
}

// Reads the three pipes to their ends at the same time, so a chatty child
// cannot block on one while the parent waits on another.
void drain(std::array<int, 3> fds, std::array<std::string*, 3> sinks) {
    std::array<pollfd, 3> polls{};
    for (std::size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], POLLIN, 0};
    int open_count = 3;
    while (open_count > 0) {
        if (poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = read(polls[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                polls[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

ChildResult run_in_child(const std::function<std::string()>& body) {
    Pipe out, err, report;
    // Whatever the test process has buffered must not be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) child_main(body, out, err, report);

    close(out.write_end);
    out.write_end = -1;
    close(err.write_end);
    err.write_end = -1;
    close(report.write_end);
    report.write_end = -1;

    ChildResult result;
    drain({out.read_end, err.read_end, report.read_end}, {&result.out, &result.err, &result.report});
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    result.exited = WIFEXITED(wstatus);
    result.status = result.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    result.skipped = result.exited && result.status == kSkipStatus;
    return result;
}

std::string shown(const std::string& bytes) {
    std::string text = "\"";
    for (const unsigned char c : bytes) {
        switch (c) {
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    text += static_cast<char>(c);
                } else {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    text += hex;
                }
        }
    }
    return text + "\"";
}

}  // namespace kerneltest
