// The debugger's TCP endpoint: listens on 127.0.0.1 only, one connection at a
// time; a second one is accepted and closed at once.
#pragma once

#include <poll.h>
#include <signal.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include "unique_fd.hpp"

namespace gdb {

class Listener {
public:
    // Port 0 picks a free one; port() tells which. Throws std::runtime_error.
    explicit Listener(std::uint16_t port);
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    // A waiting connection (non-blocking), or an empty descriptor.
    veskel::UniqueFd accept_connection();

private:
    veskel::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// A stop the program was asked for: the flag its signal handler sets, and the
// signals that set it (held off between a look at the flag and a wait, so
// that none slips in between and leaves the wait blocked).
struct StopRequest {
    const volatile std::sig_atomic_t* flag = nullptr;
    sigset_t signals{};
    bool requested() const { return flag && *flag; }
};

// Non-blocking reads and complete writes on a connected socket.
enum class ReadResult { Data, Nothing, Closed };
ReadResult read_some(int fd, std::string& out);
// Writes everything, waiting while the peer's window is full; false once the
// peer is gone or has read nothing for 10 s. A stop ends the wait at once (false).
bool write_all(int fd, std::string_view bytes, const StopRequest& stop);
// Waits up to timeout_ms for one of `fds` to be ready; false at the time
// limit, and at once when a stop is requested.
bool wait_unless_stopped(pollfd* fds, nfds_t n, int timeout_ms, const StopRequest& stop);

}  // namespace gdb
