#include "pcf8563_model.hpp"

#include <algorithm>
#include <limits>

#include "registers.hpp"
#include "wide_int.hpp"

namespace pcf8563sim {

namespace {

constexpr std::int64_t kCyclesPerSecond = 32768;
// After STOP is cleared the first 1 Hz tick comes 0.507813 .. 0.507935 s
// later (the stages F0/F1 run free); the model uses 16642 cycles = 0.50787 s.
constexpr std::int32_t kStopReleaseFirstTick = 16642;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// Power-on pattern. Time, alarm values and the timer value are undefined on
// the real chip; the model starts them from 00:00:00, day 01, weekday 0,
// month 01, year 00, century 0, alarm values 0 and timer value 0, the
// pattern that several real lots show. Control bits follow the datasheet:
// TESTC = 1, VL = 1, all AE = 1, FE = 1 FD = 00, TE = 0 TD = 11.
constexpr std::array<std::uint8_t, kRegisterCount> kPowerOn = {
    0x08, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x03, 0x00,
};

// One step of a BCD field. Values outside the datasheet's range are kept as
// stored and counted digit by digit (units 9 or F roll to 0 and carry into
// the tens, which wrap within their bits); the field carries out only when
// it equals its maximum. The datasheet does not say what the real counters
// do with such values.
bool step_bcd(std::uint8_t& value, std::uint8_t max, std::uint8_t min, std::uint8_t tens_mask) {
    if (value == max) {
        value = min;
        return true;
    }
    unsigned units = value & 0x0F;
    unsigned tens = (value >> 4) & tens_mask;
    if (units == 9 || units == 0x0F) {
        units = 0;
        tens = (tens + 1) & tens_mask;
    } else {
        ++units;
    }
    value = static_cast<std::uint8_t>(tens << 4 | units);
    return false;
}

std::int64_t floor_div(Int128 num, Int128 den) {
    Int128 q = num / den;
    if ((num % den != 0) && ((num < 0) != (den < 0))) q = q - 1;
    return static_cast<std::int64_t>(q);
}

}  // namespace

Chip::Chip(const Clock& clock, UnusedBits unused) : clock_(clock), unused_(unused) {
    ref_ns_ = clock_.now_ns();
    power_on();
}

void Chip::power_on() {
    advance();
    regs_ = kPowerOn;
    timer_count_ = 0;
    timer_phase_ = 0;
    divider_ = 0;
    pending_tick_ = false;
    frozen_ = false;
    bus_ = Bus::Idle;
    pulse_end_ = cycles_;
    pointer_ = 0;
}

// ---------------------------------------------------------------- time keeping

std::int64_t Chip::cycles_at(std::int64_t ns) const {
    // Within 2^47 ns (39 h) of the reference 64-bit arithmetic is exact.
    constexpr std::int64_t kNarrow = std::int64_t{1} << 47;
    std::int64_t since_ref = 0;
    if (!__builtin_sub_overflow(ns, ref_ns_, &since_ref) && since_ref >= 0 && since_ref < kNarrow)
        return (since_ref * kCyclesPerSecond + ref_frac_) / kNsPerSecond;
    const Int128 t = (static_cast<Int128>(ns) - ref_ns_) * kCyclesPerSecond + ref_frac_;
    return floor_div(t, kNsPerSecond);
}

std::int64_t Chip::ns_at_cycle(std::int64_t cycle) const {
    // The first clock instant whose cycle count reaches `cycle`.
    const Int128 num = static_cast<Int128>(cycle) * kNsPerSecond - ref_frac_;
    const Int128 ns = ref_ns_ - static_cast<Int128>(floor_div(-num, kCyclesPerSecond));
    if (ns >= kNever) return kNever - 1;
    return static_cast<std::int64_t>(ns);
}

void Chip::advance() { advance_to(clock_.now_ns()); }

void Chip::advance_to(std::int64_t now_ns) {
    if (now_ns == last_now_ns_) return;  // several calls per transfer at one instant
    last_now_ns_ = now_ns;
    const std::int64_t target = cycles_at(now_ns);
    if (target > cycles_) run_cycles(target - cycles_);
}

void Chip::run_cycles(std::int64_t cycles) {
    // STOP holds the divider, and with it the timer's sources.
    if (regs_[reg::kControl1] & reg::kStop) {
        cycles_ += cycles;
        return;
    }
    run_timer(cycles);
    const std::int64_t total = divider_ + cycles;
    const std::int64_t ticks = total / kCyclesPerSecond;
    divider_ = static_cast<std::int32_t>(total % kCyclesPerSecond);
    if (ticks > 0) {
        if (frozen_)
            pending_tick_ = true;  // only one tick is held; the rest are lost
        else
            apply_ticks(ticks);
    }
    cycles_ += cycles;
}

bool Chip::timer_running() const { return (regs_[reg::kTimerControl] & reg::kTe) && regs_[reg::kTimer] != 0; }

std::int64_t Chip::timer_period_cycles() const {
    switch (regs_[reg::kTimerControl] & reg::kFreqSelect) {
    case 0: return 8;                       // 4096 Hz
    case 1: return 512;                     // 64 Hz
    case 2: return kCyclesPerSecond;        // 1 Hz
    default: return 60 * kCyclesPerSecond;  // 1/60 Hz
    }
}

std::int64_t Chip::pulse_width_cycles() const {
    const bool single = regs_[reg::kTimer] == 1;
    switch (regs_[reg::kTimerControl] & reg::kFreqSelect) {
    case 0: return single ? 4 : 8;      // 1/8192 s, 1/4096 s
    case 1: return single ? 256 : 512;  // 1/128 s, 1/64 s
    default: return 512;                // 1/64 s
    }
}

// The timer counts source periods of its own prescaler, fed by the same
// 32.768 kHz crystal as the time chain and restarted when the timer is
// started, so the first period is exactly n source periods.
void Chip::run_timer(std::int64_t cycles) {
    if (!timer_running()) return;
    const std::int64_t n = regs_[reg::kTimer];
    const std::int64_t period = timer_period_cycles();
    if (timer_count_ == 0 || timer_count_ > n) timer_count_ = static_cast<std::uint8_t>(n);
    const std::int64_t phase = timer_phase_;
    const std::int64_t edges = (phase + cycles) / period;
    timer_phase_ = (phase + cycles) % period;
    if (edges == 0) return;
    const std::int64_t steps = (n - timer_count_) + edges;
    timer_count_ = static_cast<std::uint8_t>(n - steps % n);
    if (steps >= n) {
        regs_[reg::kControl2] |= reg::kTf;
        const std::int64_t last_end_edge = edges - steps % n;  // 1-based
        const std::int64_t end_cycle = cycles_ + (period - phase) + (last_end_edge - 1) * period;
        pulse_end_ = end_cycle + pulse_width_cycles();
    }
}

void Chip::apply_ticks(std::int64_t ticks) {
    while (ticks > 0) {
        // Whole minutes inside an hour: only the minutes change, and the alarm
        // can only be stepped into by its own minute value. (60 ticks are one
        // minute only while the seconds hold a valid value.)
        const std::uint8_t min = regs_[reg::kMinutes];
        const std::uint8_t sec = regs_[reg::kSeconds] & reg::kSecondsField;
        const bool sec_valid = (sec & 0x0F) <= 9 && sec <= 0x59;
        if (ticks >= 60 && sec_valid && (min & 0x0F) <= 9 && min < 0x59) {
            const std::int64_t from = (min >> 4) * 10 + (min & 0x0F);
            const std::int64_t minutes = std::min<std::int64_t>(ticks / 60, 59 - from);
            const std::uint8_t alarm = regs_[reg::kMinuteAlarm];
            if (!(alarm & reg::kAe) && (alarm & 0x0F) <= 9) {
                const std::int64_t at = (alarm >> 4 & 0x07) * 10 + (alarm & 0x0F);
                std::uint8_t& m = regs_[reg::kMinutes];
                const std::uint8_t saved = m;
                m = alarm & reg::kMinutesField;
                const bool others_match = alarm_matches();
                m = saved;
                if (others_match && at > from && at <= from + minutes) regs_[reg::kControl2] |= reg::kAf;
            }
            const std::int64_t now = from + minutes;
            regs_[reg::kMinutes] = static_cast<std::uint8_t>((now / 10) << 4 | now % 10);
            ticks -= minutes * 60;
            continue;
        }
        // Inside a minute nothing but the seconds change: take the run at once.
        if (sec_valid && sec != 0x59) {
            const std::int64_t value = (sec >> 4) * 10 + (sec & 0x0F);
            const std::int64_t step = std::min<std::int64_t>(ticks, 59 - value);
            const std::int64_t now = value + step;
            regs_[reg::kSeconds] =
                static_cast<std::uint8_t>((regs_[reg::kSeconds] & reg::kVl) | (now / 10) << 4 | now % 10);
            ticks -= step;
            if (ticks == 0) break;
        }
        tick_once();
        --ticks;
    }
}

std::uint8_t Chip::days_in_month() const {
    const unsigned year_bcd = regs_[reg::kYears];
    const unsigned year = (year_bcd >> 4) * 10 + (year_bcd & 0x0F);
    switch (regs_[reg::kMonths] & reg::kMonthsField) {
    case 0x04:
    case 0x06:
    case 0x09:
    case 0x11: return 0x30;
    case 0x02: return year % 4 == 0 ? 0x29 : 0x28;  // 00 counts as a leap year
    default: return 0x31;
    }
}

void Chip::tick_once() {
    const bool matched_before = alarm_matches();
    std::uint8_t sec = regs_[reg::kSeconds] & reg::kSecondsField;
    bool carry = step_bcd(sec, 0x59, 0x00, 0x07);
    regs_[reg::kSeconds] = static_cast<std::uint8_t>((regs_[reg::kSeconds] & reg::kVl) | sec);
    if (!carry) return;
    carry = step_bcd(regs_[reg::kMinutes], 0x59, 0x00, 0x07);
    if (carry) carry = step_bcd(regs_[reg::kHours], 0x23, 0x00, 0x03);
    if (carry) {
        std::uint8_t& weekday = regs_[reg::kWeekdays];
        weekday = weekday >= 6 ? 0 : static_cast<std::uint8_t>(weekday + 1);
        carry = step_bcd(regs_[reg::kDays], days_in_month(), 0x01, 0x03);
    }
    if (carry) {
        std::uint8_t month = regs_[reg::kMonths] & reg::kMonthsField;
        carry = step_bcd(month, 0x12, 0x01, 0x01);
        regs_[reg::kMonths] = static_cast<std::uint8_t>((regs_[reg::kMonths] & reg::kCentury) | month);
    }
    if (carry && step_bcd(regs_[reg::kYears], 0x99, 0x00, 0x0F)) regs_[reg::kMonths] ^= reg::kCentury;
    // AF only on the step into a match, never while a match lasts.
    if (!matched_before && alarm_matches()) regs_[reg::kControl2] |= reg::kAf;
}

bool Chip::alarm_matches() const {
    const std::uint8_t m = regs_[reg::kMinuteAlarm];
    const std::uint8_t h = regs_[reg::kHourAlarm];
    const std::uint8_t d = regs_[reg::kDayAlarm];
    const std::uint8_t w = regs_[reg::kWeekdayAlarm];
    if (m & h & d & w & reg::kAe) return false;  // all fields out: alarm off
    const auto field = [this](std::uint8_t alarm, std::uint8_t time_reg, std::uint8_t mask) {
        return (alarm & reg::kAe) || (alarm & mask) == (regs_[time_reg] & mask);
    };
    return field(m, reg::kMinutes, reg::kMinutesField) && field(h, reg::kHours, reg::kHoursField) &&
           field(d, reg::kDays, reg::kDaysField) && field(w, reg::kWeekdays, reg::kWeekdaysField);
}

// ---------------------------------------------------------------- registers

std::uint8_t Chip::read_value(std::uint8_t reg) const {
    const std::uint8_t implemented = reg::kImplemented[reg];
    const std::uint8_t value = reg == reg::kTimer ? timer_count_ : regs_[reg];
    const std::uint8_t unused = unused_ == UnusedBits::Ones ? static_cast<std::uint8_t>(~implemented) : 0;
    return static_cast<std::uint8_t>((value & implemented) | unused);
}

void Chip::store(std::uint8_t reg, std::uint8_t value) {
    const std::uint8_t old = regs_[reg];
    const std::uint8_t v = value & reg::kImplemented[reg];
    switch (reg) {
    case reg::kControl1:
        regs_[reg] = v;
        if ((old & reg::kStop) && !(v & reg::kStop)) divider_ = kCyclesPerSecond - kStopReleaseFirstTick;
        if (!(old & reg::kStop) && (v & reg::kStop)) divider_ = 0;
        break;
    case reg::kControl2: {
        // AF and TF: a 0 clears, a 1 leaves the flag as it is.
        constexpr std::uint8_t flags = reg::kAf | reg::kTf;
        regs_[reg] = static_cast<std::uint8_t>((v & ~flags) | (old & v & flags));
        if ((old & reg::kTf) && !(regs_[reg] & reg::kTf)) pulse_end_ = std::min(pulse_end_, cycles_);
        break;
    }
    case reg::kSeconds:
        // VL can only be cleared by the host.
        regs_[reg] = static_cast<std::uint8_t>((v & reg::kSecondsField) | (old & v & reg::kVl));
        break;
    case reg::kTimerControl:
        regs_[reg] = v;
        if ((v & reg::kTe) && (!(old & reg::kTe) || ((old ^ v) & reg::kFreqSelect))) {
            timer_count_ = regs_[reg::kTimer];
            timer_phase_ = 0;
        }
        break;
    case reg::kTimer:
        // A new value takes effect at once and restarts the period.
        regs_[reg] = v;
        timer_count_ = v;
        timer_phase_ = 0;
        break;
    default: regs_[reg] = v; break;
    }
}

void Chip::begin_freeze() { frozen_ = true; }

void Chip::end_freeze() {
    if (!frozen_) return;
    frozen_ = false;
    if (pending_tick_) {
        pending_tick_ = false;
        apply_ticks(1);
    }
}

std::uint8_t Chip::read_register(std::uint8_t reg) {
    advance();
    const bool was_frozen = frozen_;
    begin_freeze();
    pointer_ = reg & 0x0F;
    const std::uint8_t value = read_value(pointer_);
    pointer_ = (pointer_ + 1) & 0x0F;
    if (!was_frozen) end_freeze();
    return value;
}

void Chip::write_register(std::uint8_t reg, std::uint8_t value) {
    advance();
    const bool was_frozen = frozen_;
    begin_freeze();
    pointer_ = reg & 0x0F;
    store(pointer_, value);
    pointer_ = (pointer_ + 1) & 0x0F;
    if (!was_frozen) end_freeze();
}

// ---------------------------------------------------------------- byte level

void Chip::i2c_start() {
    advance();
    bus_ = Bus::AwaitAddress;  // a repeated START keeps the freeze
}

bool Chip::i2c_address(std::uint8_t address_byte) {
    advance();
    if (bus_ != Bus::AwaitAddress) return false;
    if (address_byte == kAddrWrite) {
        bus_ = Bus::RegisterByte;
    } else if (address_byte == kAddrRead) {
        bus_ = Bus::ReadData;
    } else {
        bus_ = Bus::Ignored;
        return false;
    }
    begin_freeze();
    return true;
}

bool Chip::i2c_write_byte(std::uint8_t byte) {
    advance();
    switch (bus_) {
    case Bus::RegisterByte:
        pointer_ = byte & 0x0F;  // the upper nibble is ignored
        bus_ = Bus::WriteData;
        return true;
    case Bus::WriteData:
        store(pointer_, byte);
        pointer_ = (pointer_ + 1) & 0x0F;
        return true;
    default: return false;
    }
}

std::uint8_t Chip::i2c_read_byte(bool master_ack) {
    advance();
    if (bus_ != Bus::ReadData) return 0xFF;  // SDA released: the pull-up reads high
    const std::uint8_t value = read_value(pointer_);
    pointer_ = (pointer_ + 1) & 0x0F;
    if (!master_ack) bus_ = Bus::ReadDone;
    return value;
}

void Chip::i2c_stop() {
    advance();
    bus_ = Bus::Idle;
    end_freeze();
}

// ---------------------------------------------------------------- outputs

bool Chip::int_active() const {
    const std::uint8_t c2 = regs_[reg::kControl2];
    const bool alarm = (c2 & reg::kAie) && (c2 & reg::kAf);
    const bool timer_level = (c2 & reg::kTiTp) ? cycles_ < pulse_end_ : (c2 & reg::kTf) != 0;
    return alarm || ((c2 & reg::kTie) && timer_level);
}

bool Chip::int_released() {
    advance();
    return !int_active();
}

std::int64_t Chip::next_int_change_ns() {
    advance();
    const std::uint8_t c2 = regs_[reg::kControl2];
    // Held low by a flag only the host can clear.
    const bool alarm_holds = (c2 & reg::kAie) && (c2 & reg::kAf);
    const bool level_timer_holds = (c2 & reg::kTie) && !(c2 & reg::kTiTp) && (c2 & reg::kTf);
    if (alarm_holds || level_timer_holds) return kNever;
    const bool stopped = regs_[reg::kControl1] & reg::kStop;
    std::int64_t next = kNever;
    const bool alarm_on =
        ~(regs_[reg::kMinuteAlarm] & regs_[reg::kHourAlarm] & regs_[reg::kDayAlarm] & regs_[reg::kWeekdayAlarm]) &
        reg::kAe;
    if ((c2 & reg::kAie) && alarm_on && !stopped) {
        // AF can only rise when the minutes change. Inside a transfer the
        // seconds lag behind a held tick: answer the next tick then.
        const std::uint8_t sec = regs_[reg::kSeconds] & reg::kSecondsField;
        std::int64_t ticks = 1;
        if (!frozen_ && (sec & 0x0F) <= 9 && (sec >> 4) <= 5) ticks = 60 - ((sec >> 4) * 10 + (sec & 0x0F));
        next = cycles_ + (kCyclesPerSecond - divider_) + (ticks - 1) * kCyclesPerSecond;
    }
    if (c2 & reg::kTie) {
        const bool pulse_mode = c2 & reg::kTiTp;
        if (pulse_mode && cycles_ < pulse_end_) {
            next = std::min(next, pulse_end_);
        } else if (timer_running() && !stopped && (pulse_mode || !(c2 & reg::kTf))) {
            const std::int64_t period = timer_period_cycles();
            const std::int64_t count = std::max<std::int64_t>(timer_count_, 1);
            next = std::min(next, cycles_ + (period - timer_phase_) + (count - 1) * period);
        }
    }
    return next == kNever ? kNever : ns_at_cycle(next);
}

std::uint32_t Chip::clkout_hz() {
    advance();
    const std::uint8_t ctl = regs_[reg::kClkoutControl];
    if (!(ctl & reg::kFe)) return 0;
    const unsigned fd = ctl & reg::kFreqSelect;
    if (fd != 0 && (regs_[reg::kControl1] & reg::kStop)) return 0;  // only 32.768 kHz runs on
    constexpr std::uint32_t hz[] = {32768, 1024, 32, 1};
    return hz[fd];
}

Chip::ClkoutWave Chip::clkout_wave() {
    const std::uint32_t hz = clkout_hz();
    const bool enabled = regs_[reg::kClkoutControl] & reg::kFe;
    if (hz == 0) return {enabled, 0, 0};
    // 32.768 kHz is the crystal itself; the lower ones come from the divider.
    const std::int64_t period = kCyclesPerSecond / hz;
    const std::int64_t phase = hz == kCyclesPerSecond ? 0 : divider_ % period;
    return {true, hz, ns_at_cycle(cycles_ + (period - phase) % period)};
}

// ---------------------------------------------------------------- inspection

std::uint8_t Chip::peek(std::uint8_t reg) {
    advance();
    return read_value(reg & 0x0F);
}

std::array<std::uint8_t, kRegisterCount> Chip::peek_all() {
    advance();
    std::array<std::uint8_t, kRegisterCount> out{};
    for (int r = 0; r < kRegisterCount; ++r) out[r] = read_value(static_cast<std::uint8_t>(r));
    return out;
}

}  // namespace pcf8563sim
