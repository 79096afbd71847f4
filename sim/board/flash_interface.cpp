#include "flash_interface.hpp"

namespace board {

using namespace flash;

std::uint32_t FlashInterface::read(std::uint32_t offset) {
    switch (offset) {
    case ACR: return acr_;
    case CR: return 0x80;             // LOCK: programming is not modelled
    case OBR: return 0x03FFFFFC;      // no read protection, option bytes erased
    case WRPR: return 0xFFFFFFFF;     // no write protection
    default: return 0;
    }
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value) {
    if (offset != ACR) return;
    acr_ = value & (ACR_LATENCY | ACR_HLFCYA | ACR_PRFTBE);
    if (acr_ & ACR_PRFTBE) acr_ |= ACR_PRFTBS;
}

unsigned FlashInterface::required_wait_states(std::uint32_t sysclk_hz) {
    if (sysclk_hz <= 24'000'000) return 0;
    if (sysclk_hz <= 48'000'000) return 1;
    return 2;
}

unsigned FlashInterface::wait_states() const {
    const unsigned code = acr_ & ACR_LATENCY;
    return code <= 2 ? code : 0;
}

}  // namespace board
