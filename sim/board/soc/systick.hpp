// SysTick of the Cortex-M3: a 24-bit down counter on HCLK (CLKSOURCE=1) or on
// the HCLK/8 reference that RCC provides (CLKSOURCE=0).
#pragma once

#include <cstdint>
#include <functional>

#include "soc/peripheral.hpp"

namespace board {
inline namespace soc {

namespace systick {
// Offsets from 0xE000E010
constexpr std::uint32_t CTRL = 0x0, LOAD = 0x4, VAL = 0x8, CALIB = 0xC;
constexpr std::uint32_t CTRL_ENABLE = 1u << 0, CTRL_TICKINT = 1u << 1, CTRL_CLKSOURCE = 1u << 2,
                        CTRL_COUNTFLAG = 1u << 16;
constexpr std::uint32_t kCalib = 9000;  // TENMS: 1 ms at the 9 MHz reference (72 MHz / 8)
}  // namespace systick

class SysTick final : public Peripheral {
public:
    SysTick(const BusTime& time, const ClockTree& clocks) : time_(time), clocks_(clocks) { reset(); }

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::int64_t next_event_ns() const override { return next_zero_ns_; }
    void fire(std::int64_t t_ns) override;
    void reset() override;
    RegisterTable registers() const override;

    // Counting with TICKINT and a reload value: every wrap pends SysTick.
    bool ticking() const {
        return (ctrl_ & systick::CTRL_ENABLE) && (ctrl_ & systick::CTRL_TICKINT) && load_ > 0 &&
               next_zero_ns_ != kNever;
    }
    // While ticking() and nothing is written: the time of the wrap n after the next one.
    std::int64_t zero_ns(std::uint64_t n) const {
        if (const std::int64_t spacing = whole_spacing_ns(); spacing != 0)
            return next_zero_ns_ + static_cast<std::int64_t>(n * static_cast<std::uint64_t>(spacing));
        return base_ns_ + ticks_to_ns_ceil(next_zero_tick_ + n * (std::uint64_t{load_} + 1), hz_);
    }
    // The wraps' spacing when it is a whole number of ns (1 ms at 9 MHz), else 0.
    std::int64_t whole_spacing_ns() const {
        const std::uint64_t period = std::uint64_t{load_} + 1;
        return period * kNsPerSecond % hz_ == 0 ? static_cast<std::int64_t>(period * kNsPerSecond / hz_) : 0;
    }

    // HCLK changed: the count so far stays, the rate changes from now on.
    void clocks_changed();

    // The counter reached 0 with TICKINT set: SysTick becomes pending.
    std::function<void()> on_tick;

    template <class Io>
    void state(Io& io) {
        peripheral_state(io);
        io("ctrl", ctrl_), io("load", load_), io("countflag", countflag_), io("base_val", base_val_);
        io("base_ns", base_ns_), io("hz", hz_), io("next_zero_tick", next_zero_tick_),
            io("next_zero_ns", next_zero_ns_);
        if (hz_ == 0) io.fail("is 0");
    }

private:
    void store(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t rate_hz() const;
    std::uint32_t value_at(std::int64_t t) const;
    void rebase(std::int64_t t);
    void schedule();

    const BusTime& time_;
    const ClockTree& clocks_;
    std::uint32_t ctrl_ = 0, load_ = 0;
    bool countflag_ = false;
    // While enabled the counter is base_val_ at base_ns_ and counts at hz_.
    std::uint32_t base_val_ = 0;
    std::int64_t base_ns_ = 0;
    std::uint32_t hz_ = 1;
    std::uint64_t next_zero_tick_ = 0;  // ticks after base_ns_ of the next 1 -> 0 step
    std::int64_t next_zero_ns_ = kNever;
};

}  // namespace soc
}  // namespace board
