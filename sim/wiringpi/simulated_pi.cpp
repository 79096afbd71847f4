#include "simulated_pi.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "wiringPi.h"

namespace wiringpisim {

namespace {

SimulatedPi* the_pi = nullptr;
bool exiting = false;  // the exit-time save runs: exit() must not be called again

std::unique_ptr<veskel::Trace> open_trace(const std::string& path) {
    try {
        return std::make_unique<veskel::Trace>(path);
    } catch (const std::runtime_error& e) {
        fatal_without_chip(std::string("VESKEL_SIM_TRACE: ") + e.what());
    }
}

std::unique_ptr<veskel::vcd::Capture> open_vcd(const Settings& s) {
    if (s.vcd_path.empty()) return nullptr;
    try {
        return std::make_unique<veskel::vcd::Capture>(
            veskel::vcd::Capture::Config{s.vcd_path, "pi", false, s.vcd_clkout, veskel::vcd::Level::High});
    } catch (const std::runtime_error& e) {
        fatal_without_chip(std::string("VESKEL_SIM_VCD: ") + e.what());
    }
}

bool valid_pin(int pin) { return pin >= 0 && pin < kGpioCount; }

}  // namespace

// Before the simulated Pi is complete (nothing of the chip to switch off):
// the message, and exit(), which still writes out the program's console.
void fatal_without_chip(const std::string& what) {
    std::fprintf(stderr, "simulated wiringPi: %s\n", what.c_str());
    std::exit(2);
}

SimulatedPi* SimulatedPi::existing() { return the_pi; }

SimulatedPi& SimulatedPi::enter(const SigintHold& hold) {
    if (the_pi == nullptr) {
        the_pi = new SimulatedPi(read_settings());
        std::atexit([] {
            if (exiting) return;  // a fatal error has saved what it could
            exiting = true;
            SigintHold hold;
            the_pi->catch_up();
            the_pi->keep_chip();
            the_pi->close_vcd();
            the_pi->check_outputs();  // the exit status must not hide a waveform cut short
        });
    }
    SimulatedPi& pi = *the_pi;
    pi.catch_up();
    pi.check_outputs();
    pi.keep_chip_if_due();
    pi.scenario_turn(&hold);
    const auto& stop_ms = pi.settings_.stop_ms;
    if (stop_ms && !pi.stop_delivered_ && pi.since_start_ns() >= *stop_ms * pcf8563sim::kNsPerMs) {
        pi.stop_delivered_ = true;
        pi.deliver_sigint(hold);
    }
    return pi;
}

SimulatedPi::SimulatedPi(Settings settings) : settings_(std::move(settings)), trace_(open_trace(settings_.trace_path)) {
    if (!virtual_time()) start_ns_ = pcf8563sim::RealClock().now_ns();
    clock_.set_ns(start_ns_);
    load_scenario();  // a file that does not load: nothing runs
    open_bus();

    // BCM2835 reset state: GPIO 0-8 pulled up, the others pulled down.
    for (int pin = 0; pin < kGpioCount; ++pin) pins_[pin].pud = pin <= 8 ? PUD_UP : PUD_DOWN;
    vcd_ = open_vcd(settings_);

    if (settings_.no_chip && scenario_) {
        // No module on the bus, one that chip-present can put there; no state file.
        chip_.emplace(clock_);
        chip_present_ = false;
    }
    if (settings_.no_chip) {  // no module: its state file is left alone
        start_scenario();
        return;
    }
    chip_.emplace(clock_);
    const std::string& path = settings_.chip_path;
    if (!path.empty()) {
        try {
            state_ = std::make_unique<pcf8563sim::StateFile>(path, *chip_, !virtual_time());
        } catch (const pcf8563sim::StateFileError& e) {
            fatal_without_chip(std::string("VESKEL_SIM_CHIP: ") + e.what());
        }
    }
    observe_int();  // a loaded chip may hold the line low from the start
    observe_outputs_for_vcd();
    start_scenario();
}

void SimulatedPi::keep_chip() {
    if (!state_) return;
    try {
        state_->save(*chip_);
    } catch (const pcf8563sim::StateFileError& e) {
        fatal(std::string("VESKEL_SIM_CHIP: ") + e.what());
    }
}

void SimulatedPi::chip_changed() {
    if (!state_) return;
    try {
        state_->changed(*chip_);
    } catch (const pcf8563sim::StateFileError& e) {
        fatal(std::string("VESKEL_SIM_CHIP: ") + e.what());
    }
}

void SimulatedPi::keep_chip_if_due() {
    if (!state_) return;
    try {
        state_->save_if_due(*chip_);
    } catch (const pcf8563sim::StateFileError& e) {
        fatal(std::string("VESKEL_SIM_CHIP: ") + e.what());
    }
}

void SimulatedPi::close_vcd() {
    if (vcd_) vcd_->close(since_start_ns());
}

void SimulatedPi::check_outputs() {
    if (const int err = trace_->error())
        fatal("VESKEL_SIM_TRACE: cannot write " + settings_.trace_path + ": " + std::strerror(err));
    if (const int err = vcd_ ? vcd_->error() : 0)
        fatal("VESKEL_SIM_VCD: cannot write " + settings_.vcd_path + ": " + std::strerror(err));
}

// The program cannot go on on a broken simulated Pi, and its own shutdown
// cannot run: the chip's alarm, timer and clock output are switched off
// here, as the program's shutdown would, and kept if the file can still be
// written. exit() then writes out the program's console.
void SimulatedPi::fatal(const std::string& what) {
    std::fprintf(stderr, "simulated wiringPi: %s\n", what.c_str());
    scenario_fatal(what);
    const bool nested = exiting;
    exiting = true;
    if (chip_) {
        using namespace pcf8563sim;
        constexpr std::uint8_t kInterruptEnables = 0x03;  // control/status 2: AIE, TIE
        constexpr std::uint8_t kEnableBit = 0x80;         // AE (1 = off), FE, TE
        chip_->write_register(0x01, chip_->peek(0x01) & ~kInterruptEnables);
        for (std::uint8_t reg = 0x09; reg <= 0x0C; ++reg) chip_->write_register(reg, chip_->peek(reg) | kEnableBit);
        chip_->write_register(0x0D, chip_->peek(0x0D) & ~kEnableBit);
        chip_->write_register(0x0E, chip_->peek(0x0E) & ~kEnableBit);
        if (state_) {
            try {
                state_->save(*chip_);
            } catch (const pcf8563sim::StateFileError& e) {
                std::fprintf(stderr, "simulated wiringPi: VESKEL_SIM_CHIP: not saved with the chip switched off: %s\n",
                             e.what());
            }
        }
    }
    observe_outputs_for_vcd();  // CLKOUT off
    close_vcd();
    if (nested) _exit(2);  // already inside exit(): the program's console went out before
    std::exit(2);
}

// ---------------------------------------------------------------- time base

void SimulatedPi::catch_up() {
    if (virtual_time()) return;
    advance_to(std::max(clock_.now_ns(), pcf8563sim::RealClock().now_ns()));
}

// The line is as last observed until the chip's next change, so it is only
// looked at where one is due; the chip is asked again after each.
void SimulatedPi::advance_to(std::int64_t clock_ns) {
    while (chip_) {
        const std::int64_t change = chip_->next_int_change_ns();
        if (change > clock_ns) break;
        // The chip's answer may come early; it is never in the past.
        clock_.set_ns(std::max(change, clock_.now_ns() + 1));
        observe_int();
    }
    if (clock_ns > clock_.now_ns()) clock_.set_ns(clock_ns);
    observe_outputs_for_vcd();
}

void SimulatedPi::bus_time(int bits) { advance_to(clock_.now_ns() + bits * kBitNs); }

void SimulatedPi::sleep_until(std::int64_t clock_ns, const SigintHold* let_sigint_in) {
    const timespec until{static_cast<time_t>(clock_ns / pcf8563sim::kNsPerSecond),
                         static_cast<long>(clock_ns % pcf8563sim::kNsPerSecond)};
    if (let_sigint_in) let_sigint_in->release();
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
    if (let_sigint_in) let_sigint_in->hold_again();
}

void SimulatedPi::observe_int() {
    observe_outputs_for_vcd();
    if (!chip_) return;
    const bool high = on_bus() == nullptr || on_bus()->int_released();
    if (high == int_high_) return;
    int_high_ = high;
    if (in_transfer_)
        edges_in_transfer_.emplace_back(since_start_ns(), high);  // traced after the transfer's line
    else
        trace_->int_level(since_start_ns(), high);
}

// GPIO 4 as the wire shows it: the chip pulls it low, else its pull resistor
// decides; with none it floats.
veskel::vcd::Level SimulatedPi::int_wire_level() {
    using veskel::vcd::Level;
    if (on_bus() && !on_bus()->int_released()) return Level::Low;
    switch (pins_[kIntGpio].pud) {
    case PUD_UP: return Level::High;
    case PUD_DOWN: return Level::Low;
    default: return Level::Z;
    }
}

void SimulatedPi::observe_outputs_for_vcd() {
    if (!vcd_) return;
    const std::int64_t t = since_start_ns();
    if (on_bus()) {
        const pcf8563sim::Chip::ClkoutWave w = on_bus()->clkout_wave();
        vcd_->clkout(t, {w.enabled, w.hz, w.rising_ns - start_ns_});
    } else {
        vcd_->clkout(t, {});  // no module: nothing drives the pin
    }
    vcd_->int_line(t, int_wire_level());
}

void SimulatedPi::deliver_sigint(const SigintHold& hold) {
    trace_->sigint(since_start_ns());
    std::raise(SIGINT);
    hold.release();  // the handler runs here
    hold.hold_again();
    catch_up();
}

// ---------------------------------------------------------------- GPIO

int SimulatedPi::setup_gpio() {
    if (settings_.setup_fail) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

void SimulatedPi::pin_mode(int pin, int mode) {
    if (valid_pin(pin) && (mode == INPUT || mode == OUTPUT)) pins_[pin].mode = mode;
}

void SimulatedPi::pull_up_down(int pin, int pud) {
    if (valid_pin(pin) && (pud == PUD_OFF || pud == PUD_DOWN || pud == PUD_UP)) pins_[pin].pud = pud;
    observe_outputs_for_vcd();
}

void SimulatedPi::digital_write(int pin, int value) {
    if (valid_pin(pin)) pins_[pin].out = value == LOW ? LOW : HIGH;
}

// The chip's INT output is open drain: it pulls GPIO 4 low or lets it go.
// A released line reads its pull resistor; with none it floats and keeps
// the level it was last read at.
int SimulatedPi::digital_read(int pin) {
    if (!valid_pin(pin)) return LOW;
    Pin& p = pins_[pin];
    if (p.mode == OUTPUT) return p.out;
    const bool pulled_low = pin == kIntGpio && on_bus() && !on_bus()->int_released();
    if (pulled_low)
        p.last = LOW;
    else if (p.pud == PUD_UP)
        p.last = HIGH;
    else if (p.pud == PUD_DOWN)
        p.last = LOW;
    return p.last;
}

void SimulatedPi::delay_ms(unsigned ms, const SigintHold& hold) {
    const std::int64_t until = clock_.now_ns() + static_cast<std::int64_t>(ms) * pcf8563sim::kNsPerMs;
    if (virtual_time()) {
        // A scenario acts at its instants inside the pause, as a real Pi
        // would see a fault while the program sleeps.
        for (;;) {
            advance_to(std::min(until, scenario_deadline_clock_ns()));
            scenario_turn(&hold);
            if (clock_.now_ns() >= until) break;
        }
    } else {
        // Ctrl+C lands in the pause, as on a Pi.
        sleep_until(until, &hold);
        catch_up();
    }
    if (vcd_) vcd_->settle(since_start_ns());
    check_outputs();
}

bool SimulatedPi::idle_until_stop() {
    if (!virtual_time() || stop_delivered_) return false;
    const std::int64_t stop = settings_.stop_ms ? start_ns_ + *settings_.stop_ms * pcf8563sim::kNsPerMs : kNoDeadline;
    // A scenario goes on meanwhile, at its own instants, up to its end.
    for (;;) {
        const std::int64_t next = std::min(stop, scenario_deadline_clock_ns());
        if (next == kNoDeadline) return false;  // nothing ahead: a real pause()
        advance_to(next);
        scenario_turn(nullptr);
        if (next >= stop || scenario_over()) break;
    }
    if (vcd_) vcd_->settle(since_start_ns());
    check_outputs();
    return true;
}

}  // namespace wiringpisim
