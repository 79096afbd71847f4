#include "soc/flash_interface.hpp"

namespace board {
inline namespace soc {

using namespace flash;

namespace {
// RM0008 3.3.3 (0x18 is reserved). Programming is not modelled: the key, status,
// control and address registers take no writes; CR reads LOCK.
constexpr RegisterRule kRegisters[] = {
    {ACR, "ACR", ACR_PRFTBE | ACR_PRFTBS, ACR_LATENCY | ACR_HLFCYA | ACR_PRFTBE},
    {KEYR, "KEYR"},
    {OPTKEYR, "OPTKEYR"},
    {SR, "SR"},
    {CR, "CR", 0x80},
    {AR, "AR"},
    {OBR, "OBR", 0x03FFFFFC},    // no read protection, option bytes erased
    {WRPR, "WRPR", 0xFFFFFFFF},  // no write protection
};
const RegisterRule& rule(std::uint32_t offset) { return *find_register(kRegisters, offset); }
}  // namespace

RegisterTable FlashInterface::registers() const { return kRegisters; }

void FlashInterface::reset() { reset_registers(); }

// The other registers read their reset values for ever (programming is not modelled).
void FlashInterface::store(std::uint32_t offset, std::uint32_t value) {
    if (offset == ACR) acr_ = value;
}

std::uint32_t FlashInterface::read(std::uint32_t offset) {
    if (offset == ACR) return acr_;
    const RegisterRule* r = find_register(kRegisters, offset);
    return r ? r->reset : 0;
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value) {
    if (offset != ACR) return;
    acr_ = rule(ACR).written(acr_, value) & ~ACR_PRFTBS;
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

}  // namespace soc
}  // namespace board
