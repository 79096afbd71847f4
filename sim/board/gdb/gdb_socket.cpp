#include "gdb/gdb_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace gdb {

namespace {
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("gdb: " + what + ": " + std::strerror(errno));
}
}  // namespace

Listener::Listener(std::uint16_t port) {
    fd_ = veskel::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_.valid()) fail("socket");
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from other machines
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("cannot listen on 127.0.0.1:" + std::to_string(port));
    if (::listen(fd_.get(), 2) != 0) fail("listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

veskel::UniqueFd Listener::accept_connection() {
    for (;;) {
        veskel::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.valid()) {
            const int one = 1;  // replies are small and answered at once
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (errno == EINTR) continue;
        return veskel::UniqueFd();
    }
}

ReadResult read_some(int fd, std::string& out) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            return ReadResult::Data;
        }
        if (n == 0) return ReadResult::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::Nothing;
        return ReadResult::Closed;
    }
}

bool wait_unless_stopped(pollfd* fds, nfds_t n, int timeout_ms, const StopRequest& stop) {
    sigset_t open_mask;
    sigprocmask(SIG_BLOCK, &stop.signals, &open_mask);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ready = false;
    while (!stop.requested()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        const std::int64_t ns = std::max<std::int64_t>(left.count(), 0);
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // The stop signals get through only inside the wait.
        const int r = ::ppoll(fds, n, &ts, &open_mask);
        if (r > 0) ready = true;
        if (r >= 0 || errno != EINTR) break;
    }
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    return ready;
}

bool write_all(int fd, std::string_view bytes, const StopRequest& stop) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A peer that stops reading for 10 s is gone, and at once when the program stops.
            pollfd p{fd, POLLOUT, 0};
            if (!wait_unless_stopped(&p, 1, 10000, stop)) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace gdb
