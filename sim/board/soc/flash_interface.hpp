// Flash interface: ACR (wait states, prefetch). Programming is not modelled;
// flash is read-only to the core, and a write to it faults.
#pragma once

#include <cstdint>

#include "soc/peripheral.hpp"

namespace board {
inline namespace soc {

namespace flash {
constexpr std::uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14, OBR = 0x1C,
                        WRPR = 0x20;
constexpr std::uint32_t ACR_LATENCY = 0x7, ACR_HLFCYA = 1u << 3, ACR_PRFTBE = 1u << 4, ACR_PRFTBS = 1u << 5;
}  // namespace flash

class FlashInterface final : public Peripheral {
public:
    FlashInterface() { reset(); }
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;
    RegisterTable registers() const override;

    // Wait states the flash needs at this SYSCLK (RM: 0 up to 24 MHz, 1 up to 48, 2 up to 72).
    static unsigned required_wait_states(std::uint32_t sysclk_hz);
    // Wait states programmed; the reserved codes 3..7 count as none.
    unsigned wait_states() const;
    bool too_slow_for(std::uint32_t sysclk_hz) const { return wait_states() < required_wait_states(sysclk_hz); }

    template <class Io>
    void state(Io& io) {
        peripheral_state(io);
        io("acr", acr_);
    }

private:
    void store(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t acr_ = 0;
};

}  // namespace soc
}  // namespace board
