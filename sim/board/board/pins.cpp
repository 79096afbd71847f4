// The pins between the models: who pulls SCL and SDA low, where I2C1 and
// USART2 reach the board, the INT line, and the waveform's view of them.
#include "board/board.hpp"

#include <cmath>
#include <string>

namespace board {
inline namespace wiring {

bool Board::i2c1_on_board_pins() const { return afio_.i2c1_remapped(); }

// Who pulls SCL and SDA low: PB8/PB9 as outputs at 0, I2C1 through their
// alternate function (remapped there); the module and a stuck device drive
// the wire themselves.
void Board::refresh_wire(std::int64_t t) {
    const GpioPort& b = gpio_[1];
    auto carries_i2c1 = [&](unsigned pin) {
        const PinMode m = b.mode(pin);
        return i2c1_on_board_pins() && (m == PinMode::AfOpenDrain || m == PinMode::AfPushPull);
    };
    wire_.drive(WireLine::Scl, WireDriver::Gpio, b.pulls_low(kSclPin), t);
    wire_.drive(WireLine::Sda, WireDriver::Gpio, b.pulls_low(kSdaPin), t);
    wire_.drive(WireLine::Scl, WireDriver::Controller, carries_i2c1(kSclPin) && i2c1_.pulls_scl_low(), t);
    wire_.drive(WireLine::Sda, WireDriver::Controller, carries_i2c1(kSdaPin) && i2c1_.pulls_sda_low(), t);
    // Moved onto or off the board's pins: the block's inputs see other lines now
    // (PB6/PB7 carry nothing on this board and idle high).
    const bool on_pins = i2c1_on_board_pins();
    i2c1_.lines_changed(!on_pins || wire_.high(WireLine::Scl), !on_pins || wire_.high(WireLine::Sda), t);
}

bool Board::i2c1_on_pins() {
    if (!afio_.i2c1_remapped()) return false;
    const GpioPort& b = gpio_[1];
    return b.mode(kSclPin) == PinMode::AfOpenDrain && b.mode(kSdaPin) == PinMode::AfOpenDrain;
}

bool Board::i2c1_reaches_module() { return module_ && i2c1_on_pins(); }

// PC9 as the wire shows it: the module pulls it low, else the pin's pull
// resistor decides; a floating input leaves it floating.
void Board::capture_int(std::int64_t t) {
    if (!capture_) return;
    using veskel::vcd::Level;
    const GpioPort& c = gpio_[2];
    Level level = Level::Low;
    if (int_high_) {
        switch (c.mode(kIntPin)) {
        case PinMode::PullInput: level = veskel::vcd::level_of(c.output_latch(kIntPin)); break;
        case PinMode::FloatingInput:
        case PinMode::Analog:
        case PinMode::AfOpenDrain: level = Level::Z; break;
        default: level = veskel::vcd::level_of(c.level(kIntPin)); break;
        }
    }
    capture_->int_line(t, level);
}

// What the drawn transfers do not show: PB8/PB9 as outputs at 0, a device
// stuck on the bus, and the module holding SDA once the master is out of its
// transfer (a STOP it could not put on the wire).
void Board::capture_holds(std::int64_t t) {
    if (!capture_) return;
    const auto others = [&](WireLine line) {
        return wire_.pulled_low_by(line, WireDriver::Gpio) || wire_.pulled_low_by(line, WireDriver::Stuck) ||
               (!i2c1_.master_on_wire() && wire_.pulled_low_by(line, WireDriver::Target));
    };
    capture_->i2c_held_low(t, others(WireLine::Scl), others(WireLine::Sda));
}

void Board::module_changed_outside() {
    next_int_ns_ = time_.ns;  // the next sync() looks at INT
    next_event_known_ = false;
    capture_clkout(time_.ns);
    capture_holds(time_.ns);
    ++activity_;
}

void Board::capture_clkout(std::int64_t t) {
    if (capture_) capture_->clkout(t, module_ ? module_->clkout() : veskel::vcd::ClkoutState{});
}

bool Board::usart2_reaches_console() {
    if (afio_.usart2_remapped()) return false;
    const PinMode m = gpio_[0].mode(kTxPin);
    return m == PinMode::AfPushPull || m == PinMode::AfOpenDrain;
}

// The terminal receives every frame; a rate or format it does not expect is
// noted in the trace once, until USART2's set-up changes again.
void Board::frame_to_terminal(const UsartFrame& frame) {
    const double ratio = frame.baud() / terminal_.baud();
    const bool baud_off = ratio < 0.98 || ratio > 1.02;  // beyond what a 16x receiver takes
    const bool format_off = frame.format() != "8N1";
    std::string note;  // the trace line's text after "USART2"
    if (baud_off || format_off) {
        const std::string sent = std::to_string(std::lround(frame.baud())) + " Bd";
        const std::string seen = std::to_string(terminal_.baud()) + " Bd";
        if (!format_off)
            note = sent + ", terminal " + seen;
        else if (!baud_off)
            note = frame.format() + ", terminal 8N1";
        else
            note = sent + " " + frame.format() + ", terminal " + seen + " 8N1";
    }
    if (note != console_note_ && !note.empty() && trace_) trace_->event(frame.start_ns, "USART2", note);
    console_note_ = note;
    terminal_.line(frame);
}

void Board::refresh_int_line(std::int64_t t) {
    if (!module_) return;
    const bool high = module_->int_released();
    if (high != int_high_) {
        int_high_ = high;
        if (trace_) trace_->int_level(t, high);
        capture_int(t);
        ++activity_;
    }
    next_int_ns_ = module_->next_int_change_ns();
    // The answer may be early; it must move on, or time would stand still here.
    if (next_int_ns_ <= t) next_int_ns_ = t + 1000;
    next_event_known_ = false;
}

}  // namespace wiring
}  // namespace board
