// The waveform capture both simulators write: the wires SCL, SDA, INT and
// CLKOUT of the RTC module, and on the board also TX (USART2 on PA2), drawn
// bit by bit from the bus events the simulators model.
//
// I2C. Every SCL period is low for its first part and high for the rest;
// SDA changes in the middle of the low part, so data never changes while
// SCL is high. START: SDA falls in the middle of its period while SCL is
// high, SCL falls at its end. Repeated START: SDA rises while SCL is low,
// SCL rises, SDA falls in the middle of the high part, SCL falls at the end.
// STOP: SDA low while SCL is low, SCL rises, SDA rises at the end. A byte is
// nine periods: eight data bits, MSB first, then the acknowledge bit (low =
// ACK), whoever drives them (the chip drives a read's data bits).
//
// CLKOUT is the chip's clock output as programmed: 'z' while it is off
// (high impedance), low while the divider is held, else a square wave with
// its edges at their real times. Clocks up to kFullRateHz are written edge
// for edge; faster ones (1.024 kHz, 32.768 kHz) only for kFastClockWindowNs
// after they start, then the wire goes to 'x' (the header's $comment says
// so), so that a long run stays small. ClkoutMode::All writes every edge,
// ClkoutMode::Off none (the wire stays 'x').
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trace.hpp"
#include "vcd_writer.hpp"

namespace veskel::vcd {

// One piece of activity of the I2C master, with its span on the wire.
struct I2cSlot {
    enum class Kind {
        Start,    // START or repeated START: one SCL period
        Byte,     // eight data bits and the acknowledge bit: nine SCL periods
        Stop,     // STOP: one SCL period
        Release,  // the master lets both lines go at once (block disabled or reset)
    };
    Kind kind;
    std::int64_t begin_ns;
    std::int64_t end_ns;
    std::int64_t scl_low_ns;  // the low part of one SCL period
    std::uint8_t byte = 0;
    bool ack = false;
};

// The chip's CLKOUT pin: off (high impedance), held, or a square wave.
struct ClkoutState {
    bool enabled = false;
    std::uint32_t hz = 0;        // 0 while enabled: the divider is held
    std::int64_t rising_ns = 0;  // an instant at which the output rises
    template <class Io>
    void state(Io& io) {
        io("enabled", enabled), io("hz", hz), io("rising_ns", rising_ns);
    }
};

enum class ClkoutMode { Off, Limited, All };

// One frame on a UART TX line: start bit, data bits LSB first (a parity bit
// is the last of them), stop bits. Bit i begins at begin_ns + i * bit_ns,
// rounded up to whole nanoseconds.
struct UartFrame {
    std::int64_t begin_ns;
    std::uint16_t data;
    unsigned data_bits;
    double bit_ns;
};

constexpr std::uint32_t kFullRateHz = 32;
constexpr std::int64_t kFastClockWindowNs = 10'000'000;

class Capture {
public:
    struct Config {
        std::string path;
        std::string_view scope;
        bool with_tx = false;
        ClkoutMode clkout = ClkoutMode::Limited;
        Level int_initial = Level::High;
    };
    // Throws std::runtime_error when the file cannot be created.
    explicit Capture(const Config& config);

    void i2c(const I2cSlot& slot);
    // A whole transfer clocked without pauses from begin_ns at one SCL period
    // per START, repeated START and STOP, nine per byte, half low, half high.
    void i2c_transfer(std::int64_t begin_ns, const WireTransfer& wire, std::int64_t period_ns);
    // Another driver than the master and the drawn target bits pulls SCL or
    // SDA low (a general-purpose output at 0, a device stuck on the bus).
    void i2c_held_low(std::int64_t t, bool scl_held, bool sda_held);
    void int_line(std::int64_t t, Level level);
    void clkout(std::int64_t t, const ClkoutState& state);
    void uart_frame(const UartFrame& frame);

    void settle(std::int64_t t) { writer_.settle(t); }
    void close(std::int64_t end_ns) { writer_.close(end_ns); }
    std::int64_t settled_ns() const { return writer_.settled_ns(); }
    int error() const { return writer_.error(); }

    template <class Io>
    void state(Io& io) {
        io("writer", writer_), io("scl", scl_), io("sda", sda_), io("scl_held", scl_held_), io("sda_held", sda_held_);
        io("int", int_), io("clkout", clkout_);
    }

private:
    void scl(std::int64_t t, bool high);
    void sda(std::int64_t t, bool high);

    Writer writer_;
    ClkoutMode clkout_mode_;
    bool with_tx_;
    bool scl_ = true, sda_ = true;
    bool scl_held_ = false, sda_held_ = false;
    Level int_;
    std::optional<ClkoutState> clkout_;  // as last applied
};

}  // namespace veskel::vcd
