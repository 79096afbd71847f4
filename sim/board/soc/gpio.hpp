// GPIO port of the F1 family: CRL/CRH nibbles (MODE, CNF), IDR, ODR, BSRR, BRR.
// IDR is the pin level: what the pin's configuration and the board outside make of it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "soc/peripheral.hpp"

namespace board {
inline namespace soc {

namespace gpio {
constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18;
constexpr std::uint32_t kResetCr = 0x44444444;  // all floating inputs
}  // namespace gpio

// What the board outside does to a pin.
struct PinEnvironment {
    bool driven_low = false;        // an open-drain output (the RTC's INT) pulls it low
    bool external_pull_up = false;  // a resistor on the board
};

enum class PinMode { Analog, FloatingInput, PullInput, GpPushPull, GpOpenDrain, AfPushPull, AfOpenDrain };

class GpioPort final : public Peripheral {
public:
    GpioPort() { reset(); }
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;
    RegisterTable registers() const override;

    PinMode mode(unsigned pin) const;
    bool output_latch(unsigned pin) const { return (odr_ >> pin) & 1; }
    bool level(unsigned pin) const;

    // The board's wiring; pins without an entry see nothing outside.
    std::function<PinEnvironment(unsigned pin)> environment;
    // After a write that may change what the port drives (mode or output latch).
    std::function<void()> on_output_changed;
    // The pin pulls its line low: a general-purpose output with its latch at 0.
    bool pulls_low(unsigned pin) const;

    template <class Io>
    void state(Io& io) {
        peripheral_state(io);
        io("crl", crl_), io("crh", crh_), io("odr", odr_), io("lckr", lckr_);
    }

private:
    void store(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t crl_ = 0, crh_ = 0, odr_ = 0, lckr_ = 0;
};

}  // namespace soc
}  // namespace board
