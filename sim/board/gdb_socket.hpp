// The debugger's TCP endpoint: listens on 127.0.0.1 only, one connection at a
// time; a second one is accepted and closed at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gdb {

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

class Listener {
public:
    // Port 0 picks a free one; port() tells which. Throws std::runtime_error.
    explicit Listener(std::uint16_t port);
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    // A waiting connection (non-blocking), or an empty Fd.
    Fd accept_connection();

private:
    Fd fd_;
    std::uint16_t port_ = 0;
};

// Non-blocking reads and complete writes on a connected socket.
enum class ReadResult { Data, Nothing, Closed };
ReadResult read_some(int fd, std::string& out);
// Writes everything (waiting while the peer's window is full); false once the peer is gone.
bool write_all(int fd, std::string_view bytes);

}  // namespace gdb
