#include "soc/rcc.hpp"

#include <algorithm>
#include <string>

namespace board {
inline namespace soc {

using namespace rcc;

namespace {
constexpr std::uint32_t kCirFlags = 0x1F;          // LSIRDYF..PLLRDYF
constexpr std::uint32_t kCirEnables = 0x1F << 8;   // LSIRDYIE..PLLRDYIE
constexpr std::uint32_t kCirClears = 0x9Fu << 16;  // LSIRDYC..PLLRDYC, CSSC: a 1 clears the flag 16 bits lower
constexpr std::uint32_t kCsrRmvf = 1u << 24;       // a 1 clears the reset flags
constexpr std::uint32_t kCsrLsi = 0x3;             // LSION, LSIRDY: not reset flags
constexpr std::uint32_t kCsrSftrstf = 1u << 28;    // SFTRSTF: software (SYSRESETREQ) reset
constexpr std::uint32_t kCirHsiRdyF = 1u << 2, kCirHseRdyF = 1u << 3, kCirPllRdyF = 1u << 4;

// RM0008 7.3, in offset order. CR, CIR and CSR mix rw bits with flags and
// actions; their writes are worked out in write().
constexpr RegisterRule kRegisters[] = {
    {CR, "CR", CR_HSION | CR_HSIRDY | (0x10u << 3) | (kHsiCal << 8),
     CR_HSION | CR_HSITRIM | CR_HSEON | CR_HSEBYP | CR_CSSON | CR_PLLON},
    {CFGR, "CFGR", 0x00000000, 0x077FFFF3},  // SWS read-only
    {CIR, "CIR", 0x00000000, kCirEnables},
    {APB2RSTR, "APB2RSTR", 0x00000000, 0x0038FFFD},
    {APB1RSTR, "APB1RSTR", 0x00000000, 0x3AFEC9FF},
    {AHBENR, "AHBENR", 0x00000014, 0x00000557},  // SRAM and FLITF clocks on
    {APB2ENR, "APB2ENR", 0x00000000, 0x0038FFFD},
    {APB1ENR, "APB1ENR", 0x00000000, 0x3AFEC9FF},
    {BDCR, "BDCR", 0x00000000, 0x00018305},
    {CSR, "CSR", 0x0C000000, 0x00000001},  // PINRSTF | PORRSTF after power-on; LSION
};
constexpr const RegisterRule& rule(std::uint32_t offset) { return kRegisters[offset / 4]; }
static_assert(rule(CSR).offset == CSR);

unsigned ahb_shift(std::uint32_t hpre) {
    static constexpr unsigned shifts[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    return shifts[hpre & 0xF];
}
unsigned apb_shift(std::uint32_t ppre) {
    static constexpr unsigned shifts[8] = {0, 0, 0, 0, 1, 2, 3, 4};
    return shifts[ppre & 7];
}
}  // namespace

RegisterTable Rcc::registers() const { return kRegisters; }

void Rcc::reset() {
    reset_registers();
    pclk1_too_fast_ = false;
    hsi_ready_at_ = hse_ready_at_ = pll_lock_at_ = switch_at_ = kNever;
}

// RM0008 7.3.10: the reset flags survive a system reset (only a power reset or
// RMVF clears them); the rest of RCC is reset. SYSRESETREQ sets SFTRSTF.
void Rcc::software_reset() {
    const std::uint32_t flags = csr_ & ~kCsrLsi & ~kCsrRmvf;
    reset();
    csr_ = (csr_ & kCsrLsi) | flags | kCsrSftrstf;
}

void Rcc::store(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case CR: cr_ = value; break;
    case CFGR:  // SWS is the switch's state
        cfgr_ = value & ~(3u << CFGR_SWS_SHIFT);
        sws_ = (value >> CFGR_SWS_SHIFT) & 3;
        break;
    case CIR: cir_ = value; break;
    case APB2RSTR: apb2rstr_ = value; break;
    case APB1RSTR: apb1rstr_ = value; break;
    case AHBENR: ahbenr_ = value; break;
    case APB2ENR: apb2enr_ = value; break;
    case APB1ENR: apb1enr_ = value; break;
    case BDCR: bdcr_ = value; break;
    case CSR: csr_ = value; break;
    default: break;
    }
}

bool Rcc::hse_feeds_sysclk() const { return sws_ == SW_HSE || (sws_ == SW_PLL && (cfgr_ & CFGR_PLLSRC)); }
bool Rcc::hsi_feeds_sysclk() const { return sws_ == SW_HSI || (sws_ == SW_PLL && !(cfgr_ & CFGR_PLLSRC)); }
bool Rcc::pll_source_ready() const { return (cfgr_ & CFGR_PLLSRC) ? (cr_ & CR_HSERDY) != 0 : (cr_ & CR_HSIRDY) != 0; }

std::uint32_t Rcc::pll_hz() const {
    const std::uint32_t input = (cfgr_ & CFGR_PLLSRC) ? ((cfgr_ & CFGR_PLLXTPRE) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
    const std::uint32_t code = (cfgr_ >> CFGR_PLLMUL_SHIFT) & 0xF;
    return input * std::min<std::uint32_t>(code + 2, 16);
}

std::uint32_t Rcc::source_hz(std::uint32_t sw) const {
    switch (sw) {
    case SW_HSE: return kHseHz;
    case SW_PLL: return pll_hz();
    default: return kHsiHz;
    }
}

bool Rcc::source_ready(std::uint32_t sw) const {
    switch (sw) {
    case SW_HSI: return cr_ & CR_HSIRDY;
    case SW_HSE: return cr_ & CR_HSERDY;
    case SW_PLL: return cr_ & CR_PLLRDY;
    default: return false;  // 11: not allowed
    }
}

std::uint32_t Rcc::sysclk_hz() const { return source_hz(sws_); }
std::uint32_t Rcc::hclk_hz() const { return sysclk_hz() >> ahb_shift(cfgr_ >> CFGR_HPRE_SHIFT); }
std::uint32_t Rcc::pclk1_hz() const { return hclk_hz() >> apb_shift(cfgr_ >> CFGR_PPRE1_SHIFT); }
std::uint32_t Rcc::pclk2_hz() const { return hclk_hz() >> apb_shift(cfgr_ >> CFGR_PPRE2_SHIFT); }

std::uint32_t Rcc::read(std::uint32_t offset) {
    switch (offset) {
    case CR: return cr_;
    case CFGR: return (cfgr_ & ~(3u << CFGR_SWS_SHIFT)) | (sws_ << CFGR_SWS_SHIFT);
    case CIR: return cir_;
    case APB2RSTR: return apb2rstr_;
    case APB1RSTR: return apb1rstr_;
    case AHBENR: return ahbenr_;
    case APB2ENR: return apb2enr_;
    case APB1ENR: return apb1enr_;
    case BDCR: return bdcr_;
    case CSR: return csr_;
    default: return 0;
    }
}

void Rcc::schedule_pll_lock(std::int64_t from_ns) {
    if ((cr_ & CR_PLLON) && !(cr_ & CR_PLLRDY) && pll_source_ready() && pll_lock_at_ == kNever)
        pll_lock_at_ = from_ns + kPllLockNs;
}

void Rcc::schedule_switch(std::int64_t from_ns) {
    const std::uint32_t sw = cfgr_ & CFGR_SW;
    if (sw != sws_ && source_ready(sw) && switch_at_ == kNever) switch_at_ = from_ns + kSwitchNs;
}

void Rcc::write(std::uint32_t offset, std::uint32_t value) {
    const std::int64_t now = time_.ns;
    switch (offset) {
    case CR: {
        std::uint32_t next = cr_;
        // HSI: cannot be stopped while it drives SYSCLK.
        if (value & CR_HSION) {
            if (!(cr_ & CR_HSION)) hsi_ready_at_ = now + kHsiStartupNs;
            next |= CR_HSION;
        } else if (!hsi_feeds_sysclk()) {
            next &= ~(CR_HSION | CR_HSIRDY);
            hsi_ready_at_ = kNever;
        }
        next = (next & ~CR_HSITRIM) | (value & CR_HSITRIM);
        // HSEBYP only while the oscillator is off.
        if (!(cr_ & CR_HSEON)) next = (next & ~CR_HSEBYP) | (value & CR_HSEBYP);
        if (value & CR_HSEON) {
            if (!(cr_ & CR_HSEON)) {
                // A crystal, not an external clock, sits on OSC_IN: bypass never starts.
                const bool starts = crystal_ && !(next & CR_HSEBYP);
                hse_ready_at_ = starts ? now + kHseStartupNs : kNever;
            }
            next |= CR_HSEON;
        } else if (!hse_feeds_sysclk()) {
            next &= ~(CR_HSEON | CR_HSERDY);
            hse_ready_at_ = kNever;
        }
        next = (next & ~CR_CSSON) | (value & CR_CSSON);
        if (value & CR_PLLON) {
            next |= CR_PLLON;
        } else if (sws_ != SW_PLL) {
            next &= ~(CR_PLLON | CR_PLLRDY);
            pll_lock_at_ = kNever;
        }
        cr_ = next;
        schedule_pll_lock(now);
        break;
    }
    case CFGR: {
        std::uint32_t keep = 3u << CFGR_SWS_SHIFT;
        if (cr_ & CR_PLLON) keep |= CFGR_PLL_FIELDS;  // PLL parameters only while the PLL is off
        const std::uint32_t old_hclk = hclk_hz(), old_p1 = pclk1_hz(), old_p2 = pclk2_hz();
        cfgr_ = (cfgr_ & keep) | (rule(CFGR).written(cfgr_, value) & ~keep);
        if ((cfgr_ & CFGR_SW) == sws_) switch_at_ = kNever;
        schedule_switch(now);
        if (hclk_hz() != old_hclk || pclk1_hz() != old_p1 || pclk2_hz() != old_p2) clocks_changed();
        break;
    }
    case CIR:
        cir_ = rule(CIR).written(cir_, value);
        cir_ &= ~((value & kCirClears) >> 16);
        update_irq();
        break;
    case APB2RSTR:
        apb2rstr_ = rule(APB2RSTR).written(apb2rstr_, value);
        if (on_reset_lines) on_reset_lines();
        break;
    case APB1RSTR:
        apb1rstr_ = rule(APB1RSTR).written(apb1rstr_, value);
        if (on_reset_lines) on_reset_lines();
        break;
    case AHBENR: ahbenr_ = rule(AHBENR).written(ahbenr_, value); break;
    case APB2ENR: apb2enr_ = rule(APB2ENR).written(apb2enr_, value); break;
    case APB1ENR: apb1enr_ = rule(APB1ENR).written(apb1enr_, value); break;
    case BDCR: bdcr_ = rule(BDCR).written(bdcr_, value); break;
    case CSR:
        if (value & kCsrRmvf) csr_ &= kCsrLsi;
        csr_ = rule(CSR).written(csr_, value);
        break;
    default: break;
    }
}

std::int64_t Rcc::next_event_ns() const { return std::min({hsi_ready_at_, hse_ready_at_, pll_lock_at_, switch_at_}); }

void Rcc::fire(std::int64_t t) {
    if (hsi_ready_at_ <= t) {
        hsi_ready_at_ = kNever;
        cr_ |= CR_HSIRDY;
        if (cir_ & (kCirHsiRdyF << 8)) cir_ |= kCirHsiRdyF;
    }
    if (hse_ready_at_ <= t) {
        hse_ready_at_ = kNever;
        cr_ |= CR_HSERDY;
        if (cir_ & (kCirHseRdyF << 8)) cir_ |= kCirHseRdyF;
    }
    schedule_pll_lock(t);
    if (pll_lock_at_ <= t) {
        pll_lock_at_ = kNever;
        cr_ |= CR_PLLRDY;
        if (cir_ & (kCirPllRdyF << 8)) cir_ |= kCirPllRdyF;
    }
    schedule_switch(t);
    if (switch_at_ <= t) {
        switch_at_ = kNever;
        const std::uint32_t sw = cfgr_ & CFGR_SW;
        if (source_ready(sw) && sw != sws_) {
            sws_ = sw;
            clocks_changed();
        }
    }
    update_irq();
}

// Every change of a bus clock: APB1 must not run above 36 MHz (RM0008 7.2).
void Rcc::clocks_changed() {
    const bool too_fast = pclk1_hz() > kPclk1MaxHz;
    if (too_fast && !pclk1_too_fast_) violation("APB1 clock " + std::to_string(pclk1_hz()) + " Hz above 36 MHz");
    pclk1_too_fast_ = too_fast;
    if (on_clocks_changed) on_clocks_changed();
}

void Rcc::update_irq() {
    if (irq) irq((cir_ & kCirFlags & (cir_ >> 8)) != 0);
}

}  // namespace soc
}  // namespace board
