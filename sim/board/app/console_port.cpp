#include "app/console_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/signals.hpp"
#include "gdb/gdb_socket.hpp"

namespace board {
inline namespace app {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }
}  // namespace

ConsolePort::ConsolePort(const ConsolePlace& place) {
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
        // The debugger's listener: 127.0.0.1 only, never reachable from other machines.
        gdb::Listener listener(place.port);
        std::fprintf(stderr, "veskel-fw-emu: console on 127.0.0.1:%u, waiting for a connection\n", listener.port());
        std::fflush(stderr);
        name_ = "console connection on 127.0.0.1:" + std::to_string(listener.port());
        for (;;) {
            if (stop_signal()) {
                stopped_ = true;
                return;
            }
            pollfd p{listener.fd(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            fd_ = listener.accept_connection();
            if (!fd_.valid()) continue;
            // Written as a file is: blocking, the console writer waits when it is full.
            ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
            return;
        }
    }
    }
}

}  // namespace app
}  // namespace board
