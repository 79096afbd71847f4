// Console of veskel-pi (see DEV_Console.h for the rules).
#include "DEV_Console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kConsoleFd = STDOUT_FILENO;
constexpr std::size_t kCapacity = 64 * 1024;  // bytes held at most
constexpr std::size_t kDefaultBlock = 4096;   // when stdout names no block size
constexpr std::size_t kLineCapacity = 256;    // one formatted line
constexpr long kBreakIntervalUs = 10'000;     // SIGALRM that breaks a blocked write during a stop
constexpr std::int64_t kNsPerMs = 1'000'000;

char buffer[kCapacity];
std::size_t head = 0;  // [head, tail) is not written yet
std::size_t tail = 0;
std::size_t block = 0;  // 0 until stdout has been looked at
bool line_buffered = false;
int failed_errno = 0;   // the first write that failed; nothing is written after it
bool stopping = false;  // a stop is under way: nothing waits past stop_deadline_ns
std::int64_t stop_deadline_ns = 0;
void (*stop_routine)(void) = nullptr;

volatile sig_atomic_t in_write = 0;        // the main line waits in write(2)
volatile sig_atomic_t stop_requested = 0;  // a stop signal came during that wait

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void on_break_timer(int) {}

// SIGALRM every few milliseconds while a stop waits for stdout, so that a
// write(2) blocked on a full pipe or a stopped terminal returns (EINTR).
void set_break_timer(bool on) {
    static bool handler_installed = false;
    if (on && !handler_installed) {
        struct sigaction tick {};
        tick.sa_handler = on_break_timer;
        sigemptyset(&tick.sa_mask);
        tick.sa_flags = 0;  // no SA_RESTART
        sigaction(SIGALRM, &tick, nullptr);
        handler_installed = true;
    }
    const itimerval every{{0, on ? kBreakIntervalUs : 0}, {0, on ? kBreakIntervalUs : 0}};
    setitimer(ITIMER_REAL, &every, nullptr);
}

void begin_stop() {
    stopping = true;
    stop_deadline_ns = now_ns() + static_cast<std::int64_t>(kConsoleStopWaitMs) * kNsPerMs;
}

// Stop signals held back for one console call; the caller's mask comes back
// at the end (and while the call waits in write(2)).
class Hold {
public:
    Hold() {
        sigset_t stop;
        sigemptyset(&stop);
        DEV_Console_Stop_Signals(&stop);
        sigprocmask(SIG_BLOCK, &stop, &caller_);
        held_ = caller_;
        DEV_Console_Stop_Signals(&held_);
    }
    ~Hold() { sigprocmask(SIG_SETMASK, &caller_, nullptr); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // The mask while waiting for stdout: stop signals come in (unless a stop
    // is under way or the caller holds them), and so does the break timer.
    sigset_t waiting() const {
        sigset_t mask = stopping ? held_ : caller_;
        sigdelset(&mask, SIGALRM);
        return mask;
    }
    const sigset_t& held() const { return held_; }

private:
    sigset_t caller_;
    sigset_t held_;
};

void look_at_stdout() {
    if (block != 0) return;
    struct stat st {};
    block = kDefaultBlock;
    if (fstat(kConsoleFd, &st) == 0 && st.st_blksize > 0)
        block = static_cast<std::size_t>(st.st_blksize) < kCapacity / 2 ? static_cast<std::size_t>(st.st_blksize)
                                                                        : kCapacity / 2;
    line_buffered = isatty(kConsoleFd) == 1;
}

void drop_buffer() { head = tail = 0; }

// A stop that came during a write, or a console that failed, ends the
// program here, once: the buffer is whole, and the stop routine's own lines
// go after what it holds.
void stop_if_asked() {
    if (stopping || stop_routine == nullptr) return;
    if (stop_requested == 0 && failed_errno == 0) return;
    set_break_timer(false);
    begin_stop();
    stop_routine();
}

// One wait for stdout with stop signals let in; the result of write(2).
ssize_t write_waiting(const Hold& hold, const char* data, std::size_t count) {
    const sigset_t waiting = hold.waiting();
    in_write = 1;
    sigprocmask(SIG_SETMASK, &waiting, nullptr);
    ssize_t written = ::write(kConsoleFd, data, count);
    if (written < 0 && errno == EAGAIN) {
        // A non-blocking stdout: wait until it takes bytes again.
        pollfd out{kConsoleFd, POLLOUT, 0};
        const timespec tick{0, kBreakIntervalUs * 1000};
        ppoll(&out, 1, &tick, &waiting);
        errno = EINTR;
    }
    const int err = errno;
    sigprocmask(SIG_SETMASK, &hold.held(), nullptr);
    in_write = 0;
    errno = err;
    return written;
}

// Writes `count` bytes from the head. During a stop it gives up at the deadline.
void write_out(const Hold& hold, std::size_t count) {
    while (count > 0 && failed_errno == 0) {
        if (stopping && now_ns() >= stop_deadline_ns) {
            drop_buffer();
            return;
        }
        const ssize_t written = write_waiting(hold, buffer + head, count);
        if (written > 0) {
            head += static_cast<std::size_t>(written);
            count -= static_cast<std::size_t>(written);
        } else if (written == 0 || errno != EINTR) {
            failed_errno = written == 0 ? EIO : errno;
            drop_buffer();
        }
        stop_if_asked();
    }
    if (head == tail) drop_buffer();
}

void put(const char* data, std::size_t count, bool ends_line) {
    Hold hold;
    look_at_stdout();
    while (count > 0 && failed_errno == 0) {
        if (tail == kCapacity && head > 0) {
            std::memmove(buffer, buffer + head, tail - head);
            tail -= head;
            head = 0;
        }
        if (tail == kCapacity) {
            if (stopping) return;  // no room left while stopping: the rest is lost
            write_out(hold, tail - head);
            continue;
        }
        const std::size_t part = count < kCapacity - tail ? count : kCapacity - tail;
        std::memcpy(buffer + tail, data, part);
        tail += part;
        data += part;
        count -= part;
    }
    if (stopping) return;  // written out at the end, within the stop's time
    if (line_buffered && ends_line) {
        write_out(hold, tail - head);
        return;
    }
    while (tail - head >= block && failed_errno == 0) write_out(hold, block);
}

// The last write of the run: stop signals held from here on, the buffer written
// within the stop's time limit; a failure is reported on standard error.
int flush_for_exit() {
    sigset_t stop;
    sigemptyset(&stop);
    DEV_Console_Stop_Signals(&stop);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    if (!stopping) begin_stop();
    const int err = DEV_Console_Flush();
    if (err != 0) std::fprintf(stderr, "veskel-pi: standard output: %s\n", std::strerror(err));
    return err;
}

void flush_at_exit() {
    if (tail != head) flush_for_exit();
}

// Descriptors 0-2 that the parent left closed are filled with /dev/null, so
// that no file opened later (wiringPi's bus device, /etc/issue) becomes the
// console or standard error. Each open takes the lowest free number, the one
// being filled. A closed standard output is the console's first failure.
void fill_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == kConsoleFd) failed_errno = EBADF;
        open("/dev/null", O_RDWR);
    }
}

}  // namespace

void DEV_Console_Stop_Signals(sigset_t* set) {
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

void DEV_Console_Init(void (*stop)(void)) {
    fill_closed_standard_streams();
    stop_routine = stop;
    std::atexit(flush_at_exit);
}

bool DEV_Console_Stop_Request(void) {
    if (stopping) return false;
    if (in_write != 0) {
        stop_requested = 1;
        // The write may not have started yet: the timer breaks it if it blocks.
        set_break_timer(true);
        return false;
    }
    begin_stop();
    return true;
}

void DEV_Console_Line(const char* text) {
    const std::size_t length = std::strlen(text);
    char line[kLineCapacity];
    if (length + 1 <= sizeof line) {
        std::memcpy(line, text, length);
        line[length] = '\n';
        put(line, length + 1, true);
        return;
    }
    put(text, length, false);
    put("\n", 1, true);
}

void DEV_Console_Text(const char* text) {
    const std::size_t length = std::strlen(text);
    put(text, length, std::memchr(text, '\n', length) != nullptr);
}

void DEV_Console_Char(char c) { put(&c, 1, c == '\n'); }

void DEV_Console_Printf(const char* format, ...) {
    char line[kLineCapacity];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) return;
    const std::size_t kept =
        static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length) : sizeof line - 1;
    put(line, kept, std::memchr(line, '\n', kept) != nullptr);
}

int DEV_Console_Flush(void) {
    Hold hold;
    if (stopping) set_break_timer(true);
    write_out(hold, tail - head);
    if (stopping) set_break_timer(false);
    return failed_errno;
}

void DEV_Console_Exit(int status) {
    if (flush_for_exit() != 0 && status == 0) status = 3;
    std::exit(status);
}
