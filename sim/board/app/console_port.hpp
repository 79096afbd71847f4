// Where USART2's bytes go (--console): standard output, a file, a new
// pseudo-terminal (its path printed, as QEMU's -serial pty does, so that
// screen or picocom attach), or one TCP connection on 127.0.0.1.
#pragma once

#include <string>

#include "app/options.hpp"
#include "unique_fd.hpp"

namespace board {
inline namespace app {

class ConsolePort {
public:
    // Opens the place; a pty or a TCP port is announced on standard error. A
    // TCP console waits for its connection (a stop signal ends the wait:
    // `stopped` then). Throws std::runtime_error.
    explicit ConsolePort(const ConsolePlace& place);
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

}  // namespace app
}  // namespace board
