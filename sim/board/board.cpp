#include "board.hpp"

#include <algorithm>

namespace board {

namespace {
// Offsets in the peripheral region (RM memory map)
constexpr std::uint32_t kUsart2 = 0x4400, kI2c1 = 0x5400, kAfio = 0x10000, kGpioA = 0x10800, kGpioB = 0x10C00,
                        kGpioC = 0x11000, kGpioD = 0x11400, kRcc = 0x21000, kFlash = 0x22000;
constexpr std::uint32_t kBlockSize = 0x400;
constexpr unsigned kIntPin = 9;                 // PC9: the RTC's INT
constexpr unsigned kSclPin = 8, kSdaPin = 9;    // PB8/PB9: I2C1 remapped
constexpr unsigned kTxPin = 2;                  // PA2: USART2_TX
}  // namespace

void Board::ModuleTap::start() {
    board_.module_touched_ = true;
    board_.module_->start();
}
bool Board::ModuleTap::address(std::uint8_t a) {
    board_.module_touched_ = true;
    return board_.module_->address(a);
}
bool Board::ModuleTap::write_byte(std::uint8_t b) {
    board_.module_touched_ = true;
    board_.wrote_to_module_ = true;
    const bool ack = board_.module_->write_byte(b);
    board_.capture_clkout(board_.time_.ns);   // a write may have reprogrammed CLKOUT
    return ack;
}
std::uint8_t Board::ModuleTap::read_byte(bool ack) {
    board_.module_touched_ = true;
    return board_.module_->read_byte(ack);
}
void Board::ModuleTap::stop() {
    board_.module_touched_ = true;
    board_.module_->stop();
}

Board::Board(const Config& config, veskel::Trace* trace)
    : timebase_(rcc::kHsiHz),
      module_(nullptr),
      trace_(trace),
      rcc_(time_, config.crystal_fitted),
      i2c1_(time_, rcc_),
      usart2_(time_, rcc_),
      systick_(time_, rcc_) {
    slots_ = {{
        {kUsart2, &usart2_, Bus::Apb1, rcc::APB1_USART2},
        {kI2c1, &i2c1_, Bus::Apb1, rcc::APB1_I2C1},
        {kAfio, &afio_, Bus::Apb2, rcc::APB2_AFIO},
        {kGpioA, &gpio_[0], Bus::Apb2, rcc::APB2_IOPA},
        {kGpioB, &gpio_[1], Bus::Apb2, rcc::APB2_IOPB},
        {kGpioC, &gpio_[2], Bus::Apb2, rcc::APB2_IOPC},
        {kGpioD, &gpio_[3], Bus::Apb2, rcc::APB2_IOPD},
        {kRcc, &rcc_, Bus::Ahb, 0},
        {kFlash, &flash_, Bus::Ahb, 0},
    }};

    rcc_.on_clocks_changed = [this] { clocks_changed(); };
    rcc_.on_reset_lines = [this] { reset_lines_changed(); };
    rcc_.irq = [this](bool level) { nvic_.set_irq_level(irq::RCC, level); };
    systick_.on_tick = [this] { nvic_.set_pending(exc::SysTick); };
    i2c1_.irq_event = [this](bool level) { nvic_.set_irq_level(irq::I2C1_EV, level); };
    i2c1_.irq_error = [this](bool level) { nvic_.set_irq_level(irq::I2C1_ER, level); };
    usart2_.irq = [this](bool level) { nvic_.set_irq_level(irq::USART2, level); };
    nvic_.on_system_reset = [this] { reset_request_ = true; };

    i2c1_.wire_target = [this]() -> I2cTarget* { return i2c1_reaches_module() ? &tap_ : nullptr; };
    i2c1_.on_transfer = [this](std::int64_t t, const veskel::WireTransfer& transfer) {
        if (trace_) trace_->i2c(t, transfer);
        if (wrote_to_module_ && on_rtc_written) on_rtc_written();
        wrote_to_module_ = false;
    };
    i2c1_.on_wire = [this](const veskel::vcd::I2cSlot& slot) {
        if (capture_ && i2c1_on_pins()) capture_->i2c(slot);
    };
    usart2_.on_frame_start = [this](const veskel::vcd::UartFrame& frame) {
        if (capture_ && usart2_reaches_console()) capture_->uart_frame(frame);
    };
    usart2_.on_byte = [this](std::uint8_t byte) {
        if (usart2_reaches_console() && console) console(byte);
    };

    // The board's pull-ups on the I2C lines; PC9 has only the MCU's own pull-up.
    gpio_[1].environment = [](unsigned pin) {
        PinEnvironment env;
        env.external_pull_up = pin == kSclPin || pin == kSdaPin;
        return env;
    };
    gpio_[2].environment = [this](unsigned pin) {
        PinEnvironment env;
        env.driven_low = pin == kIntPin && !int_high_;
        return env;
    };

}

void Board::attach_module(RtcModule* module) {
    module_ = module;
    int_high_ = true;
    next_int_ns_ = kNever;
    if (module_) {
        int_high_ = module_->int_released();
        next_int_ns_ = module_->next_int_change_ns();
    }
}

void Board::reset_peripherals() {
    for (auto& slot : slots_) slot.model->reset();
    systick_.reset();
    nvic_.reset();
    clocks_changed();
    capture_int(time_.ns);
    ++activity_;
}

bool Board::i2c1_on_pins() {
    if (!afio_.i2c1_remapped()) return false;
    const GpioPort& b = gpio_[1];
    return b.mode(kSclPin) == PinMode::AfOpenDrain && b.mode(kSdaPin) == PinMode::AfOpenDrain;
}

bool Board::i2c1_reaches_module() { return module_ && i2c1_on_pins(); }

void Board::attach_capture(veskel::vcd::Capture* capture) {
    capture_ = capture;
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

void Board::capture_clkout(std::int64_t t) {
    if (capture_) capture_->clkout(t, module_ ? module_->clkout() : veskel::vcd::ClkoutState{});
}

bool Board::usart2_reaches_console() {
    if (afio_.usart2_remapped()) return false;
    const PinMode m = gpio_[0].mode(kTxPin);
    return m == PinMode::AfPushPull || m == PinMode::AfOpenDrain;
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
}

void Board::sync() {
    const std::int64_t now = timebase_.now_ns();
    Peripheral* timed[] = {&rcc_, &i2c1_, &usart2_, &systick_};
    for (;;) {
        std::int64_t t = next_int_ns_;
        Peripheral* first = nullptr;
        for (Peripheral* p : timed) {
            const std::int64_t e = p->next_event_ns();
            if (e < t) {
                t = e;
                first = p;
            }
        }
        if (t > now) break;
        time_.ns = t;
        if (first) first->fire(t);
        if (!first || module_touched_) {
            module_touched_ = false;
            refresh_int_line(t);
        }
        ++activity_;
    }
    time_.ns = now;
    if (capture_) capture_->settle(std::min(now, i2c1_.wire_busy_since()));
}

std::int64_t Board::next_event_ns() const {
    return std::min({next_int_ns_, rcc_.next_event_ns(), i2c1_.next_event_ns(), usart2_.next_event_ns(),
                     systick_.next_event_ns()});
}

void Board::after_access(Peripheral* model, bool is_write) {
    if (is_write || (model && model->take_read_side_effect())) ++activity_;
    if (is_write && model == &gpio_[2]) capture_int(time_.ns);   // PC9's pull resistor may have changed
    if (module_touched_) {
        module_touched_ = false;
        refresh_int_line(time_.ns);
    }
}

std::uint32_t Board::periph_read(std::uint32_t offset, unsigned size) {
    sync();
    ++register_reads_;
    const Slot* slot = slot_for(offset);
    std::uint32_t word = 0;
    if (slot && clocked(*slot)) word = slot->model->read((offset - slot->base) & ~3u);
    after_access(slot ? slot->model : nullptr, false);
    const unsigned shift = 8 * (offset & 3);
    const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
    return (word >> shift) & mask;
}

void Board::periph_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    sync();
    const Slot* slot = slot_for(offset);
    if (slot && clocked(*slot)) {
        // A narrow write reaches the register as a word with the other lanes zero.
        const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
        slot->model->write((offset - slot->base) & ~3u, (value & mask) << (8 * (offset & 3)));
        if (slot->model == &flash_) flash_too_slow_ = flash_.too_slow_for(rcc_.sysclk_hz());
    }
    after_access(slot ? slot->model : nullptr, true);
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
    return (word >> shift) & mask;
}

void Board::scs_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    sync();
    const std::uint32_t aligned = offset & ~3u;
    const unsigned shift = 8 * (offset & 3);
    const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
    if (aligned >= map::kSysTickOffset && aligned < map::kSysTickOffset + 0x10) {
        systick_.write(aligned - map::kSysTickOffset, (value & mask) << shift);
    } else {
        nvic_.write(aligned, (value & mask) << shift, mask << shift);
    }
    ++activity_;
}

}  // namespace board
