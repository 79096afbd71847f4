#include "afio.hpp"

namespace board {

using namespace afio;

void Afio::reset() {
    evcr_ = mapr_ = mapr2_ = 0;
    for (auto& e : exticr_) e = 0;
    swj_cfg_ = 0;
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
    case EVCR: evcr_ = value & 0xFF; break;
    case MAPR: {
        mapr_ = value & 0x001FFFFF;
        const std::uint32_t code = (value & MAPR_SWJ_CFG) >> MAPR_SWJ_CFG_SHIFT;
        if (code == 0 || code == 1 || code == 2 || code == 4) swj_cfg_ = code;
        if (on_remap) on_remap();
        break;
    }
    case MAPR2: mapr2_ = value & 0x7E0; break;
    default:
        if (offset >= EXTICR1 && offset < EXTICR1 + 16) exticr_[(offset - EXTICR1) / 4] = value & 0xFFFF;
        break;
    }
}

}  // namespace board
