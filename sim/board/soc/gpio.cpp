#include "soc/gpio.hpp"

namespace board {
inline namespace soc {

using namespace gpio;

namespace {
// RM0008 9.2, in offset order.
constexpr RegisterRule kRegisters[] = {
    {CRL, "CRL", kResetCr, 0xFFFFFFFF}, {CRH, "CRH", kResetCr, 0xFFFFFFFF},
    {IDR, "IDR", 0x0000, 0x0000},                                        // the pin levels, read-only
    {ODR, "ODR", 0x0000, 0xFFFF},       {BSRR, "BSRR", 0x0000, 0x0000},  // write-only actions, read as 0
    {BRR, "BRR", 0x0000, 0x0000},       {LCKR, "LCKR", 0x0000, 0x1FFFF},
};
constexpr const RegisterRule& rule(std::uint32_t offset) { return kRegisters[offset / 4]; }
static_assert(rule(LCKR).offset == LCKR);
}  // namespace

RegisterTable GpioPort::registers() const { return kRegisters; }

void GpioPort::reset() { reset_registers(); }

// IDR is the pin levels; BSRR and BRR are actions on ODR.
void GpioPort::store(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case CRL: crl_ = value; break;
    case CRH: crh_ = value; break;
    case ODR: odr_ = value; break;
    case LCKR: lckr_ = value; break;
    default: break;
    }
}

PinMode GpioPort::mode(unsigned pin) const {
    const std::uint32_t nibble = ((pin < 8 ? crl_ : crh_) >> (4 * (pin % 8))) & 0xF;
    const std::uint32_t mode_bits = nibble & 3, cnf = nibble >> 2;
    if (mode_bits == 0) {
        switch (cnf) {
        case 0: return PinMode::Analog;
        case 2: return PinMode::PullInput;
        default: return PinMode::FloatingInput;  // 11 is reserved
        }
    }
    switch (cnf) {
    case 0: return PinMode::GpPushPull;
    case 1: return PinMode::GpOpenDrain;
    case 2: return PinMode::AfPushPull;
    default: return PinMode::AfOpenDrain;
    }
}

bool GpioPort::level(unsigned pin) const {
    const PinEnvironment env = environment ? environment(pin) : PinEnvironment{};
    // A line nobody drives and nothing pulls reads low here; on silicon it is undefined.
    const bool released_level = env.driven_low ? false : env.external_pull_up;
    switch (mode(pin)) {
    case PinMode::Analog: return false;  // Schmitt trigger off
    case PinMode::FloatingInput: return released_level;
    case PinMode::PullInput:
        if (env.driven_low) return false;
        return env.external_pull_up || output_latch(pin);  // ODR selects pull-up (1) or pull-down (0)
    case PinMode::GpPushPull: return output_latch(pin);
    case PinMode::GpOpenDrain: return output_latch(pin) && released_level;
    case PinMode::AfPushPull: return true;  // idle level of the peripheral's output
    case PinMode::AfOpenDrain: return released_level;
    }
    return false;
}

bool GpioPort::pulls_low(unsigned pin) const {
    const PinMode m = mode(pin);
    return (m == PinMode::GpOpenDrain || m == PinMode::GpPushPull) && !output_latch(pin);
}

std::uint32_t GpioPort::read(std::uint32_t offset) {
    switch (offset) {
    case CRL: return crl_;
    case CRH: return crh_;
    case IDR: {
        std::uint32_t idr = 0;
        for (unsigned pin = 0; pin < 16; ++pin)
            if (level(pin)) idr |= 1u << pin;
        return idr;
    }
    case ODR: return odr_;
    case LCKR: return lckr_;
    default: return 0;  // BSRR and BRR are write-only
    }
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case CRL: crl_ = value; break;
    case CRH: crh_ = value; break;
    case ODR: odr_ = rule(ODR).written(odr_, value); break;
    case BSRR: odr_ = rule(ODR).written(odr_, (odr_ & ~(value >> 16)) | value); break;  // set wins
    case BRR: odr_ = rule(ODR).written(odr_, odr_ & ~value); break;
    case LCKR: lckr_ = rule(LCKR).written(lckr_, value); return;  // the lock sequence is not modelled
    default: return;
    }
    if (on_output_changed) on_output_changed();
}

}  // namespace soc
}  // namespace board
