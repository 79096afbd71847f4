// The debugger's TCP endpoint: listens on 127.0.0.1 only, one connection at a
// time; a second one is accepted and closed at once.
#pragma once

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

// Non-blocking reads and complete writes on a connected socket.
enum class ReadResult { Data, Nothing, Closed };
ReadResult read_some(int fd, std::string& out);
// Writes everything (waiting while the peer's window is full); false once the peer is gone.
bool write_all(int fd, std::string_view bytes);

}  // namespace gdb
