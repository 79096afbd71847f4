// AFIO: remaps (MAPR) and the debug-port configuration.
#pragma once

#include <cstdint>
#include <functional>

#include "soc/peripheral.hpp"

namespace board {
inline namespace soc {

namespace afio {
constexpr std::uint32_t EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, MAPR2 = 0x1C;
constexpr std::uint32_t MAPR_I2C1_REMAP = 1u << 1, MAPR_USART2_REMAP = 1u << 3;
constexpr std::uint32_t MAPR_SWJ_CFG_SHIFT = 24, MAPR_SWJ_CFG = 7u << MAPR_SWJ_CFG_SHIFT;
// SWJ_CFG is write-only and reads back undefined on silicon; this model reads 000.
constexpr std::uint32_t kSwjCfgReadBack = 0;
}  // namespace afio

class Afio final : public Peripheral {
public:
    Afio() { reset(); }
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;
    RegisterTable registers() const override;

    bool i2c1_remapped() const { return mapr_ & afio::MAPR_I2C1_REMAP; }
    bool usart2_remapped() const { return mapr_ & afio::MAPR_USART2_REMAP; }
    // The debug-port code in effect (000, 001, 010 or 100; other codes are ignored).
    std::uint32_t swj_cfg() const { return swj_cfg_; }
    // After a write of MAPR (pins may have moved).
    std::function<void()> on_remap;

    template <class Io>
    void state(Io& io) {
        peripheral_state(io);
        io("evcr", evcr_), io("mapr", mapr_), io("mapr2", mapr2_), io.bytes("exticr", exticr_, sizeof exticr_);
        io("swj_cfg", swj_cfg_);
    }

private:
    void store(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
    std::uint32_t exticr_[4] = {};
    std::uint32_t swj_cfg_ = 0;
};

}  // namespace soc
}  // namespace board
