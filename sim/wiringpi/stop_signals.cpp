// The program's handlers for SIGINT, SIGTERM and SIGHUP, behind the
// simulator's trampoline (see sigint_hold.hpp). sigaction() and signal() are
// defined here, in the object every wiringPi user links, so that they take
// precedence over the C library's (as open() does in wiringpi_api.cpp); the
// C library's own are found with dlsym(RTLD_NEXT). The program sees its own
// actions: what it installs is what sigaction() reports back.
#include <dlfcn.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "sigint_hold.hpp"

namespace wiringpisim {

HeldSignals held_signals;

namespace {

constexpr std::array<int, 3> kHeld{SIGINT, SIGTERM, SIGHUP};

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);

struct Entry {
    struct sigaction program {};  // the program's action, when trampolined
    bool trampolined = false;
    volatile sig_atomic_t noted = 0;
};
std::array<Entry, kHeld.size()> entries;

int index_of(int signo) {
    for (std::size_t i = 0; i < kHeld.size(); ++i)
        if (kHeld[i] == signo) return static_cast<int>(i);
    return -1;
}

SigactionFn next_sigaction() {
    static const SigactionFn next = [] {
        auto found = reinterpret_cast<SigactionFn>(dlsym(RTLD_NEXT, "sigaction"));
        if (found == nullptr) {
            std::fprintf(stderr, "simulated wiringPi: no sigaction() below this library\n");
            std::abort();
        }
        return found;
    }();
    return next;
}

void trampoline(int signo, siginfo_t* info, void* context) {
    const int i = index_of(signo);
    if (i < 0) return;
    Entry& e = entries[static_cast<std::size_t>(i)];
    if (held_signals.depth > 0 && held_signals.letting_in == 0) {
        e.noted = 1;
        held_signals.noted = 1;
        return;
    }
    const struct sigaction program = e.program;
    if (program.sa_flags & SA_RESETHAND) {  // one-shot: back to the default before it runs
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        next_sigaction()(signo, &fallback, nullptr);
        e.trampolined = false;
    }
    if (program.sa_flags & SA_SIGINFO)
        program.sa_sigaction(signo, info, context);
    else
        program.sa_handler(signo);
}

}  // namespace

void raise_noted_signals() {
    held_signals.noted = 0;
    for (std::size_t i = 0; i < kHeld.size(); ++i) {
        if (entries[i].noted == 0) continue;
        entries[i].noted = 0;
        std::raise(kHeld[i]);
    }
}

}  // namespace wiringpisim

using wiringpisim::entries;

extern "C" {

int sigaction(int signo, const struct sigaction* act, struct sigaction* old) {
    const int i = wiringpisim::index_of(signo);
    const auto next = wiringpisim::next_sigaction();
    if (i < 0) return next(signo, act, old);
    auto& e = entries[static_cast<std::size_t>(i)];

    // The entry changes with the signal blocked, so the trampoline never sees half of it.
    sigset_t only, caller;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigprocmask(SIG_BLOCK, &only, &caller);
    struct sigaction previous {};
    int result = 0;
    if (e.trampolined)
        previous = e.program;
    else
        result = next(signo, nullptr, &previous);
    if (result == 0 && act != nullptr) {
        const bool catches = (act->sa_flags & SA_SIGINFO) ? act->sa_sigaction != nullptr
                                                          : act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN;
        if (catches) {
            struct sigaction through = *act;
            through.sa_sigaction = wiringpisim::trampoline;
            // A one-shot action is reset when the program's handler runs, not
            // when a held signal is only noted.
            through.sa_flags = (act->sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
            result = next(signo, &through, nullptr);
            if (result == 0) {
                e.program = *act;
                e.trampolined = true;
            }
        } else {
            result = next(signo, act, nullptr);
            if (result == 0) e.trampolined = false;
        }
    }
    sigprocmask(SIG_SETMASK, &caller, nullptr);
    if (result == 0 && old != nullptr) *old = previous;
    return result;
}

// BSD semantics, as the C library's signal(): the handler stays installed,
// system calls restart, the signal is blocked while its handler runs.
sighandler_t signal(int signo, sighandler_t handler) {
    struct sigaction act {
    }, old{};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    if (sigaction(signo, &act, &old) != 0) return SIG_ERR;
    return old.sa_handler;  // shares its storage with sa_sigaction
}

}  // extern "C"
