// The stop signals: SIGINT, SIGTERM, SIGHUP and SIGPIPE ask for a clean stop.
#pragma once

#include <signal.h>

#include <csignal>

namespace board {
inline namespace app {

// SIGINT, SIGTERM, SIGHUP and SIGPIPE request a clean stop from now on;
// main() calls it first, so that a signal during start-up stops cleanly too.
void install_stop_handlers();
// The stop signal that came, 0 while none has; the flag itself for a wait
// that must see it change.
int stop_signal();
const volatile std::sig_atomic_t& stop_signal_flag();
// The stop signals as a set, to hold them back around a wait.
sigset_t stop_signal_set();

}  // namespace app
}  // namespace board
