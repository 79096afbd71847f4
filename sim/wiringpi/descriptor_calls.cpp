// The calls that end a descriptor, seen by the simulated Pi so that a bus
// handle it handed out stops being one the moment the program closes it:
// close(), dup2() and dup3() onto it, close_range(). Defined here, in the
// object every wiringPi user links, they take precedence over the C
// library's; the C library's own are found with dlsym(RTLD_NEXT). A
// descriptor closed where the C library closes it itself (fclose() of a
// stream made on a handle with fdopen(), closefrom()) is not seen: a transfer
// on it then still reaches the bus.
#include <unistd.h>

#include "next_call.hpp"
#include "simulated_pi.hpp"

namespace {

using wiringpisim::next_call;

// Nothing to do (and nothing touched) in a process that never made the
// simulated Pi, such as a test runner with threads of its own.
void forget(int first, int last) {
    auto* pi = wiringpisim::SimulatedPi::existing();
    if (pi == nullptr) return;
    wiringpisim::SigintHold hold;
    pi->forget_handles(first, last);
}

}  // namespace

extern "C" {

int close(int fd) {
    static const auto next = next_call<int (*)(int)>("close");
    forget(fd, fd);  // Linux frees the number even when close reports an error
    return next(fd);
}

int dup2(int old_fd, int new_fd) {
    static const auto next = next_call<int (*)(int, int)>("dup2");
    const int fd = next(old_fd, new_fd);
    if (fd >= 0 && old_fd != new_fd) forget(new_fd, new_fd);
    return fd;
}

int dup3(int old_fd, int new_fd, int flags) {
    static const auto next = next_call<int (*)(int, int, int)>("dup3");
    const int fd = next(old_fd, new_fd, flags);
    if (fd >= 0) forget(new_fd, new_fd);
    return fd;
}

int close_range(unsigned int first, unsigned int last, int flags) {
    static const auto next = next_call<int (*)(unsigned int, unsigned int, int)>("close_range");
    const int result = next(first, last, flags);
    constexpr unsigned kMaxFd = 1u << 30;
    if (result == 0 && (flags & CLOSE_RANGE_CLOEXEC) == 0 && first < kMaxFd)
        forget(static_cast<int>(first), static_cast<int>(last < kMaxFd ? last : kMaxFd));
    return result;
}

}  // extern "C"
