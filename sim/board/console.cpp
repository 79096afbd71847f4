#include "console.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace board {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }
}  // namespace

std::string parse_console_place(const std::string& text, ConsolePlace& place) {
    place = ConsolePlace{};
    if (text == "stdout") return {};
    if (text == "pty") {
        place.kind = ConsolePlace::Kind::Pty;
        return {};
    }
    if (text.rfind("tcp:", 0) == 0) {
        const std::string digits = text.substr(4);
        unsigned long port = 0;
        bool ok = !digits.empty() && digits.size() <= 5;
        for (char c : digits) ok = ok && c >= '0' && c <= '9';
        if (ok) port = std::stoul(digits);
        if (!ok || port > 65535) return "--console tcp:PORT wants a port from 0 to 65535, not '" + digits + "'";
        place.kind = ConsolePlace::Kind::Tcp;
        place.port = static_cast<std::uint16_t>(port);
        return {};
    }
    place.kind = ConsolePlace::Kind::File;
    place.path = text;
    return {};
}

ConsolePort::ConsolePort(const ConsolePlace& place, const volatile int& stop_signal) {
    switch (place.kind) {
    case ConsolePlace::Kind::Stdout: return;
    case ConsolePlace::Kind::File:
        name_ = "console file " + place.path;
        fd_.reset(::open(place.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_.valid()) fail("cannot open console file " + place.path);
        return;
    case ConsolePlace::Kind::Pty: {
        fd_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!fd_.valid() || ::grantpt(fd_.get()) != 0 || ::unlockpt(fd_.get()) != 0) fail("cannot open a pty");
        const char* path = ::ptsname(fd_.get());
        if (!path) fail("cannot name the pty");
        name_ = std::string("console pty ") + path;
        pty_reader_.reset(::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!pty_reader_.valid()) fail(std::string("cannot open ") + path);
        // Raw: the bytes as USART2 sent them, CR LF included, no echo.
        termios t{};
        if (::tcgetattr(pty_reader_.get(), &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(pty_reader_.get(), TCSANOW, &t);
        }
        std::fprintf(stderr, "veskel-fw-emu: console on %s\n", path);
        std::fflush(stderr);
        return;
    }
    case ConsolePlace::Kind::Tcp: {
        veskel::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener.valid()) fail("console: socket");
        const int one = 1;
        ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(place.port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from other machines
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener.get(), 1) != 0)
            fail("console: cannot listen on 127.0.0.1:" + std::to_string(place.port));
        socklen_t len = sizeof addr;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        std::fprintf(stderr, "veskel-fw-emu: console on 127.0.0.1:%u, waiting for a connection\n",
                     ntohs(addr.sin_port));
        std::fflush(stderr);
        name_ = "console connection on 127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        for (;;) {
            if (stop_signal) {
                stopped_ = true;
                return;
            }
            pollfd p{listener.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            fd_.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd_.valid()) return;
        }
    }
    }
}

}  // namespace board
