// SIGINT held back for the length of one simulator function, and with it
// SIGTERM and SIGHUP, which a program may end on the same way.
#pragma once

#include <csignal>

namespace wiringpisim {

class SigintHold {
public:
    SigintHold() {
        sigset_t sigint = only_sigint();
        sigprocmask(SIG_BLOCK, &sigint, &caller_);
    }
    ~SigintHold() { sigprocmask(SIG_SETMASK, &caller_, nullptr); }
    SigintHold(const SigintHold&) = delete;
    SigintHold& operator=(const SigintHold&) = delete;

    // Back to the caller's mask: a pending SIGINT is delivered now, unless
    // the caller itself holds SIGINT back (as a running SIGINT handler does).
    void release() const { sigprocmask(SIG_SETMASK, &caller_, nullptr); }
    void hold_again() const {
        sigset_t sigint = only_sigint();
        sigprocmask(SIG_BLOCK, &sigint, nullptr);
    }

private:
    static sigset_t only_sigint() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        return set;
    }

    sigset_t caller_;
};

}  // namespace wiringpisim
