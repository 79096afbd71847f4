#include "capture.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace veskel::vcd {

namespace {

enum Wire : SignalId { kScl, kSda, kInt, kClkout, kTx };

std::vector<std::string> header_comments(const Capture::Config& c) {
    std::vector<std::string> out;
    switch (c.clkout) {
    case ClkoutMode::Off: out.push_back("CLKOUT not recorded"); break;
    case ClkoutMode::Limited:
        out.push_back("CLKOUT: every edge up to " + std::to_string(kFullRateHz) + " Hz; faster clocks for " +
                      std::to_string(kFastClockWindowNs / 1'000'000) +
                      " ms after they start, then x until the clock is programmed again");
        break;
    case ClkoutMode::All: out.push_back("CLKOUT: every edge"); break;
    }
    return out;
}

std::vector<SignalDecl> signals(const Capture::Config& c) {
    std::vector<SignalDecl> s = {
        {"SCL", Level::High}, {"SDA", Level::High}, {"INT", c.int_initial}, {"CLKOUT", Level::X}};
    if (c.with_tx) s.push_back({"TX", Level::High});
    return s;
}

// The same wave when the edges fall on the same instants (within rounding).
bool same_wave(const SquareWave& a, const SquareWave& b) {
    if (a.hz != b.hz) return false;
    const std::int64_t j = last_edge_at_or_before(a, b.rising_ns + 2);
    return j % 2 == 0 && edge_ns(a, j) >= b.rising_ns - 2;
}

bool same_state(const ClkoutState& a, const ClkoutState& b) {
    if (a.enabled != b.enabled || a.hz != b.hz) return false;
    return a.hz == 0 || same_wave({a.hz, a.rising_ns}, {b.hz, b.rising_ns});
}

}  // namespace

Capture::Capture(const Config& config)
    : writer_(config.path, config.scope, signals(config), header_comments(config)),
      clkout_mode_(config.clkout),
      with_tx_(config.with_tx),
      int_(config.int_initial) {}

void Capture::scl(std::int64_t t, bool high) {
    writer_.change(t, kScl, level_of(high));
    scl_ = high;
}

void Capture::sda(std::int64_t t, bool high) {
    writer_.change(t, kSda, level_of(high));
    sda_ = high;
}

void Capture::i2c(const I2cSlot& s) {
    using Kind = I2cSlot::Kind;
    const std::int64_t cells = s.kind == Kind::Byte ? 9 : 1;
    const std::int64_t span = s.end_ns - s.begin_ns;
    const auto cell = [&](std::int64_t i) { return s.begin_ns + span * i / cells; };
    // The low part as the block would clock it, never longer than the period.
    const std::int64_t low = std::clamp<std::int64_t>(s.scl_low_ns, 0, span / cells);
    switch (s.kind) {
    case Kind::Start:
        if (scl_) {
            if (!sda_) sda(s.begin_ns, true);
            sda(s.begin_ns + span / 2, false);
        } else {  // repeated START
            const std::int64_t high = span - low;
            sda(s.begin_ns + low / 2, true);
            scl(s.begin_ns + low, true);
            sda(s.begin_ns + low + high / 2, false);
        }
        scl(s.end_ns, false);
        break;
    case Kind::Byte:
        for (std::int64_t i = 0; i < 9; ++i) {
            const std::int64_t c = cell(i);
            const bool bit = i < 8 ? (s.byte >> (7 - i)) & 1 : !s.ack;
            if (scl_) scl(c, false);
            sda(c + low / 2, bit);
            scl(c + low, true);
            scl(cell(i + 1), false);
        }
        break;
    case Kind::Stop:
        if (scl_) scl(s.begin_ns, false);
        sda(s.begin_ns + low / 2, false);
        scl(s.begin_ns + low, true);
        sda(s.end_ns, true);
        break;
    case Kind::Release:
        scl(s.begin_ns, true);
        sda(s.begin_ns, true);
        break;
    }
}

void Capture::i2c_transfer(std::int64_t begin_ns, const WireTransfer& wire, std::int64_t period_ns) {
    const std::int64_t low = period_ns / 2;
    std::int64_t t = begin_ns;
    const auto slot = [&](I2cSlot::Kind kind, std::int64_t periods, std::uint8_t byte = 0, bool ack = false) {
        i2c(I2cSlot{kind, t, t + periods * period_ns, low, byte, ack});
        t += periods * period_ns;
    };
    slot(I2cSlot::Kind::Start, 1);
    for (const WireItem& item : wire.items()) {
        if (item.repeated_start)
            slot(I2cSlot::Kind::Start, 1);
        else
            slot(I2cSlot::Kind::Byte, 9, item.value, item.ack);
    }
    slot(I2cSlot::Kind::Stop, 1);
}

void Capture::i2c_held_low(std::int64_t t, bool scl_held, bool sda_held) {
    if (scl_held != scl_held_) writer_.hold_low(t, kScl, scl_held);
    if (sda_held != sda_held_) writer_.hold_low(t, kSda, sda_held);
    scl_held_ = scl_held;
    sda_held_ = sda_held;
}

void Capture::int_line(std::int64_t t, Level level) {
    if (level == int_) return;  // callers report the pin whenever it may have changed
    int_ = level;
    writer_.change(t, kInt, level);
}

void Capture::clkout(std::int64_t t, const ClkoutState& state) {
    if (clkout_mode_ == ClkoutMode::Off) return;
    if (clkout_ && same_state(*clkout_, state)) return;
    clkout_ = state;
    if (!state.enabled) {
        writer_.change(t, kClkout, Level::Z);
        return;
    }
    if (state.hz == 0) {
        writer_.change(t, kClkout, Level::Low);
        return;
    }
    const SquareWave wave{state.hz, state.rising_ns};
    if (clkout_mode_ == ClkoutMode::All || state.hz <= kFullRateHz) {
        writer_.square(t, kClkout, wave);
        return;
    }
    writer_.square(t, kClkout, wave, t + kFastClockWindowNs, Level::X);
}

void Capture::uart_frame(const UartFrame& f) {
    if (!with_tx_ || !(f.bit_ns > 0)) return;
    const auto bit_start = [&](unsigned i) { return f.begin_ns + static_cast<std::int64_t>(std::ceil(i * f.bit_ns)); };
    writer_.change(f.begin_ns, kTx, Level::Low);  // start bit
    for (unsigned i = 0; i < f.data_bits; ++i) writer_.change(bit_start(1 + i), kTx, level_of((f.data >> i) & 1));
    writer_.change(bit_start(1 + f.data_bits), kTx, Level::High);  // stop bit, then idle
}

}  // namespace veskel::vcd
