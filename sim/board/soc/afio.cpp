#include "soc/afio.hpp"

namespace board {
inline namespace soc {

using namespace afio;

namespace {
// RM0008 9.4 (0x18 is reserved).
constexpr RegisterRule kRegisters[] = {
    {EVCR, "EVCR", 0, 0xFF},      {MAPR, "MAPR", 0, 0x001FFFFF},  // SWJ_CFG[26:24] write-only, kept apart
    {0x08, "EXTICR1", 0, 0xFFFF}, {0x0C, "EXTICR2", 0, 0xFFFF},  {0x10, "EXTICR3", 0, 0xFFFF},
    {0x14, "EXTICR4", 0, 0xFFFF}, {MAPR2, "MAPR2", 0, 0x07E0},
};
const RegisterRule& rule(std::uint32_t offset) { return *find_register(kRegisters, offset); }
}  // namespace

RegisterTable Afio::registers() const { return kRegisters; }

void Afio::reset() { reset_registers(); }

void Afio::store(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case EVCR: evcr_ = value; break;
    case MAPR:  // SWJ_CFG is kept apart: it reads back as kSwjCfgReadBack
        mapr_ = value & ~MAPR_SWJ_CFG;
        swj_cfg_ = (value & MAPR_SWJ_CFG) >> MAPR_SWJ_CFG_SHIFT;
        break;
    case MAPR2: mapr2_ = value; break;
    default:
        if (offset >= EXTICR1 && offset < EXTICR1 + 16) exticr_[(offset - EXTICR1) / 4] = value;
        break;
    }
}

std::uint32_t Afio::read(std::uint32_t offset) {
    switch (offset) {
    case EVCR: return evcr_;
    case MAPR: return mapr_ | (kSwjCfgReadBack << MAPR_SWJ_CFG_SHIFT);
    case MAPR2: return mapr2_;
    default:
        if (offset >= EXTICR1 && offset < EXTICR1 + 16) return exticr_[(offset - EXTICR1) / 4];
        return 0;
    }
}

void Afio::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case EVCR: evcr_ = rule(EVCR).written(evcr_, value); break;
    case MAPR: {
        mapr_ = rule(MAPR).written(mapr_, value);
        const std::uint32_t code = (value & MAPR_SWJ_CFG) >> MAPR_SWJ_CFG_SHIFT;
        if (code == 0 || code == 1 || code == 2 || code == 4) swj_cfg_ = code;
        if (on_remap) on_remap();
        break;
    }
    case MAPR2: mapr2_ = rule(MAPR2).written(mapr2_, value); break;
    default:
        if (offset >= EXTICR1 && offset < EXTICR1 + 16) {
            std::uint32_t& e = exticr_[(offset - EXTICR1) / 4];
            e = rule(offset).written(e, value);
        }
        break;
    }
}

}  // namespace soc
}  // namespace board
