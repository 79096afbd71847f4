// Where USART2's bytes go (--console): standard output, a file, a new
// pseudo-terminal (its path printed, as QEMU's -serial pty does, so that
// screen or picocom attach), or one TCP connection on 127.0.0.1.
#pragma once

#include <string>

#include "unique_fd.hpp"

namespace board {

struct ConsolePlace {
    enum class Kind { Stdout, File, Pty, Tcp };
    Kind kind = Kind::Stdout;
    std::string path;        // File
    std::uint16_t port = 0;  // Tcp (0: a free one, printed)
};

// "stdout", "pty", "tcp:PORT" or a file name; why it is refused otherwise (empty when taken).
std::string parse_console_place(const std::string& text, ConsolePlace& place);

class ConsolePort {
public:
    // Opens the place; a pty or a TCP port is announced on standard error. A
    // TCP console waits for its connection (a stop signal ends the wait:
    // `stopped` then). Throws std::runtime_error.
    ConsolePort(const ConsolePlace& place, const volatile int& stop_signal);
    int fd() const { return fd_.valid() ? fd_.get() : 1; }
    bool stopped() const { return stopped_; }
    // What the place is called in a message ("the console", "console file F").
    const std::string& name() const { return name_; }

private:
    veskel::UniqueFd fd_;
    veskel::UniqueFd pty_reader_;  // the pty's own side, held open so that nothing written is lost
    std::string name_ = "the console";
    bool stopped_ = false;
};

}  // namespace board
