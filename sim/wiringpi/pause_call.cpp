// pause(), seen by the simulated Pi: a program that waits for nothing but a
// signal (the device layer after a failed platform check) makes no simulator
// call, so in virtual time its stop time would never come. There the wait
// jumps to the stop time and SIGINT is raised, as at any call at that time;
// with the real clock, or with no stop time ahead, it is the C library's
// pause() and waits for a signal.
#include <unistd.h>

#include <cerrno>

#include "next_call.hpp"
#include "simulated_pi.hpp"

extern "C" {

int pause(void) {
    static const auto next = wiringpisim::next_call<int (*)(void)>("pause");
    {
        wiringpisim::SigintHold hold;
        wiringpisim::SimulatedPi* pi = wiringpisim::SimulatedPi::existing();
        if (pi != nullptr && pi->idle_until_stop()) {
            wiringpisim::SimulatedPi::enter(hold);  // the stop is due: the handler runs here
            errno = EINTR;                          // it returned, as from a real pause()
            return -1;
        }
    }
    return next();
}

}  // extern "C"
