#include "app/signals.hpp"

#include <csignal>

namespace board {
inline namespace app {

namespace {
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }
}  // namespace

int stop_signal() { return g_stop_signal; }
const volatile std::sig_atomic_t& stop_signal_flag() { return g_stop_signal; }

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    return set;
}

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a sleep or a blocked write ends at once
    for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
    // A parent may have left them blocked; a stop must always get through.
    const sigset_t stops = stop_signal_set();
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace app
}  // namespace board
