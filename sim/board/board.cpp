#include "board.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace board {

namespace {
// Offsets in the peripheral region (RM memory map)
constexpr std::uint32_t kUsart2 = 0x4400, kI2c1 = 0x5400, kAfio = 0x10000, kGpioA = 0x10800, kGpioB = 0x10C00,
                        kGpioC = 0x11000, kGpioD = 0x11400, kRcc = 0x21000, kFlash = 0x22000;
constexpr std::uint32_t kBlockSize = 0x400;
constexpr unsigned kIntPin = 9;               // PC9: the RTC's INT
constexpr unsigned kSclPin = 8, kSdaPin = 9;  // PB8/PB9: I2C1 remapped
constexpr unsigned kTxPin = 2;                // PA2: USART2_TX
}  // namespace

void Board::ModuleTap::start() {
    board_.module_touched_ = true;
    on_its_own_ = false;
    board_.module_->start();
    drive_sda();
}
bool Board::ModuleTap::address(std::uint8_t a) {
    board_.module_touched_ = true;
    const bool ack = board_.module_->address(a);
    drive_sda();
    return ack;
}
bool Board::ModuleTap::write_byte(std::uint8_t b) {
    board_.module_touched_ = true;
    board_.wrote_to_module_ = true;
    const bool ack = board_.module_->write_byte(b);
    board_.capture_clkout(board_.time_.ns);  // a write may have reprogrammed CLKOUT
    return ack;
}
std::uint8_t Board::ModuleTap::read_byte(bool ack) {
    board_.module_touched_ = true;
    const std::uint8_t v = board_.module_->read_byte(ack);
    drive_sda();
    return v;
}
void Board::ModuleTap::stop() {
    board_.module_touched_ = true;
    on_its_own_ = false;
    board_.module_->stop();
    drive_sda();
}

// Between the master's byte-level calls SDA carries the first bit of the byte
// the module sends next (a 0 holds the line low).
void Board::ModuleTap::drive_sda() {
    bool low = false;
    if (board_.module_) {
        const auto next = board_.module_->byte_on_sda();
        if (next) byte_ = *next;
        low = next && !(byte_ & 0x80);
        if (on_its_own_) low = next && bit_ < 8 && !((byte_ >> (7 - bit_)) & 1);
    }
    board_.wire_.drive(WireLine::Sda, WireDriver::Target, low, board_.time_.ns);
}

// The master's STOP did not reach the module, SCL is high: the MSB of the next
// byte has been clocked; the module waits for SCL to fall.
void Board::ModuleTap::left_without_stop() {
    on_its_own_ = true;
    bit_ = 0;
    acked_ = false;
    drive_sda();
}

void Board::ModuleTap::line_changed(WireLine line, bool high) {
    if (!on_its_own_ || !board_.module_) return;
    const I2cWire& w = board_.wire_;
    if (line == WireLine::Sda) {
        if (!w.high(WireLine::Scl)) return;  // data changing while SCL is low
        board_.module_touched_ = true;
        on_its_own_ = false;
        if (high)
            board_.module_->stop();
        else
            board_.module_->start();
        drive_sda();
        return;
    }
    if (!high) {  // SCL fell: the next bit goes out
        if (bit_ < 8)
            ++bit_;
        else if (bit_ == 9) {
            if (!acked_) {  // NACKed: SDA stays released until START or STOP
                bit_ = 10;
                drive_sda();
                return;
            }
            bit_ = 0;
        }
        drive_sda();
        return;
    }
    if (bit_ == 8) {  // SCL rose in the ACK slot: the master's answer
        acked_ = !w.high(WireLine::Sda);
        board_.module_touched_ = true;
        board_.module_->read_byte(acked_);
        bit_ = 9;
    }
}

Board::Board(const Config& config, veskel::Trace* trace)
    : timebase_(rcc::kHsiHz),
      module_(nullptr),
      trace_(trace),
      strict_(config.strict),
      rcc_(time_, config.crystal_fitted),
      i2c1_(time_, rcc_),
      usart2_(time_, rcc_),
      terminal_(config.terminal_baud),
      systick_(time_, rcc_) {
    slots_ = {{
        {kUsart2, &usart2_, Bus::Apb1, rcc::APB1_USART2, "USART2"},
        {kI2c1, &i2c1_, Bus::Apb1, rcc::APB1_I2C1, "I2C1"},
        {kAfio, &afio_, Bus::Apb2, rcc::APB2_AFIO, "AFIO"},
        {kGpioA, &gpio_[0], Bus::Apb2, rcc::APB2_IOPA, "GPIOA"},
        {kGpioB, &gpio_[1], Bus::Apb2, rcc::APB2_IOPB, "GPIOB"},
        {kGpioC, &gpio_[2], Bus::Apb2, rcc::APB2_IOPC, "GPIOC"},
        {kGpioD, &gpio_[3], Bus::Apb2, rcc::APB2_IOPD, "GPIOD"},
        {kRcc, &rcc_, Bus::Ahb, 0, "RCC"},
        {kFlash, &flash_, Bus::Ahb, 0, "FLASH"},
    }};
    // A rule broken: "T WARN I2C1 CCR written while PE=1"; under --strict the
    // access (or, for a clock that changed in time, the block) takes a bus error.
    for (Slot& slot : slots_) {
        slot.model->on_violation = [this, &slot](std::string_view what) {
            const std::string line = std::string(slot.name) + " " + std::string(what);
            if (trace_) trace_->event(time_.ns, "WARN", line);
            if (on_warning) on_warning(line);
            const bool in_access =
                in_access_ && access_address_ >= slot.base && access_address_ < slot.base + kBlockSize;
            bus_error(map::kPeriphBase + (in_access ? access_address_ : slot.base), in_access && access_is_write_);
        };
    }

    rcc_.on_clocks_changed = [this] { clocks_changed(); };
    rcc_.on_reset_lines = [this] { reset_lines_changed(); };
    rcc_.irq = [this](bool level) { nvic_.set_irq_level(irq::RCC, level); };
    systick_.on_tick = [this] { nvic_.set_pending(exc::SysTick); };
    i2c1_.irq_event = [this](bool level) { nvic_.set_irq_level(irq::I2C1_EV, level); };
    i2c1_.irq_error = [this](bool level) { nvic_.set_irq_level(irq::I2C1_ER, level); };
    usart2_.irq = [this](bool level) { nvic_.set_irq_level(irq::USART2, level); };
    nvic_.on_system_reset = [this] { reset_request_ = true; };

    i2c1_.wire_target = [this]() -> I2cTarget* { return i2c1_reaches_module() ? &tap_ : nullptr; };
    i2c1_.drive_lines = [this](bool, bool, std::int64_t t) { refresh_wire(t); };
    i2c1_.on_stop_blocked = [this](std::int64_t t) {
        if (trace_) trace_->event(t, "I2C1", "STOP not on the wire: SDA held low");
        if (module_) tap_.left_without_stop();
    };
    gpio_[1].on_output_changed = [this] { refresh_wire(time_.ns); };
    afio_.on_remap = [this] { refresh_wire(time_.ns); };
    wire_.add_observer([this](WireLine line, bool high, std::int64_t t) {
        if (i2c1_on_board_pins()) i2c1_.lines_changed(wire_.high(WireLine::Scl), wire_.high(WireLine::Sda), t);
        tap_.line_changed(line, high);
    });
    if (config.i2c_stuck) set_i2c_stuck(true);
    i2c1_.set_dead(config.i2c1_dead);
    i2c1_.on_transfer = [this](std::int64_t t, const veskel::WireTransfer& transfer) {
        if (trace_) trace_->i2c(t, transfer);
        if (wrote_to_module_ && on_rtc_written) on_rtc_written();
        wrote_to_module_ = false;
    };
    i2c1_.on_wire = [this](const veskel::vcd::I2cSlot& slot) {
        if (capture_ && i2c1_on_pins()) capture_->i2c(slot);
    };
    usart2_.on_frame = [this](const UsartFrame& frame) {
        if (!usart2_reaches_console()) return;
        if (on_tx_frame) on_tx_frame(frame);
        frame_to_terminal(frame);
        if (capture_) capture_->uart_frame({frame.start_ns, frame.word, frame.bits, frame.bit_ns});
    };
    // A raw-mode Linux terminal reads a character with a framing error as NUL.
    terminal_.on_byte = [this](std::uint8_t byte, bool framing_error) {
        if (console) console(framing_error ? 0 : byte);
    };

    // The board's pull-ups on the I2C lines, which everyone on the bus may pull
    // low; PC9 has only the MCU's own pull-up.
    gpio_[1].environment = [this](unsigned pin) {
        PinEnvironment env;
        if (pin == kSclPin || pin == kSdaPin) {
            env.external_pull_up = true;
            env.driven_low = wire_.low_apart_from(pin == kSclPin ? WireLine::Scl : WireLine::Sda, WireDriver::Gpio);
        }
        return env;
    };
    gpio_[2].environment = [this](unsigned pin) {
        PinEnvironment env;
        env.driven_low = pin == kIntPin && !int_high_;
        return env;
    };
}

void Board::attach_module(RtcModule* module) {
    next_event_known_ = false;
    module_ = module;
    int_high_ = true;
    next_int_ns_ = kNever;
    if (module_) {
        int_high_ = module_->int_released();
        next_int_ns_ = module_->next_int_change_ns();
    }
}

void Board::reset_peripherals() {
    next_event_known_ = false;
    for (auto& slot : slots_) slot.model->reset();
    systick_.reset();
    nvic_.reset();
    clocks_changed();
    capture_int(time_.ns);
    refresh_wire(time_.ns);
    ++activity_;
}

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

void Board::attach_capture(veskel::vcd::Capture* capture) {
    capture_ = capture;
    capture_holds(time_.ns);
    capture_int(time_.ns);
    capture_clkout(time_.ns);
}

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

void Board::clocks_changed() {
    timebase_.set_core_hz(rcc_.hclk_hz());
    systick_.clocks_changed();
    flash_too_slow_ = flash_.too_slow_for(rcc_.sysclk_hz());
}

void Board::reset_lines_changed() {
    for (auto& slot : slots_) {
        if (slot.bit == 0) continue;
        const std::uint32_t rst = slot.bus == Bus::Apb1 ? rcc_.apb1rstr() : rcc_.apb2rstr();
        if (rst & slot.bit) slot.model->reset();
    }
    refresh_wire(time_.ns);
}

bool Board::clocked(const Slot& slot) const {
    switch (slot.bus) {
    case Bus::Ahb: return true;
    case Bus::Apb1: return (rcc_.apb1enr() & slot.bit) && !(rcc_.apb1rstr() & slot.bit);
    case Bus::Apb2: return (rcc_.apb2enr() & slot.bit) && !(rcc_.apb2rstr() & slot.bit);
    }
    return false;
}

const Board::Slot* Board::slot_for(std::uint32_t offset) const {
    for (const auto& slot : slots_)
        if (offset >= slot.base && offset < slot.base + kBlockSize) return &slot;
    return nullptr;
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

void Board::sync() {
    const std::int64_t now = timebase_.now_ns();
    if (next_event_known_ && next_event_ > now) {
        time_.ns = now;
        if (capture_) capture_->settle(std::min(now, i2c1_.wire_busy_since()));
        return;
    }
    Peripheral* timed[] = {&rcc_, &i2c1_, &usart2_, &systick_};
    for (;;) {
        std::int64_t t = next_int_ns_;
        Peripheral* first = nullptr;
        bool terminal = false;
        if (terminal_.next_event_ns() < t) {
            t = terminal_.next_event_ns();
            terminal = true;
        }
        for (Peripheral* p : timed) {
            const std::int64_t e = p->next_event_ns();
            if (e < t) {
                t = e;
                first = p;
                terminal = false;
            }
        }
        if (t > now) {
            next_event_ = std::min(t, outside_event_ns_);
            next_event_known_ = true;
            break;
        }
        time_.ns = t;
        if (first == &systick_) {
            // Every wrap before the next other event at once: a long jump costs
            // one call, not one per period (the pending bit is set once anyway).
            std::int64_t other = std::min(next_int_ns_, terminal_.next_event_ns());
            for (Peripheral* p : timed)
                if (p != &systick_) other = std::min(other, p->next_event_ns());
            first->fire(other > now ? now : other - 1);
        } else if (first) {
            first->fire(t);
        } else if (terminal) {
            terminal_.fire(t);
        }
        if (first == &i2c1_) capture_holds(t);
        if ((!first && !terminal) || module_touched_) {
            module_touched_ = false;
            refresh_int_line(t);
        }
        ++activity_;
    }
    time_.ns = now;
    if (capture_) capture_->settle(std::min(now, i2c1_.wire_busy_since()));
}

std::int64_t Board::next_event_ns() const {
    if (!next_event_known_) {
        next_event_ = std::min(next_event_ns_besides_systick(), systick_.next_event_ns());
        next_event_known_ = true;
    }
    return next_event_;
}

std::int64_t Board::next_event_ns_besides_systick() const {
    return std::min({next_int_ns_, rcc_.next_event_ns(), i2c1_.next_event_ns(), usart2_.next_event_ns(),
                     terminal_.next_event_ns(), outside_event_ns_});
}

void Board::module_changed_outside() {
    next_int_ns_ = time_.ns;  // the next sync() looks at INT
    next_event_known_ = false;
    capture_clkout(time_.ns);
    capture_holds(time_.ns);
    ++activity_;
}

// A read that changed nothing (no side effect) moved no event either.
void Board::after_access(Peripheral* model, bool is_write) {
    if (is_write || (model && model->take_read_side_effect())) {
        ++activity_;
        next_event_known_ = false;
    }
    if (is_write && model == &gpio_[2]) capture_int(time_.ns);  // PC9's pull resistor may have changed
    if (is_write) capture_holds(time_.ns);                      // PB8/PB9 outputs, I2C1 (a STOP let through)
    if (module_touched_) {
        module_touched_ = false;
        refresh_int_line(time_.ns);
    }
}

void Board::bus_error(std::uint32_t address, bool is_write) {
    if (strict_ && !bus_error_.pending) bus_error_ = BusError{true, address, is_write};
}

void Board::unmapped(std::uint32_t offset, bool is_write) {
    char rest[24];
    std::snprintf(rest, sizeof rest, "%c 0x%08x", is_write ? 'W' : 'R', map::kPeriphBase + offset);
    if (trace_) trace_->event(time_.ns, "UNMAPPED", rest);
    bus_error(map::kPeriphBase + offset, is_write);
}

std::uint32_t Board::periph_read(std::uint32_t offset, unsigned size) {
    sync();  // what the events up to now bring about is not this access's doing
    in_access_ = true;
    ++register_reads_;
    access_address_ = offset;
    access_is_write_ = false;
    const Slot* slot = slot_for(offset);
    std::uint32_t word = 0;
    const std::uint32_t in_block = slot ? (offset - slot->base) & ~3u : 0;
    if (!slot || !slot->model->has_register(in_block))
        unmapped(offset, false);
    else if (clocked(*slot))
        word = slot->model->read(in_block);
    after_access(slot ? slot->model : nullptr, false);
    in_access_ = false;
    const unsigned shift = 8 * (offset & 3);
    const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
    const std::uint32_t value = (word >> shift) & mask;
    if (on_access) on_access('R', map::kPeriphBase + offset, value);
    return value;
}

void Board::periph_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    sync();
    in_access_ = true;
    access_address_ = offset;
    access_is_write_ = true;
    const Slot* slot = slot_for(offset);
    if (!slot || !slot->model->has_register((offset - slot->base) & ~3u)) {
        unmapped(offset, true);
    } else if (clocked(*slot)) {
        // A narrow write reaches the register as a word with the other lanes zero.
        const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
        slot->model->write((offset - slot->base) & ~3u, (value & mask) << (8 * (offset & 3)));
        if (slot->model == &flash_) flash_too_slow_ = flash_.too_slow_for(rcc_.sysclk_hz());
    }
    after_access(slot ? slot->model : nullptr, true);
    in_access_ = false;
    next_event_known_ = false;
    // Once the write has taken effect (a pin it drives reads its new level).
    if (on_access) on_access('W', map::kPeriphBase + offset, value);
}

std::uint32_t Board::scs_read(std::uint32_t offset, unsigned size) {
    sync();
    ++register_reads_;
    const std::uint32_t aligned = offset & ~3u;
    std::uint32_t word;
    if (aligned >= map::kSysTickOffset && aligned < map::kSysTickOffset + 0x10) {
        word = systick_.read(aligned - map::kSysTickOffset);
        after_access(&systick_, false);
    } else {
        word = nvic_.read(aligned);
    }
    const unsigned shift = 8 * (offset & 3);
    const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
    const std::uint32_t value = (word >> shift) & mask;
    if (on_access) on_access('R', map::kScsBase + offset, value);
    return value;
}

void Board::scs_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    sync();
    if (on_access) on_access('W', map::kScsBase + offset, value);
    const std::uint32_t aligned = offset & ~3u;
    const unsigned shift = 8 * (offset & 3);
    const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
    if (aligned >= map::kSysTickOffset && aligned < map::kSysTickOffset + 0x10) {
        systick_.write(aligned - map::kSysTickOffset, (value & mask) << shift);
        next_event_known_ = false;
    } else {
        nvic_.write(aligned, (value & mask) << shift, mask << shift);  // moves no event
    }
    ++activity_;
}

}  // namespace board
