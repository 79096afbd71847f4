// SIGINT held back for the length of one simulator function, and with it
// SIGTERM and SIGHUP, which a program may end on the same way.
//
// Holding costs no system call. The program's handlers for these signals are
// installed through this library (sigaction and signal are interposed, see
// stop_signals.cpp) behind a trampoline: a signal that comes while a
// simulator function holds it is only noted, and raised again when the
// outermost function returns, or where a function lets it in (release).
// Outside the simulator, and where it is let in, the program's handler runs
// at once, as it would without the simulator.
#pragma once

#include <csignal>

namespace wiringpisim {

struct HeldSignals {
    volatile sig_atomic_t depth = 0;       // simulator functions running
    volatile sig_atomic_t letting_in = 0;  // the innermost one lets them in
    volatile sig_atomic_t noted = 0;       // one came while held
};

extern HeldSignals held_signals;

// Raises every signal that came while held.
void raise_noted_signals();

class SigintHold {
public:
    SigintHold() : outer_letting_in_(held_signals.letting_in) {
        held_signals.depth = held_signals.depth + 1;
        held_signals.letting_in = 0;
    }
    ~SigintHold() {
        held_signals.letting_in = outer_letting_in_;
        held_signals.depth = held_signals.depth - 1;
        if (held_signals.noted != 0 && (held_signals.depth == 0 || held_signals.letting_in != 0)) raise_noted_signals();
    }
    SigintHold(const SigintHold&) = delete;
    SigintHold& operator=(const SigintHold&) = delete;

    // Lets them in: one that came while held is delivered now, unless the
    // caller itself blocks it (as a running handler does).
    void release() const {
        held_signals.letting_in = 1;
        if (held_signals.noted != 0) raise_noted_signals();
    }
    void hold_again() const { held_signals.letting_in = 0; }

private:
    sig_atomic_t outer_letting_in_;
};

}  // namespace wiringpisim
