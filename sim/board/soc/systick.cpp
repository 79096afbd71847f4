#include "soc/systick.hpp"

namespace board {
inline namespace soc {

using namespace systick;

namespace {
// ARMv7-M B3.3.2. LOAD and VAL reset UNKNOWN on silicon; 0 here.
constexpr RegisterRule kRegisters[] = {
    {CTRL, "CTRL", 0, CTRL_ENABLE | CTRL_TICKINT | CTRL_CLKSOURCE},  // COUNTFLAG: cleared by a read
    {LOAD, "LOAD", 0, 0xFFFFFF},
    {VAL, "VAL", 0, 0},  // any write clears it
    {CALIB, "CALIB", kCalib, 0},
};
constexpr const RegisterRule& rule(std::uint32_t offset) { return kRegisters[offset / 4]; }
static_assert(rule(CALIB).offset == CALIB);
}  // namespace

RegisterTable SysTick::registers() const { return kRegisters; }

void SysTick::reset() {
    reset_registers();
    base_ns_ = time_.ns;
    hz_ = rate_hz();
    next_zero_tick_ = 0;
    next_zero_ns_ = kNever;
}

void SysTick::store(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case CTRL:
        ctrl_ = value & ~CTRL_COUNTFLAG;
        countflag_ = value & CTRL_COUNTFLAG;
        break;
    case LOAD: load_ = value; break;
    case VAL: base_val_ = value; break;
    default: break;  // CALIB is a constant
    }
}

std::uint32_t SysTick::rate_hz() const {
    const std::uint32_t hclk = clocks_.hclk_hz();
    const std::uint32_t hz = (ctrl_ & CTRL_CLKSOURCE) ? hclk : hclk / 8;
    return hz == 0 ? 1 : hz;
}

std::uint32_t SysTick::value_at(std::int64_t t) const {
    if (!(ctrl_ & CTRL_ENABLE)) return base_val_;
    const std::uint64_t e = ns_to_ticks_floor(t - base_ns_, hz_);
    if (e <= base_val_) return static_cast<std::uint32_t>(base_val_ - e);
    if (load_ == 0) return 0;
    const std::uint64_t k = e - base_val_ - 1;
    return static_cast<std::uint32_t>(load_ - k % (static_cast<std::uint64_t>(load_) + 1));
}

void SysTick::schedule() {
    if (!(ctrl_ & CTRL_ENABLE)) {
        next_zero_ns_ = kNever;
        return;
    }
    if (base_val_ > 0)
        next_zero_tick_ = base_val_;
    else if (load_ > 0)
        next_zero_tick_ = static_cast<std::uint64_t>(load_) + 1;
    else {
        next_zero_ns_ = kNever;  // LOAD = 0: the counter stays at 0
        return;
    }
    next_zero_ns_ = base_ns_ + ticks_to_ns_ceil(next_zero_tick_, hz_);
}

void SysTick::rebase(std::int64_t t) {
    base_val_ = value_at(t);
    base_ns_ = t;
    hz_ = rate_hz();
    schedule();
}

void SysTick::clocks_changed() { rebase(time_.ns); }

std::uint32_t SysTick::read(std::uint32_t offset) {
    switch (offset) {
    case CTRL: {
        const std::uint32_t v = ctrl_ | (countflag_ ? CTRL_COUNTFLAG : 0);
        if (countflag_) note_read_side_effect();
        countflag_ = false;  // cleared by the read
        return v;
    }
    case LOAD: return load_;
    case VAL:
        note_read_side_effect();  // changes with time
        return value_at(time_.ns);
    case CALIB: return rule(CALIB).reset;
    default: return 0;
    }
}

void SysTick::write(std::uint32_t offset, std::uint32_t value) {
    const std::int64_t now = time_.ns;
    switch (offset) {
    case CTRL:
        rebase(now);  // freezes the count if ENABLE goes off
        ctrl_ = rule(CTRL).written(ctrl_, value);
        rebase(now);
        break;
    case LOAD:
        // The new reload value is taken at the next wrap.
        rebase(now);
        load_ = rule(LOAD).written(load_, value);
        rebase(now);
        break;
    case VAL:
        // Any write clears the counter and COUNTFLAG.
        countflag_ = false;
        base_val_ = 0;
        base_ns_ = now;
        hz_ = rate_hz();
        schedule();
        break;
    default: break;
    }
}

void SysTick::fire(std::int64_t t) {
    if (t < next_zero_ns_) return;
    const std::uint64_t e = ns_to_ticks_floor(t - base_ns_, hz_);
    // Every 1 -> 0 step up to now: the flag and the exception are set once.
    countflag_ = true;
    if ((ctrl_ & CTRL_TICKINT) && on_tick) on_tick();
    const std::uint64_t period = static_cast<std::uint64_t>(load_) + 1;
    if (load_ == 0) {
        next_zero_ns_ = kNever;
        return;
    }
    if (e >= next_zero_tick_) next_zero_tick_ += ((e - next_zero_tick_) / period + 1) * period;
    next_zero_ns_ = base_ns_ + ticks_to_ns_ceil(next_zero_tick_, hz_);
}

}  // namespace soc
}  // namespace board
