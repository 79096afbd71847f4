#include "board/board.hpp"

#include <string>

namespace board {
inline namespace wiring {

using namespace map::periph;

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
        {.base = kUsart2, .model = &usart2_, .bus = Bus::Apb1, .bit = rcc::APB1_USART2, .name = "USART2"},
        {.base = kI2c1, .model = &i2c1_, .bus = Bus::Apb1, .bit = rcc::APB1_I2C1, .name = "I2C1"},
        {.base = kAfio, .model = &afio_, .bus = Bus::Apb2, .bit = rcc::APB2_AFIO, .name = "AFIO"},
        {.base = kGpioA, .model = &gpio_[0], .bus = Bus::Apb2, .bit = rcc::APB2_IOPA, .name = "GPIOA"},
        {.base = kGpioB, .model = &gpio_[1], .bus = Bus::Apb2, .bit = rcc::APB2_IOPB, .name = "GPIOB"},
        {.base = kGpioC, .model = &gpio_[2], .bus = Bus::Apb2, .bit = rcc::APB2_IOPC, .name = "GPIOC"},
        {.base = kGpioD, .model = &gpio_[3], .bus = Bus::Apb2, .bit = rcc::APB2_IOPD, .name = "GPIOD"},
        {.base = kRcc, .model = &rcc_, .bus = Bus::Ahb, .bit = 0, .name = "RCC"},
        {.base = kFlash, .model = &flash_, .bus = Bus::Ahb, .bit = 0, .name = "FLASH"},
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
    // Interrupt request lines to their NVIC inputs.
    const struct {
        IrqLine& line;
        int irq;
    } irq_lines[] = {
        {.line = rcc_.irq, .irq = irq::RCC},
        {.line = i2c1_.irq_event, .irq = irq::I2C1_EV},
        {.line = i2c1_.irq_error, .irq = irq::I2C1_ER},
        {.line = usart2_.irq, .irq = irq::USART2},
    };
    for (const auto& wire : irq_lines) wire.line = [this, n = wire.irq](bool level) { nvic_.set_irq_level(n, level); };
    systick_.on_tick = [this] { nvic_.set_pending(exc::SysTick); };
    nvic_.on_system_reset = [this] { reset_request_ = true; };

    i2c1_.wire_target = [this]() -> I2cTarget* { return i2c1_reaches_module() ? &tap_ : nullptr; };
    i2c1_.restored_target = &tap_;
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
        if (on_terminal_byte) on_terminal_byte(framing_error ? 0 : byte);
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

void Board::attach_capture(veskel::vcd::Capture* capture) {
    capture_ = capture;
    capture_holds(time_.ns);
    capture_int(time_.ns);
    capture_clkout(time_.ns);
}

void Board::clocks_changed() {
    timebase_.set_core_hz(rcc_.hclk_hz());
    systick_.clocks_changed();
    flash_too_slow_ = flash_.too_slow_for(rcc_.sysclk_hz());
}

}  // namespace wiring
}  // namespace board
