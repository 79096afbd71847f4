// The simulated Raspberry Pi behind the wiringPi functions: its time base,
// the PCF8563 module on I2C address 0x51 with its INT line on BCM GPIO 4,
// the GPIO pins, the I2C bus handles, its /etc/issue and the trace.
//
// Time. The chip runs on a ManualClock that only this class moves. With
// VESKEL_SIM_CLOCK=virtual it starts at 0 and moves by bus time and delay()
// alone, so a run is the same every time. With the real clock it holds
// CLOCK_MONOTONIC values and is caught up with the wall clock at every call;
// delay() and transfers then also take their time on the wall clock.
// Simulated time ("since start", in the trace) counts from the first call of
// any simulator function.
//
// Moving time goes from one INT change to the next (Chip::next_int_change_ns),
// so every edge is traced at the instant it happens even while the program is
// not looking, and before any later event.
//
// SIGINT. The program's SIGINT handler calls the driver, hence wiringPi, and
// then exit(). Each simulator function holds SIGINT back for its whole body
// (SigintHold) and lets it in only where this object is consistent:
//   - inside the Nth transfer (VESKEL_SIM_SIGINT_AT), before its first bus
//     event: nothing of it has reached the chip, the trace or the clock;
//   - at the entry of the first call at or after VESKEL_SIM_STOP_MS, once
//     time is caught up;
//   - during a real-clock delay(), which sleeps with the caller's mask.
// At the first two the simulator traces "T SIGINT", raises SIGINT and goes
// back to the caller's mask, so the handler runs right there. It normally
// ends the process; the abandoned call holds no lock (there is none: one
// thread, no re-entry except at these points) and no half-made change, so the
// handler's own calls work as any other. If the handler returns, the call goes
// on as if nothing had happened. A caller that holds SIGINT back itself (a
// running handler does) keeps it pending. The object is never destroyed, so
// calls from atexit handlers and from the SIGINT path still find it.
//
// Waveforms. With VESKEL_SIM_VCD the simulator also writes SCL, SDA, INT (GPIO
// 4 as its pull resistor and the chip make it) and CLKOUT as a VCD file: each
// transfer drawn bit by bit at 100 kHz from its START, INT and CLKOUT as they
// change. The file is complete at exit (the atexit handler closes it).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "clock.hpp"
#include "pcf8563_model.hpp"
#include "settings.hpp"
#include "sigint_hold.hpp"
#include "state_file.hpp"
#include "trace.hpp"

namespace wiringpisim {

constexpr std::int64_t kBitNs = 10'000;  // 100 kHz
constexpr int kBitsPerByte = 9;          // eight data bits and the acknowledge
constexpr int kBitsPerCondition = 1;     // START, repeated START, STOP
constexpr int kIntGpio = 4;              // BCM GPIO of the chip's INT line
constexpr int kGpioCount = 54;           // BCM2835 GPIO 0..53
constexpr std::int64_t kNoDeadline = INT64_MAX;

// Ends the process (status 2) with the message, before there is a chip to save.
[[noreturn]] void fatal_without_chip(const std::string& what);

enum class I2cSetupStep { Open, Select };

class SimulatedPi {
public:
    // The process's simulated Pi, made at the first call (settings, clock,
    // chip, trace). Catches time up and honours VESKEL_SIM_STOP_MS.
    static SimulatedPi& enter(const SigintHold& hold);
    // The simulated Pi if a call has made it, else nullptr.
    static SimulatedPi* existing();

    // ---- GPIO and time
    int setup_gpio();
    void pin_mode(int pin, int mode);
    void pull_up_down(int pin, int pud);
    int digital_read(int pin);
    void digital_write(int pin, int value);
    void delay_ms(unsigned ms, const SigintHold& hold);
    // A wait for nothing but a signal: in virtual time with a stop time still
    // to come, time moves on to the stop time (the next call raises SIGINT)
    // and the result is true; false when the wait is a real one. A scenario
    // acts meanwhile, and its end is a stop time too.
    bool idle_until_stop();

    // ---- I2C
    // A descriptor for the address, or -1 with errno and the step that failed.
    int i2c_setup(int address, I2cSetupStep& failed);

    // ---- descriptor calls of the program (descriptor_calls.cpp, open())
    // close(fd): a handle is parked, not closed (below); the result when the
    // simulator answers the call itself, nullopt when the C library's close
    // is to run.
    std::optional<int> close_descriptor(int fd);
    // The C library freed these numbers (close, close_range): none is a handle now.
    void freed(int first, int last);
    // dup2/dup3 put another file in this number: it is no handle any more.
    void replaced(int fd);
    // A descriptor the program closed, which the simulator still holds.
    bool parked(int fd) const { return fd >= 0 && fd == parked_fd_; }
    // Before a call that takes a new number: the parked descriptor is really
    // closed, so that the kernel hands its number out as it would.
    void release_parked();
    // One transfer from START to STOP on a handle: the `out` bytes to the
    // device, then (after a repeated START when there were any) in.size()
    // bytes from it. False when the handle is not one, or a byte was not
    // acknowledged (errno EBADF or EREMOTEIO).
    bool i2c_transfer(int fd, std::span<const std::uint8_t> out, std::span<std::uint8_t> in, const SigintHold& hold);

    // ---- the simulated /etc/issue: a descriptor as open(2) gives it
    int open_issue(int flags);

    // The chip state file (VESKEL_SIM_CHIP), if there is one: saved now
    // (at exit), after a change (coalesced), or when a change is due.
    void keep_chip();
    void chip_changed();
    void keep_chip_if_due();
    // Completes the VCD file at the current time, if there is one.
    void close_vcd();
    // Ends the process (status 2) when a trace line or the waveform file could
    // not be written.
    void check_outputs();
    // A simulator error the program cannot go on after: the message, the
    // chip's functions off in the state file where it can still be written,
    // then exit(2).
    [[noreturn]] void fatal(const std::string& what);

    // ---- a scenario (VESKEL_SIM_SCENARIO; scenario_pi.cpp)
    // What the program writes to standard output, as it writes it.
    void scenario_console(const void* bytes, std::size_t count);
    // The run is over (the last exit-time handler): the result line and the
    // report; the scenario's exit status, or nothing to change.
    std::optional<int> finish_scenario();

    SimulatedPi(const SimulatedPi&) = delete;
    SimulatedPi& operator=(const SimulatedPi&) = delete;

private:
    friend class PiScenarioTarget;
    struct Pin {
        int mode = 0;  // INPUT
        int pud = 0;
        int out = 0;   // level driven as an output
        int last = 1;  // last level read: a floating input keeps it
    };

    explicit SimulatedPi(Settings settings);

    bool virtual_time() const { return settings_.clock == ClockMode::Virtual; }
    std::int64_t since_start_ns() const { return clock_.now_ns() - start_ns_; }

    // Time base
    void catch_up();
    void advance_to(std::int64_t clock_ns);
    void bus_time(int bits);
    void sleep_until(std::int64_t clock_ns, const SigintHold* let_sigint_in);
    void observe_int();
    void observe_outputs_for_vcd();
    veskel::vcd::Level int_wire_level();
    void deliver_sigint(const SigintHold& hold);

    // The module on the bus: none when it is not fitted or taken off (its
    // chip keeps time on the battery meanwhile).
    pcf8563sim::Chip* on_bus() { return chip_ && chip_present_ ? &*chip_ : nullptr; }

    // Scenario: loaded before anything runs, started once the Pi is made;
    // a turn acts on what is due and (may_stop) raises SIGINT once it is over.
    void load_scenario();
    void start_scenario();
    void scenario_turn(const SigintHold* may_stop);
    std::int64_t scenario_deadline_clock_ns() const;  // kNoDeadline: none
    bool scenario_over() const;
    void scenario_fatal(const std::string& what);

    // The named /etc/issue file (VESKEL_SIM_ISSUE_FILE)
    int open_issue_file(int flags);

    // I2C
    void open_bus();
    int take_bus_descriptor();
    void forget_handles(int first, int last);
    std::optional<std::uint8_t> handle_address(int fd) const;
    bool run_transfer(std::uint8_t address, std::span<const std::uint8_t> out, std::span<std::uint8_t> in,
                      veskel::WireTransfer& wire, bool& stored);

    Settings settings_;
    pcf8563sim::ManualClock clock_;
    std::int64_t start_ns_ = 0;
    std::unique_ptr<veskel::Trace> trace_;
    std::optional<pcf8563sim::Chip> chip_;
    std::unique_ptr<pcf8563sim::StateFile> state_;  // locked for the whole run
    std::unique_ptr<veskel::vcd::Capture> vcd_;

    bool int_high_ = true;  // the line as last traced; released before the start
    bool in_transfer_ = false;
    veskel::WireTransfer wire_;  // the transfer under way (its storage kept from one to the next)
    std::vector<std::pair<std::int64_t, bool>> edges_in_transfer_;

    std::uint64_t transfers_ = 0;
    bool stop_delivered_ = false;

    bool chip_present_ = true;
    bool sda_stuck_ = false, scl_stuck_ = false;  // a device holds the line low
    class PiScenario* scenario_ = nullptr;        // never destroyed, as this object

    std::array<Pin, kGpioCount> pins_;
    static constexpr std::int16_t kNoHandle = -1;
    int bus_fd_ = -1;                             // the bus's memfd; every handle is a duplicate of it
    std::vector<std::int16_t> handle_addresses_;  // by descriptor: 7-bit device address or kNoHandle
    int parked_fd_ = -1;                          // a handle the program closed, still open (i2c_bus.cpp)
    int open_below_ = 0;                          // every number below it is open, as far as the calls seen tell
};

}  // namespace wiringpisim
