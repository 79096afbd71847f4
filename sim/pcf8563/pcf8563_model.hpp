// Behavioural model of the NXP PCF8563 real-time clock, register for register.
//
// Time comes from the Clock passed in; the model advances lazily and exactly
// to clock.now_ns() at every call (whole 32.768 kHz crystal cycles, integer
// arithmetic, no drift), so it costs nothing between accesses.
//
// Where the datasheet leaves a point open the model chooses:
// - x and N bits read as ones (or zeros, UnusedBits) and are never stored;
// - power-on: 00h = 08h, 01h = 00h, VL = 1, time 00:00:00, day 01, weekday 0,
//   month 01, year 00, C = 0, alarm values 0 with all AE = 1, CLKOUT on at
//   32.768 kHz, TE = 0 TD = 11, timer value 0, pointer 00h, first 1 Hz tick
//   one second after power-on;
// - the pointer wraps 0Fh -> 00h; VL is clear-only; a repeated START keeps the
//   freeze until STOP; a register-level call is one whole transfer and leaves
//   the pointer behind the register, as the wire transfer would;
// - the alarm is edge-triggered, all AE set = alarm off;
// - the timer counts 32.768 kHz cycles through a prescaler of its own that
//   restarts when the timer starts (TE 0 -> 1, TD changed while running, or
//   0Fh written), so the first period is exactly n source periods; STOP
//   stalls it together with the divider;
// - releasing STOP gives the first tick after 16642 cycles (0.50787 s);
// - invalid BCD is kept and counted digit by digit, carrying only at the
//   field's maximum; TEST1 is stored but the EXT_CLK test mode is not modelled.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "clock.hpp"

namespace pcf8563sim {

constexpr std::uint8_t kI2cAddress = 0x51;  // 7-bit
constexpr std::uint8_t kAddrWrite = 0xA2;
constexpr std::uint8_t kAddrRead = 0xA3;
constexpr int kRegisterCount = 16;

// What the bits the datasheet leaves undefined (x and N bits) read back as.
enum class UnusedBits { Ones, Zeros };

// A state file that cannot be read back as a chip.
class StateFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Chip {
public:
    explicit Chip(const Clock& clock, UnusedBits unused = UnusedBits::Ones);

    // Power-on reset: VL set, alarm fields disabled, CLKOUT on at 32.768 kHz,
    // timer off with TD = 11; time registers from a fixed documented pattern.
    void power_on();

    // ---- register level: each call is one complete transfer at the current instant
    std::uint8_t read_register(std::uint8_t reg);
    void write_register(std::uint8_t reg, std::uint8_t value);

    // ---- byte level: an I2C target on the wire
    // START or repeated START.
    void i2c_start();
    // The address byte after a START; true = ACK. Only 0xA2 / 0xA3 are answered.
    bool i2c_address(std::uint8_t address_byte);
    // A byte from the master in a write transfer; true = ACK. The first byte
    // after 0xA2 sets the register pointer, later ones store and auto-increment.
    bool i2c_write_byte(std::uint8_t byte);
    // A byte to the master in a read transfer; master_ack = false for the last one.
    std::uint8_t i2c_read_byte(bool master_ack);
    // STOP: ends the transfer and its freeze; a tick held during it is applied now.
    void i2c_stop();
    // In a read transfer and not yet NACKed: the chip drives SDA with the bits of
    // the register at pointer() until the master's NACK (or a START or STOP).
    bool i2c_transmitting() const { return bus_ == Bus::ReadData; }

    // ---- outputs
    // Open-drain, active low: true = released (reads high through a pull-up).
    bool int_released();
    // A clock time (ns) no later than the next change of the INT line if nothing
    // is written meanwhile; INT64_MAX if it can never change on its own. Owners
    // that sleep until then call again: the answer may be early, never late.
    std::int64_t next_int_change_ns();
    // CLKOUT frequency in Hz while it toggles, 0 when off (FE clear, or STOP for
    // the three low frequencies).
    std::uint32_t clkout_hz();
    // CLKOUT as a waveform: off (FE clear, high impedance), held (enabled with
    // hz 0: STOP holds the divider), or a 50 % square wave of hz whose rising
    // edges fall on the divider's period boundaries; for 1 Hz that is the
    // instant the seconds count on. rising_ns is one such edge (clock time).
    struct ClkoutWave {
        bool enabled;
        std::uint32_t hz;
        std::int64_t rising_ns;
    };
    ClkoutWave clkout_wave();

    // ---- inspection for tests and tools: no freeze, no side effect on the chip
    std::uint8_t peek(std::uint8_t reg);  // what a read would return now
    std::array<std::uint8_t, kRegisterCount> peek_all();
    std::uint8_t pointer() const { return pointer_; }
    UnusedBits unused_bits() const { return unused_; }

    // ---- the module on its battery between program runs
    // Writes registers, sub-second phase and time reference to a small text file.
    void save(const std::string& path);
    // Replaces this chip's state with the file's. With run_on_battery the chip
    // advances by the wall-clock time that passed since the save. Throws
    // StateFileError with a clear message for a missing, corrupt or truncated file.
    void load(const std::string& path, bool run_on_battery);
    // The same with the wall-clock time (CLOCK_REALTIME, ns) given by the
    // caller, for tests and tools that replay a run on the battery.
    void save(const std::string& path, std::int64_t realtime_ns);
    void load(const std::string& path, bool run_on_battery, std::int64_t realtime_now_ns);
    // The file's text and its reading; `name` is the file's name for messages.
    std::string state_text(std::int64_t realtime_ns);
    void load_text(const std::string& text, const std::string& name, bool run_on_battery, std::int64_t realtime_now_ns);

    // The whole chip, bus state and time keeping included (a snapshot of the
    // board; sim/common/state_io.hpp). The wiring (clock, unused bits) is not state.
    template <class Io>
    void state(Io& io) {
        io("pointer", pointer_), io("regs", regs_), io("timer_count", timer_count_), io("timer_phase", timer_phase_);
        io("divider", divider_), io("pending_tick", pending_tick_), io("frozen", frozen_);
        io.bounded("bus", bus_, Bus::Ignored);
        io("pulse_end", pulse_end_), io("ref_ns", ref_ns_), io("ref_frac", ref_frac_), io("cycles", cycles_);
        io("last_now_ns", last_now_ns_);
        if (pointer_ >= kRegisterCount) io.fail("register pointer " + std::to_string(pointer_) + " out of range");
        if (ref_frac_ < 0 || ref_frac_ >= 1'000'000'000) io.fail("ref_frac out of range");
    }

    // Cost of one Chip copy is small; owners may snapshot it.
    Chip(const Chip&) = default;
    Chip& operator=(const Chip&) = delete;

private:
    // Where the byte-level interface stands within a transfer.
    enum class Bus : std::uint8_t { Idle, AwaitAddress, RegisterByte, WriteData, ReadData, ReadDone, Ignored };

    // Time keeping
    void advance();
    void advance_to(std::int64_t now_ns);
    std::int64_t cycles_at(std::int64_t ns) const;
    std::int64_t ns_at_cycle(std::int64_t cycle) const;
    void run_cycles(std::int64_t cycles);
    void run_timer(std::int64_t cycles);
    void apply_ticks(std::int64_t ticks);
    void tick_once();
    bool alarm_matches() const;
    std::uint8_t days_in_month() const;

    // Registers and transfers
    std::uint8_t read_value(std::uint8_t reg) const;
    void store(std::uint8_t reg, std::uint8_t value);
    void begin_freeze();
    void end_freeze();
    bool timer_running() const;
    std::int64_t timer_period_cycles() const;
    std::int64_t pulse_width_cycles() const;
    bool int_active() const;

    const Clock& clock_;
    UnusedBits unused_;
    std::uint8_t pointer_ = 0;

    std::array<std::uint8_t, kRegisterCount> regs_{};
    std::uint8_t timer_count_ = 0;
    std::int64_t timer_phase_ = 0;
    std::int32_t divider_ = 0;
    bool pending_tick_ = false;
    bool frozen_ = false;
    Bus bus_ = Bus::Idle;
    std::int64_t pulse_end_ = 0;  // cycle at which the INT timer pulse ends

    // The clock instant of cycle 0 is ref_ns_ - ref_frac_ / 32768 ns; cycles_
    // counts the 32.768 kHz cycles the chip has been run for since then.
    std::int64_t ref_ns_ = 0;
    std::int64_t ref_frac_ = 0;  // in units of 1/32768 ns, 0 .. 1e9-1
    std::int64_t cycles_ = 0;
    std::int64_t last_now_ns_ = INT64_MIN;  // the chip has been run up to this clock time
};

}  // namespace pcf8563sim
