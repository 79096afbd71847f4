// USART2's bytes as veskel-fw-emu writes them to the console (standard output unless --console).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/signals.hpp"

namespace board {
inline namespace app {

// Descriptors 0-2 that the parent left closed are filled with /dev/null, so
// that no file opened later becomes the console; true if stdout was closed.
bool fill_closed_standard_streams();

// USART2's bytes on the console, written in batches: a line at a time,
// and whatever is left before the run paces, waits for a debugger or stops
// (flush_if_due). A full or non-blocking output is waited for (a stop request
// ends the wait); a reader that went away or a failed write ends the run.
class ConsoleWriter {
public:
    explicit ConsoleWriter(bool stdout_closed) : closed_(stdout_closed) {}
    // Another place than standard output (--console).
    void redirect(int fd, std::string name) {
        fd_ = fd;
        closed_ = false;
        name_ = std::move(name);
    }
    int fd() const { return fd_; }
    // The firmware's own bytes (semihosting) beside USART2's.
    void put(std::string_view bytes) {
        for (const char c : bytes) put(static_cast<std::uint8_t>(c));
    }

    void put(std::uint8_t byte) {
        if (error_ != 0 || reader_gone_) return;
        if (closed_) {
            error_ = EBADF;
            return;
        }
        if (pending_ == 0) first_pending_ = std::chrono::steady_clock::now();
        buffer_[pending_++] = byte;
        if (byte == '\n' || pending_ == buffer_.size()) flush();
    }
    // Writes the bytes held back when `prompt`, or when the oldest of them has
    // waited long enough on the wall clock.
    void flush_if_due(bool prompt) {
        if (pending_ == 0) return;
        if (prompt || std::chrono::steady_clock::now() - first_pending_ >= kMostHeldBack) flush();
    }
    // Every byte held back, unless the console fails or a stop ends a wait
    // (the rest is given up then).
    void flush() {
        std::size_t done = 0;
        while (done < pending_) {
            if (!wait_writable()) break;  // stopping
            const ssize_t n = ::write(fd_, buffer_.data() + done, pending_ - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                mid_line_ = buffer_[done - 1] != '\n';
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0 && errno == EPIPE)
                reader_gone_ = true;
            else
                error_ = n < 0 ? errno : EIO;
            break;
        }
        pending_ = 0;
    }
    // Why the console failed; empty while it works.
    std::string error() const {
        if (error_ == 0) return {};
        return "cannot write " + name_ + ": " + (closed_ ? "standard output is closed" : std::strerror(error_));
    }
    bool reader_gone() const { return reader_gone_; }
    // The last byte written did not end a line.
    bool mid_line() const { return mid_line_; }

private:
    // At most PIPE_BUF: a pipe that polls writable takes it without blocking.
    static constexpr std::size_t kBatch = 4096;
    static constexpr auto kMostHeldBack = std::chrono::milliseconds(10);

    // Until the console can take bytes; false when a stop was requested first.
    bool wait_writable() const {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 0) return true;  // writable, or an error the write reports
        const sigset_t stops = stop_signal_set();
        sigset_t open_mask;
        // Signals held between the look at the flag and the wait, so that
        // none can slip in between and leave the wait blocked.
        sigprocmask(SIG_BLOCK, &stops, &open_mask);
        bool ready = true;
        while (::poll(&p, 1, 0) == 0) {
            if (stop_signal()) {
                ready = false;
                break;
            }
            const int r = ::ppoll(&p, 1, nullptr, &open_mask);
            if (r > 0 || (r < 0 && errno != EINTR)) break;
        }
        sigprocmask(SIG_SETMASK, &open_mask, nullptr);
        return ready;
    }

    bool closed_;
    int fd_ = STDOUT_FILENO;
    std::string name_ = "the console";
    int error_ = 0;
    bool reader_gone_ = false;
    bool mid_line_ = false;
    std::array<std::uint8_t, kBatch> buffer_{};
    std::size_t pending_ = 0;
    std::chrono::steady_clock::time_point first_pending_{};
};

}  // namespace app
}  // namespace board
