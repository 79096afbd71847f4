#include "app/scenario_board.hpp"

#include <cmath>

#include "scenario_chip.hpp"
#include "vcd_writer.hpp"

namespace board {
inline namespace app {

namespace {

using veskel::scenario::Fault;

// PA0..PD15
bool gpio_pin(std::string_view name, char& port, unsigned& pin) {
    if (name.size() < 3 || name.size() > 4 || name[0] != 'P' || name[1] < 'A' || name[1] > 'D') return false;
    unsigned n = 0;
    for (const char c : name.substr(2)) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 15 || (name.size() == 4 && name[2] == '0')) return false;
    port = name[1];
    pin = n;
    return true;
}

}  // namespace

BoardScenarioTarget::BoardScenarioTarget(Board& board, ChipModule& chip) : board_(board), chip_(chip) {
    board_.i2c_wire().add_observer([this](WireLine line, bool high, std::int64_t t) {
        if (!engine_) return;
        engine_->pin_changed(t, line == WireLine::Scl ? "SCL" : "SDA", high ? 1 : 0);
        observed_();
    });
    board_.on_tx_frame = [this](const UsartFrame& frame) {
        frame_ = frame;
        if (!engine_) return;
        engine_->poll(board_.now_ns());
        observed_();
    };
}

std::optional<std::string> BoardScenarioTarget::pin_name(std::string_view name) {
    char port = 0;
    unsigned pin = 0;
    if (name == "INT" || name == "CLKOUT" || name == "SCL" || name == "SDA" || name == "TX" ||
        gpio_pin(name, port, pin))
        return std::string(name);
    return std::nullopt;
}

// A frame: start bit (0), the word LSB first, stop bits (1); idle high. Bit
// i begins at start_ns + i * bit_ns, rounded up (as the waveform draws it).
namespace {
int frame_bit(const UsartFrame& f, std::int64_t i) {
    if (i == 0) return 0;
    if (i <= static_cast<std::int64_t>(f.bits)) return (f.word >> (i - 1)) & 1;
    return 1;
}
std::int64_t frame_bit_ns(const UsartFrame& f, std::int64_t i) {
    return f.start_ns + static_cast<std::int64_t>(std::ceil(f.bit_ns * static_cast<double>(i)));
}
std::int64_t frame_bit_at(const UsartFrame& f, std::int64_t t) {
    auto i = static_cast<std::int64_t>(std::floor(static_cast<double>(t - f.start_ns) / f.bit_ns));
    while (i > 0 && frame_bit_ns(f, i) > t) --i;
    while (frame_bit_ns(f, i + 1) <= t) ++i;
    return i;
}
}  // namespace

int BoardScenarioTarget::tx_level(std::int64_t t) const {
    if (!frame_ || t < frame_->start_ns) return 1;
    return frame_bit(*frame_, frame_bit_at(*frame_, t));
}

int BoardScenarioTarget::pin_level(const std::string& pin) {
    if (pin == "INT") return board_.int_line_high() ? 1 : 0;
    if (pin == "SCL") return board_.i2c_wire().high(WireLine::Scl) ? 1 : 0;
    if (pin == "SDA") return board_.i2c_wire().high(WireLine::Sda) ? 1 : 0;
    if (pin == "TX") return tx_level(board_.now_ns());
    if (pin == "CLKOUT") {
        const veskel::vcd::ClkoutState c = chip_.clkout();
        if (!c.enabled) return -1;  // off: high impedance
        if (c.hz == 0) return 0;    // held by STOP
        const veskel::vcd::SquareWave wave{c.hz, c.rising_ns};
        return veskel::vcd::last_edge_at_or_before(wave, board_.now_ns()) % 2 == 0 ? 1 : 0;
    }
    char port = 0;
    unsigned n = 0;
    if (gpio_pin(pin, port, n)) return board_.gpio(port).level(n) ? 1 : 0;
    return -1;
}

std::int64_t BoardScenarioTarget::next_pin_change_ns(const std::string& pin) {
    const std::int64_t now = board_.now_ns();
    if (pin == "CLKOUT") {
        const veskel::vcd::ClkoutState c = chip_.clkout();
        if (!c.enabled || c.hz == 0) return kNever;
        const veskel::vcd::SquareWave wave{c.hz, c.rising_ns};
        return veskel::vcd::edge_ns(wave, veskel::vcd::last_edge_at_or_before(wave, now) + 1);
    }
    if (pin == "TX" && frame_ && now >= frame_->start_ns) {
        const UsartFrame& f = *frame_;
        const std::int64_t at = frame_bit_at(f, now);
        for (std::int64_t i = at + 1; i <= static_cast<std::int64_t>(f.bits) + 1; ++i)
            if (frame_bit(f, i) != frame_bit(f, at)) return frame_bit_ns(f, i);
    }
    return kNever;
}

void BoardScenarioTarget::inject(Fault fault) {
    const std::int64_t now = board_.now_ns();
    switch (fault) {
    case Fault::ChipAbsent: chip_.set_present(false); break;
    case Fault::ChipPresent: chip_.set_present(true); break;
    case Fault::SdaStuckLow: board_.set_i2c_stuck(true); break;
    case Fault::SclStuckLow: board_.i2c_wire().drive(WireLine::Scl, WireDriver::Stuck, true, now); break;
    case Fault::BusRelease:
        board_.set_i2c_stuck(false);
        board_.i2c_wire().drive(WireLine::Scl, WireDriver::Stuck, false, now);
        break;
    case Fault::ChipPowerCycle:
        // No battery: the chip starts again from its power-on state.
        chip_.chip().power_on();
        chip_.written();
        break;
    }
    board_.module_changed_outside();
}

BoardScenario::BoardScenario(const std::string& file, const std::string& junit_file)
    : run_(file, junit_file, BoardScenarioTarget::pin_name, "veskel-fw-emu") {}

void BoardScenario::start(Board& board, ChipModule& chip, veskel::Trace& trace) {
    board_ = &board;
    target_ = std::make_unique<BoardScenarioTarget>(board, chip);
    veskel::scenario::Engine& engine = run_.start(*target_, board.now_ns());
    target_->attach(engine, [this] { observed(); });
    trace.set_observer(this);
    // A GPIO pin changes with a register write (or a line it reads).
    board.on_access = [this, &engine](char rw, std::uint32_t, std::uint32_t) {
        if (rw != 'W') return;
        engine.poll(board_->now_ns());
        observed();
    };
    run_started_ = true;
    observed();
}

std::int64_t BoardScenario::deadline() const {
    const veskel::scenario::Engine& engine = run_.engine_const();
    return engine.finished() ? engine.result().t_ns : engine.next_deadline_ns();
}

bool BoardScenario::turn() {
    run_.engine().advance(board_->now_ns());
    observed();
    return run_.engine().finished();
}

void BoardScenarioTarget::set_chip_time(const veskel::scenario::ChipTime& time) {
    veskel::scenario::set_chip_calendar(chip_.chip(), time);
    chip_.written();
    board_.module_changed_outside();
}

}  // namespace app
}  // namespace board
