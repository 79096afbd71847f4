// A scenario (VESKEL_SIM_SCENARIO) on the simulated Pi. The engine watches
// the trace, and the program's standard output through write(2), defined
// here for the process (as open() is in wiringpi_api.cpp). Under a scenario
// standard output counts as a terminal (isatty), so that the program writes
// its console a line at a time and each line reaches the engine at the
// instant it is printed. The engine acts at every simulator call, after each
// transfer and at its own instants inside a pause; once the scenario is over
// the simulator raises SIGINT, so the program ends through its own shutdown
// with the chip switched off. The last exit-time handler (registered before
// main) prints the result line, writes the report and, for a scenario that
// failed, ends the process with its status.
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "simulated_pi.hpp"
#include "wiringPi.h"

#ifdef VESKEL_SCENARIOS
#include "scenario_chip.hpp"
#include "scenario_run.hpp"
#endif

namespace wiringpisim {

#ifdef VESKEL_SCENARIOS

using veskel::scenario::Fault;

// Pins as the trace and the waveform name them, and every BCM GPIO as GPIOn
// (GPIO2 is SDA, GPIO3 SCL, GPIO4 INT).
std::optional<std::string> pi_pin_name(std::string_view name) {
    if (name == "INT" || name == "CLKOUT" || name == "SCL" || name == "SDA") return std::string(name);
    if (name.size() < 5 || name.size() > 6 || name.substr(0, 4) != "GPIO") return std::nullopt;
    int n = 0;
    for (const char c : name.substr(4)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n >= kGpioCount || (name.size() == 6 && name[4] == '0')) return std::nullopt;
    if (n == 2) return std::string("SDA");
    if (n == 3) return std::string("SCL");
    if (n == kIntGpio) return std::string("INT");
    return std::string(name);
}

class PiScenarioTarget final : public veskel::scenario::Target {
public:
    explicit PiScenarioTarget(SimulatedPi& pi) : pi_(pi) {}

    int pin_level(const std::string& pin) override {
        if (pin == "INT") {
            const veskel::vcd::Level level = pi_.int_wire_level();
            return level == veskel::vcd::Level::Low ? 0 : level == veskel::vcd::Level::High ? 1 : -1;
        }
        if (pin == "SCL") return pi_.scl_stuck_ ? 0 : 1;  // idle between transfers
        if (pin == "SDA") return pi_.sda_stuck_ ? 0 : 1;
        if (pin == "CLKOUT") {
            const auto wave = clkout();
            if (!wave) return -1;
            if (wave->hz == 0) return 0;
            return veskel::vcd::last_edge_at_or_before(*wave, pi_.since_start_ns()) % 2 == 0 ? 1 : 0;
        }
        const SimulatedPi::Pin& p = pi_.pins_[static_cast<std::size_t>(std::stoi(pin.substr(4)))];
        if (p.mode == OUTPUT) return p.out;
        return p.pud == PUD_UP ? 1 : p.pud == PUD_DOWN ? 0 : -1;
    }

    std::int64_t next_pin_change_ns(const std::string& pin) override {
        if (pin != "CLKOUT") return veskel::scenario::kNever;
        const auto wave = clkout();
        if (!wave || wave->hz == 0) return veskel::scenario::kNever;
        return veskel::vcd::edge_ns(*wave, veskel::vcd::last_edge_at_or_before(*wave, pi_.since_start_ns()) + 1);
    }

    void inject(Fault fault) override {
        switch (fault) {
        case Fault::ChipAbsent: pi_.chip_present_ = false; break;
        case Fault::ChipPresent: pi_.chip_present_ = pi_.chip_.has_value(); break;
        case Fault::SdaStuckLow: pi_.sda_stuck_ = true; break;
        case Fault::SclStuckLow: pi_.scl_stuck_ = true; break;
        case Fault::BusRelease: pi_.sda_stuck_ = pi_.scl_stuck_ = false; break;
        case Fault::ChipPowerCycle:
            // No battery: the chip starts again from its power-on state.
            if (pi_.chip_) {
                pi_.chip_->power_on();
                pi_.chip_changed();
            }
            break;
        }
        changed();
    }

    void set_chip_time(const veskel::scenario::ChipTime& time) override {
        if (!pi_.chip_) return;
        veskel::scenario::set_chip_calendar(*pi_.chip_, time);
        pi_.chip_changed();
        changed();
    }

private:
    // CLKOUT as the module drives it, in time since start; none while off.
    std::optional<veskel::vcd::SquareWave> clkout() {
        pcf8563sim::Chip* chip = pi_.on_bus();
        if (!chip) return std::nullopt;
        const pcf8563sim::Chip::ClkoutWave w = chip->clkout_wave();
        if (!w.enabled) return std::nullopt;
        return veskel::vcd::SquareWave{w.hz, w.rising_ns - pi_.start_ns_};
    }
    void changed() {
        pi_.observe_int();
        if (pi_.vcd_) pi_.vcd_->i2c_held_low(pi_.since_start_ns(), pi_.scl_stuck_, pi_.sda_stuck_);
    }

    SimulatedPi& pi_;
};

class PiScenario {
public:
    PiScenario(const Settings& s, SimulatedPi& pi)
        : run(s.scenario_path, s.junit_path, pi_pin_name, "veskel-pi"), target(pi) {}
    veskel::scenario::ScenarioRun run;
    PiScenarioTarget target;
    std::string fatal;  // the simulator's error, if it ended the run
};

void SimulatedPi::load_scenario() {
    if (settings_.scenario_path.empty()) return;
    try {
        scenario_ = new PiScenario(settings_, *this);
    } catch (const std::exception& e) {
        fatal_without_chip(std::string("VESKEL_SIM_SCENARIO: ") + e.what());
    }
}

void SimulatedPi::start_scenario() {
    if (!scenario_) return;
    veskel::scenario::Engine& engine = scenario_->run.start(scenario_->target, since_start_ns());
    trace_->set_observer(&engine);
}

void SimulatedPi::scenario_turn(const SigintHold* may_stop) {
    if (!scenario_ || !scenario_->fatal.empty()) return;
    veskel::scenario::Engine& engine = scenario_->run.engine();
    if (!engine.finished()) engine.advance(since_start_ns());
    if (engine.finished() && may_stop && !stop_delivered_) {
        stop_delivered_ = true;
        deliver_sigint(*may_stop);
    }
}

std::int64_t SimulatedPi::scenario_deadline_clock_ns() const {
    if (!scenario_ || !scenario_->fatal.empty()) return veskel::scenario::kNever;
    const veskel::scenario::Engine& engine = scenario_->run.engine_const();
    if (engine.finished()) return veskel::scenario::kNever;  // SIGINT is on its way
    const std::int64_t t = engine.next_deadline_ns();
    return t >= veskel::scenario::kNever - start_ns_ ? veskel::scenario::kNever : start_ns_ + t;
}

bool SimulatedPi::scenario_over() const { return scenario_ && scenario_->run.engine_const().finished(); }

void SimulatedPi::scenario_fatal(const std::string& what) {
    if (scenario_ && scenario_->fatal.empty()) scenario_->fatal = what;
}

void SimulatedPi::scenario_console(const void* bytes, std::size_t count) {
    if (!scenario_ || !scenario_->fatal.empty()) return;
    scenario_->run.engine().console(since_start_ns(), std::string_view(static_cast<const char*>(bytes), count));
}

std::optional<int> SimulatedPi::finish_scenario() {
    if (!scenario_) return std::nullopt;
    const bool broken = !scenario_->fatal.empty();
    std::string report_error;
    const int status = scenario_->run.finish(
        since_start_ns(), broken ? "simulator error: " + scenario_->fatal : "the process exited", report_error);
    if (!report_error.empty()) {
        std::fprintf(stderr, "simulated wiringPi: VESKEL_SIM_JUNIT: %s\n", report_error.c_str());
        return 2;
    }
    if (broken || status == 0) return std::nullopt;  // the simulator's own status, or the program's
    return status;
}

#else

void SimulatedPi::load_scenario() {
    if (!settings_.scenario_path.empty())
        fatal_without_chip("VESKEL_SIM_SCENARIO: this build has no scenario support (yaml-cpp)");
}
void SimulatedPi::start_scenario() {}
void SimulatedPi::scenario_turn(const SigintHold*) {}
std::int64_t SimulatedPi::scenario_deadline_clock_ns() const { return kNoDeadline; }
bool SimulatedPi::scenario_over() const { return false; }
void SimulatedPi::scenario_fatal(const std::string&) {}
void SimulatedPi::scenario_console(const void*, std::size_t) {}
std::optional<int> SimulatedPi::finish_scenario() { return std::nullopt; }

#endif

namespace {

bool scenario_set() {
    const char* path = std::getenv("VESKEL_SIM_SCENARIO");
    return path != nullptr && *path != '\0';
}

// Registered before main, so it runs after every handler the program and
// the simulated Pi register: the chip is saved and the console written out.
void on_last_exit() {
    SimulatedPi* pi = SimulatedPi::existing();
    if (pi == nullptr) return;
    SigintHold hold;
    if (const auto status = pi->finish_scenario()) _exit(*status);
}

[[maybe_unused]] const bool last_exit_registered = std::atexit(on_last_exit) == 0;

}  // namespace

}  // namespace wiringpisim

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
    const auto written = static_cast<ssize_t>(syscall(SYS_write, fd, bytes, count));
    if (fd == STDOUT_FILENO && written > 0) {
        if (auto* pi = wiringpisim::SimulatedPi::existing()) {
            wiringpisim::SigintHold hold;
            pi->scenario_console(bytes, static_cast<std::size_t>(written));
        }
    }
    return written;
}

int isatty(int fd) {
    if (fd == STDOUT_FILENO && wiringpisim::scenario_set()) return 1;
    termios t{};
    return tcgetattr(fd, &t) == 0 ? 1 : 0;
}

}  // extern "C"
