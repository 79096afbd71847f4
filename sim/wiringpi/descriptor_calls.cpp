// The calls that end, replace or take a descriptor, seen by the simulated Pi
// so that a bus handle it handed out stops being one the moment the program
// closes it, and so that a closed handle it keeps parked (i2c_bus.cpp) looks
// closed: close(), dup(), dup2() and dup3() onto it, close_range(). Defined
// here, in the object every wiringPi user links, they take precedence over
// the C library's; the C library's own are found with dlsym(RTLD_NEXT). A
// descriptor closed where the C library closes it itself (fclose() of a
// stream made on a handle with fdopen(), closefrom()) is not seen: a transfer
// on it then still reaches the bus.
#include <unistd.h>

#include <cerrno>

#include "next_call.hpp"
#include "simulated_pi.hpp"

namespace {

using wiringpisim::next_call;
using wiringpisim::SigintHold;
using wiringpisim::SimulatedPi;

// Nothing to do (and nothing touched) in a process that never made the
// simulated Pi, such as a test runner with threads of its own.
template <class Fn>
void tell_pi(Fn fn) {
    SimulatedPi* pi = SimulatedPi::existing();
    if (pi == nullptr) return;
    SigintHold hold;
    fn(*pi);
}

// A descriptor the program closed and the simulator holds parked: EBADF, as
// the kernel answers for a closed one.
bool closed_already(int fd) {
    const SimulatedPi* pi = SimulatedPi::existing();
    if (pi == nullptr || !pi->parked(fd)) return false;
    errno = EBADF;
    return true;
}

}  // namespace

extern "C" {

int close(int fd) {
    static const auto next = next_call<int (*)(int)>("close");
    std::optional<int> answered;
    tell_pi([&](SimulatedPi& pi) {
        answered = pi.close_descriptor(fd);
        if (!answered) pi.freed(fd, fd);  // Linux frees the number even when close reports an error
    });
    return answered ? *answered : next(fd);
}

int dup(int old_fd) {
    static const auto next = next_call<int (*)(int)>("dup");
    if (closed_already(old_fd)) return -1;
    tell_pi([](SimulatedPi& pi) { pi.release_parked(); });
    return next(old_fd);
}

int dup2(int old_fd, int new_fd) {
    static const auto next = next_call<int (*)(int, int)>("dup2");
    if (closed_already(old_fd)) return -1;
    const int fd = next(old_fd, new_fd);
    if (fd >= 0 && old_fd != new_fd) tell_pi([new_fd](SimulatedPi& pi) { pi.replaced(new_fd); });
    return fd;
}

int dup3(int old_fd, int new_fd, int flags) {
    static const auto next = next_call<int (*)(int, int, int)>("dup3");
    if (closed_already(old_fd)) return -1;
    const int fd = next(old_fd, new_fd, flags);
    if (fd >= 0) tell_pi([new_fd](SimulatedPi& pi) { pi.replaced(new_fd); });
    return fd;
}

int close_range(unsigned int first, unsigned int last, int flags) {
    static const auto next = next_call<int (*)(unsigned int, unsigned int, int)>("close_range");
    const int result = next(first, last, flags);
    constexpr unsigned kMaxFd = 1u << 30;
    if (result == 0 && (flags & CLOSE_RANGE_CLOEXEC) == 0 && first < kMaxFd) {
        tell_pi([&](SimulatedPi& pi) {
            pi.freed(static_cast<int>(first), static_cast<int>(last < kMaxFd ? last : kMaxFd));
        });
    }
    return result;
}

}  // extern "C"
